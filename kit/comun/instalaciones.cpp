/*
 * Installs every facility's handlers into one table in a fixed order, all sharing one extension
 * and one handle table. A null extension is replaced by a default one, so no installer receives
 * null; the returned handle table is passed only to the resources and updater installers.
 */
#include "kit/comun/comun.hpp"
#include "kit/instalaciones/internas.hpp"

namespace kit {

std::shared_ptr<Retenidos> instalar_instalaciones_comunes(
    Instalaciones& inst, std::shared_ptr<ExtensionDelToolkit> ext) {
  if (!ext) ext = std::make_shared<ExtensionDelToolkit>();
  auto retenidos = std::make_shared<Retenidos>();
  internas::instalar_aplicacion(inst, ext);
  internas::instalar_eventos_a(inst, ext);
  internas::instalar_rutas(inst);
  internas::instalar_recursos(inst, retenidos);
  internas::instalar_vistas(inst, ext);
  internas::instalar_ventanas(inst, ext);
  internas::instalar_actualizador(inst, retenidos);
  internas::instalar_proceso(inst);
  internas::instalar_no_admitidas(inst);
  return retenidos;
}

}  // namespace kit

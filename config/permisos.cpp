/*
 * Defines the program's own permissions and the single capability that grants them. It then
 * resolves both, with the toolkit's platform registries, into a shared read-only rule set.
 * reglas_de_acceso builds the registries and calls capacidad_del_panel, which lists every own
 * permission identifier plus four toolkit grants, then hands them to kit::resolver. Its result
 * reaches the context through the overload without arguments.
 */
#include "config/permisos.hpp"

#include <string>

#include "ajustes.hpp"
#include "config/configuracion.hpp"
#include "kit/canal/instalaciones.hpp"

namespace quillora {

const std::vector<kit::Permiso>& permisos_propios() {
  // The list is built once, on the first call, and its order sets the order of the capability's
  // permission list.
  static const std::vector<kit::Permiso> todos = {
      {"permitir-atajos", {"configurar_atajos", "estado_de_atajos"}, {}},
      {"permitir-claves", {"guardar_clave", "leer_clave", "olvidar_clave"}, {}},
      {"permitir-descargas", {"guardar_en_descargas"}, {}},
      {"permitir-equipo", {"id_del_equipo", "datos_de_la_maquina"}, {}},
      {"permitir-salida",
       {"abrir_salida", "cerrar_salida", "estado_de_salida", "salida_siempre_encima",
        "colocar_salida", "salida_al_fondo"},
       {}},
      {"permitir-tabla-mvps", {"abrir_tabla_mvps", "cerrar_tabla_mvps"}, {}},
      {"permitir-ver-live", {"abrir_ver_live"}, {}},
      {"permitir-version", {"version_de_la_app"}, {}},
  };
  return todos;
}

kit::Capacidad capacidad_del_panel(std::string_view origen_principal,
                                   std::string_view origen_alterno) {
  kit::Capacidad c;
  c.identificador = std::string(CAPACIDAD_DEL_PANEL_ID);
  c.local = true;
  c.remotos = {std::string(origen_principal), std::string(origen_alterno)};
  // The capability applies only in the windows labelled "main" and "salida".
  c.ventanas = {"main", "salida"};
  for (const auto& p : permisos_propios()) c.permisos.push_back(p.identificador);
  // Toolkit grants are written as registry prefix, colon, then permission. The ventana and proceso
  // grants each name one permission, looked up from the command it allows.
  c.permisos.push_back(std::string(kit::CLAVE_DEL_NUCLEO) + ":" +
                       std::string(kit::CONJUNTO_POR_DEFECTO));
  c.permisos.push_back("ventana:" + kit::permiso_que_permite("iniciar_arrastre"));
  c.permisos.push_back("actualizador:" + std::string(kit::CONJUNTO_POR_DEFECTO));
  c.permisos.push_back("proceso:" + kit::permiso_que_permite("reiniciar"));
  return c;
}

kit::Resultado<std::shared_ptr<const kit::ReglasDeAcceso>> reglas_de_acceso(
    std::string_view origen_principal, std::string_view origen_alterno) {
  auto reglas = std::make_shared<kit::ReglasDeAcceso>();
  reglas->registros = kit::registros_de_la_plataforma();
  kit::RegistroDePermisos propio;
  propio.permisos = permisos_propios();
  // The own permissions go under the toolkit's application key, next to the platform registries.
  reglas->registros.emplace(std::string(kit::CLAVE_DE_LA_APLICACION), std::move(propio));
  reglas->permisos_propios = true;
  if (auto r = kit::resolver(*reglas, {capacidad_del_panel(origen_principal, origen_alterno)}); !r)
    return kit::pasar_error(r);
  return std::shared_ptr<const kit::ReglasDeAcceso>(std::move(reglas));
}

kit::Resultado<std::shared_ptr<const kit::ReglasDeAcceso>> reglas_de_acceso() {
  return reglas_de_acceso(ajustes::origen_principal, ajustes::origen_alterno);
}

}  // namespace quillora

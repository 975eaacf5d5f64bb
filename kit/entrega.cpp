#include "kit/entrega.hpp"

#include "kit/formato.hpp"

namespace kit {

std::string texto_comando_no_encontrado(std::string_view comando) {
  return formatear("Command {} not found", comando);
}

bool entregar_llamada(const ManejadorDeComandos& manejador, Llamada&& llamada) {
  // Kept aside: a handler that takes the call may leave it moved-from.
  std::string comando = llamada.comando;
  std::shared_ptr<Respondedor> respuesta = llamada.respuesta;
  if (manejador && manejador(std::move(llamada))) return true;
  if (respuesta) respuesta->error(texto_comando_no_encontrado(comando));
  return false;
}

}  // namespace kit

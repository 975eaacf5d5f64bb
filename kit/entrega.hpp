// Handing a page call to the program's command handler. Both toolkits use
// this, so a declined name is rejected with the same text everywhere.
#pragma once

#include <string>
#include <string_view>

#include "kit/kit.hpp"

namespace kit {

// "Command {} not found", with the name exactly as the page sent it.
std::string texto_comando_no_encontrado(std::string_view comando);

// Gives the call to `manejador`. When it declines the name (or there is no
// handler), the call is rejected with texto_comando_no_encontrado.
// Gives whether the handler took it.
bool entregar_llamada(const ManejadorDeComandos& manejador, Llamada&& llamada);

}  // namespace kit

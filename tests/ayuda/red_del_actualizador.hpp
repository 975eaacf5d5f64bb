// The updater's trust for the tests' own HTTPS server: an authority that
// replaces the system's trust store, and host names resolved to 127.0.0.1.
// The program never sets it.
#pragma once

#include <string>
#include <vector>

namespace ayuda {

// Empty: the system's trust store, as in the program.
void confiar_en_autoridad_del_actualizador(std::string pem);
// Each "name:port:address", as libcurl's resolve list.
void resolver_para_el_actualizador(std::vector<std::string> resoluciones);
void olvidar_red_del_actualizador();

}  // namespace ayuda

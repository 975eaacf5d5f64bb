// The updater's settings, read from the "updater" entry of the context's
// plug-in settings. The plug-in keeps them as managed state of the
// application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/contexto.hpp"

namespace kit {

struct AjustesDelActualizador {
  // Addresses with the placeholders {{target}}, {{arch}}, {{current_version}}.
  std::vector<std::string> puntos_de_consulta;
  std::string clave_publica;  // base64 of a minisign public-key file
  std::string modo_de_instalacion = "passive";  // Windows installers only
};

// Strict: every key known, none repeated; at least one endpoint, each an
// absolute URL; a public key that reads as a minisign key (base64 of the
// key file).
Resultado<AjustesDelActualizador> leer_ajustes_del_actualizador(std::string_view json);

}  // namespace kit

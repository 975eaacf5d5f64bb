// The sign-in pair kept in the keychain, and the three commands that store,
// read and forget it. The pair never touches memory between calls, a file
// or the log: it goes straight to the keychain entry as compact JSON.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kit/kit.hpp"

namespace quillora {

struct ClaveGuardada {
  std::string email;
  std::string clave;
  bool operator==(const ClaveGuardada&) const = default;
};

// Appends {"email":...,"clave":...}, compact, keys in this order.
void escribir_clave_guardada(const ClaveGuardada& registro, std::string& salida);

std::string_view describir_clave_guardada();  // "struct ClaveGuardada"

// Strict JSON: an object with "email" and "clave" once each (other keys
// skipped), or an array of exactly the two strings; blanks around it only.
kit::Resultado<ClaveGuardada> leer_clave_guardada(std::string_view texto);

// The entry of service "Quillora", account "acceso". Error: "no se pudo
// abrir el llavero: {}".
kit::Resultado<kit::EntradaDeLlavero> abrir_llavero(kit::Llavero& llavero);

}  // namespace quillora

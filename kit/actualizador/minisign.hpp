// Verification of minisign signatures (Ed25519), as the updater uses them:
// a public-key file of two lines (comment, key) and a signature file of four
// (untrusted comment, signature, trusted comment, global signature).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kit/base/resultado.hpp"

namespace kit::minisign {

struct ClavePublica {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> clave{};
};

struct Firma {
  bool prehash = false;  // "ED": signs the BLAKE2b-512 of the file; "Ed": the file itself
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 64> firma{};
  std::string comentario_de_confianza;  // after "trusted comment: "
  std::array<uint8_t, 64> firma_global{};
};

Resultado<std::string> base64_decodificar(std::string_view texto);

// The key file's text (comment line and key line).
Resultado<ClavePublica> leer_clave_publica(std::string_view archivo);
// The key as the build setting holds it: base64 of the key file.
Resultado<ClavePublica> leer_clave_publica_base64(std::string_view base64);
Resultado<Firma> leer_firma(std::string_view archivo);

// Checks the signature of `datos` and the trusted comment's global
// signature. Error: why it does not verify.
Resultado<void> verificar(const ClavePublica& clave, const Firma& firma, std::string_view datos);

}  // namespace kit::minisign

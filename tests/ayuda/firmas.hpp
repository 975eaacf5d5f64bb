// Minisign keys and signatures made by the tests themselves (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ayuda {

struct ClaveDePrueba {
  std::array<uint8_t, 8> id{};
  std::string privada_pem;
  std::string archivo_publico;  // the two-line public-key file
  std::string publica_base64;   // base64 of that file, as the build setting holds it
};

ClaveDePrueba nueva_clave();
// The four-line signature file for `datos`.
std::string firmar(
    const ClaveDePrueba& clave, std::string_view datos, bool prehash,
    std::string_view comentario_de_confianza = "timestamp:1765718109\tfile:quillora");
std::string base64(std::string_view datos);

}  // namespace ayuda

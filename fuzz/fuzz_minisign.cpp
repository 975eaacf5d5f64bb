// The minisign readers and verifier over any key file, signature file and
// data; the seed corpus holds a real key, signature and data for the fuzzer
// to start from.
#include <cstdint>
#include <string>

#include "fuzz/comun.hpp"
#include "kit/actualizador/minisign.hpp"

namespace m = kit::minisign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  // Key file, signature file and data, separated by a NUL each (neither
  // file holds one).
  auto partes = fuzz::trozos(fuzz::como_texto(datos, largo), '\0', 3);
  std::string_view clave = partes[0], firma = partes[1], contenido = partes[2];

  (void)m::base64_decodificar(clave);
  (void)m::leer_clave_publica_base64(clave);
  auto publica = m::leer_clave_publica(clave);
  auto leida = m::leer_firma(firma);
  if (publica && leida) (void)m::verificar(*publica, *leida, contenido);
  return 0;
}

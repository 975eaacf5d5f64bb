// The single-instance hand-over reader over any bytes a peer could send:
// what it reads is exactly what composing it again gives.
#include <cstdint>
#include <string>

#include "fuzz/comun.hpp"
#include "kit/complementos/instancia_unica.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  std::string_view bytes = fuzz::como_texto(datos, largo);
  auto m = kit::leer_mensaje_de_instancia(bytes);
  if (!m) return 0;
  FUZZ_EXIGIR(bytes.size() <= kit::MAXIMO_MENSAJE_DE_INSTANCIA);
  FUZZ_EXIGIR(!m->argumentos.empty());
  FUZZ_EXIGIR(m->carpeta.find('\0') == std::string::npos);
  FUZZ_EXIGIR(kit::componer_mensaje_de_instancia(m->carpeta, m->argumentos) == bytes);
  return 0;
}

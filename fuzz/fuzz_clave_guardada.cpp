// The sign-in record's reader over any text the keychain could hold: what
// it reads, written again, reads back the same.
#include <cstdint>
#include <string>

#include "fuzz/comun.hpp"
#include "src/main/claves.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  auto registro = quillora::leer_clave_guardada(fuzz::como_texto(datos, largo));
  if (!registro) return 0;
  std::string texto;
  quillora::escribir_clave_guardada(*registro, texto);
  auto otra_vez = quillora::leer_clave_guardada(texto);
  FUZZ_EXIGIR(otra_vez && *otra_vez == *registro);
  return 0;
}

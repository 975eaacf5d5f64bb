// The output window's remembered place (salida.json) and the `sitio`
// argument over any text: what the file reader reads, written again, reads
// back the same, and a place read is one of the six.
#include <cstdint>
#include <string>

#include "fuzz/comun.hpp"
#include "kit/base/json.hpp"
#include "src/salida/salida.hpp"

using quillora::Sitio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  std::string_view texto = fuzz::como_texto(datos, largo);

  auto recordado = quillora::leer_recordado_de_texto(texto);
  if (recordado) {
    auto otra_vez = quillora::leer_recordado_de_texto(quillora::texto_de_recordado(*recordado));
    FUZZ_EXIGIR(otra_vez && *otra_vez == *recordado);
  }

  kit::json::Lector valor(texto);
  if (auto s = quillora::leer_sitio_de_valor(valor)) {
    FUZZ_EXIGIR(quillora::identificar_sitio(quillora::nombre_de_sitio(*s)) == *s);
  }
  kit::json::Lector campo(texto);
  (void)quillora::leer_sitio_de_texto(campo);
  auto s = quillora::identificar_sitio(texto);
  if (s) FUZZ_EXIGIR(quillora::nombre_de_sitio(*s) == texto);
  return 0;
}

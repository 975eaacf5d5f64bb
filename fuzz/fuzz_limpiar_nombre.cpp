// Cleaning a proposed file name: whatever the page sends, the saved name is
// one plain file name in the Downloads folder.
#include <cstdint>
#include <string>

#include "fuzz/comun.hpp"
#include "src/descargas/descargas.hpp"
#include "src/maquina/texto.hpp"

namespace d = quillora::descargas;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  std::string_view texto = fuzz::como_texto(datos, largo);

  std::string limpio = d::limpiar_nombre(texto);
  FUZZ_EXIGIR(!limpio.empty());
  std::u32string escalares = quillora::texto::a_escalares(limpio);
  FUZZ_EXIGIR(quillora::texto::a_utf8(escalares) == limpio);  // valid UTF-8
  FUZZ_EXIGIR(escalares.size() <= d::CARACTERES_DEL_NOMBRE);
  // Dots go from the ends before the last trim of blanks, so " . x" keeps
  // its dot; the extension that follows keeps the name from being "." or "..".
  FUZZ_EXIGIR(!quillora::texto::es_blanco(escalares.front()));
  FUZZ_EXIGIR(!quillora::texto::es_blanco(escalares.back()));
  FUZZ_EXIGIR(limpio.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);

  auto nombre = d::nombre_para_guardar(texto);
  if (nombre) {
    FUZZ_EXIGIR(nombre->extension == "csv" || nombre->extension == "pdf");
    FUZZ_EXIGIR(!nombre->tallo.empty());
    FUZZ_EXIGIR(nombre->tallo.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
    std::string archivo = nombre->tallo + "." + nombre->extension;
    FUZZ_EXIGIR(archivo != "." && archivo != ".." && archivo.size() > 4);
    // Every name of the series fits a Linux file name, whole characters only.
    for (int k : {1, 2, 999}) {
      std::string serie = d::nombre_de_la_serie(*nombre, k);
      FUZZ_EXIGIR(serie.size() <= d::BYTES_DEL_NOMBRE);
      FUZZ_EXIGIR(quillora::texto::a_utf8(quillora::texto::a_escalares(serie)) == serie);
      FUZZ_EXIGIR(serie.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
      FUZZ_EXIGIR(!quillora::texto::es_blanco(quillora::texto::a_escalares(serie).front()));
    }
  } else {
    FUZZ_EXIGIR(nombre.error() == d::NO_SE_PUEDE_GUARDAR);
  }
  return 0;
}

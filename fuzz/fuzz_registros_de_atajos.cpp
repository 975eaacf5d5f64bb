// The shortcut record readers (AtajoDeEfecto, the list of them, the saved
// file) over any text; what the file writer writes reads back the same.
#include <cstdint>
#include <string>

#include "fuzz/comun.hpp"
#include "kit/base/json.hpp"
#include "src/atajos/atajos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  std::string_view texto = fuzz::como_texto(datos, largo);

  kit::json::Lector uno(texto);
  (void)quillora::leer_atajo_de_efecto(uno);

  kit::json::Lector varios(texto);
  auto lista = quillora::leer_lista_de_atajos(varios);

  auto archivo = quillora::leer_archivo_de_atajos(texto);
  if (archivo) {
    quillora::Configuracion c{archivo->lista, archivo->token.value_or(""), archivo->baseUrl};
    auto otra_vez = quillora::leer_archivo_de_atajos(quillora::texto_de_atajos_json(c));
    FUZZ_EXIGIR(otra_vez);
    FUZZ_EXIGIR(otra_vez->lista == archivo->lista);
    FUZZ_EXIGIR(otra_vez->baseUrl == archivo->baseUrl);
    FUZZ_EXIGIR(!otra_vez->token);  // the token never goes into the file
  }
  if (lista && varios.terminar()) {
    quillora::Configuracion c{*lista, "", ""};
    auto otra_vez = quillora::leer_archivo_de_atajos(quillora::texto_de_atajos_json(c));
    FUZZ_EXIGIR(otra_vez && otra_vez->lista == *lista);
  }
  return 0;
}

// The MVP-table and live pages' addresses, built from any address of window
// "main" (first line), any token (second) and any live mode (third). With a
// token the command accepts, the page stays on main's scheme, host and port,
// under the page's path, and carries no fragment.
#include <cstdint>
#include <string>

#include "fuzz/comun.hpp"
#include "kit/base/direccion.hpp"
#include "src/ver_live/paginas.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  auto partes = fuzz::trozos(fuzz::como_texto(datos, largo), '\n', 3);
  std::string_view url = partes[0], token = partes[1], live = partes[2];

  auto actual = kit::Direccion::analizar(url);
  if (!actual) return 0;
  std::string ruta = "/en-vivo/" + std::string(token);
  std::string consulta = "live=" + std::string(live);
  std::string pagina = quillora::direccion_de_pagina(*actual, ruta, consulta);
  std::string tabla =
      quillora::direccion_de_pagina(*actual, "/mvps/" + std::string(token), std::nullopt);

  if (!quillora::token_valido(token) || !actual->especial()) return 0;
  for (const std::string* texto : {&pagina, &tabla}) {
    auto d = kit::Direccion::analizar(*texto);
    FUZZ_EXIGIR(d);
    FUZZ_EXIGIR(d->esquema() == actual->esquema());
    FUZZ_EXIGIR(d->anfitrion() == actual->anfitrion());
    FUZZ_EXIGIR(d->puerto() == actual->puerto());
    FUZZ_EXIGIR(!d->fragmento());
    FUZZ_EXIGIR(d->texto() == *texto);
  }
  FUZZ_EXIGIR(kit::Direccion::analizar(pagina)->ruta() == ruta);
  FUZZ_EXIGIR(!kit::Direccion::analizar(tabla)->consulta());
  return 0;
}

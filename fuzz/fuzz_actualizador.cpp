// The updater's readers over what a server or a build could give: the
// release record, semantic versions (what is read is written back the same
// way and orders equal to itself) and the updater settings.
#include <cstdint>
#include <string>

#include "fuzz/comun.hpp"
#include "kit/actualizador/actualizador.hpp"

namespace act = kit::actualizador;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  std::string_view texto = fuzz::como_texto(datos, largo);
  (void)act::leer_lanzamiento(texto);
  (void)kit::leer_ajustes_del_actualizador(texto);
  auto v = act::leer_version(texto);
  if (v) {
    auto otra = act::leer_version(act::escribir_version(*v));
    FUZZ_EXIGIR(otra);
    FUZZ_EXIGIR(act::comparar(*otra, *v) == 0);
  }
  return 0;
}

// The combination parser over any text: a parsed combination's text form
// parses back to the same combination, and the shortcut helpers that split
// and judge the panel's texts never fail on it.
#include <cstdint>
#include <string>

#include "fuzz/comun.hpp"
#include "kit/nucleo/combinacion.hpp"
#include "src/atajos/atajos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  std::string_view texto = fuzz::como_texto(datos, largo);

  auto c = kit::analizar_combinacion(texto);
  if (c) {
    FUZZ_EXIGIR(static_cast<size_t>(c->tecla) < kit::CANTIDAD_DE_TECLAS);
    std::string forma = kit::texto_de_combinacion(*c);
    auto otra = kit::analizar_combinacion(forma);
    FUZZ_EXIGIR(otra && *otra == *c);
    FUZZ_EXIGIR(otra->id() == c->id());
    FUZZ_EXIGIR(kit::tecla_de_codigo(kit::nombre_de_codigo(c->tecla)) == c->tecla);
    (void)kit::descripcion_de_depuracion(*c);
    (void)kit::clase_de_tecla(c->tecla);
  } else {
    FUZZ_EXIGIR(!c.error().empty());
  }

  auto recortado = kit::recortar_blancos(texto);
  FUZZ_EXIGIR(recortado.size() <= texto.size());

  size_t posicion = 0;
  size_t partes = 0;
  while (auto parte = quillora::siguiente_parte_de_atajo(texto, posicion)) {
    FUZZ_EXIGIR(!parte->empty());
    FUZZ_EXIGIR(++partes <= texto.size());
  }
  (void)quillora::escribe_simbolos(texto);
  (void)kit::tecla_de_codigo(texto);
  return 0;
}

// The access check's address matching: an origin (first line) made into a
// pattern and an address (second line) matched against it, the label globs
// (third line against the fourth), and the page and channel classifiers.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/comun.hpp"
#include "kit/base/direccion.hpp"
#include "kit/canal/acceso.hpp"
#include "kit/canal/canal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  auto partes = fuzz::trozos(fuzz::como_texto(datos, largo), '\n', 4);
  std::string_view origen = partes[0], url = partes[1], glob = partes[2], etiqueta = partes[3];

  auto patron = kit::patron_de_origen(origen);
  if (patron) {
    (void)kit::satisface(*patron, url);
    // An origin is a page of itself.
    FUZZ_EXIGIR(kit::satisface(*patron, origen));
  }

  // The check's own reading of plain addresses agrees with the URL parser.
  FUZZ_EXIGIR(kit::DireccionLeida::leer(url) == kit::DireccionLeida::leer_con_el_analizador(url));

  auto g = kit::PatronGlob::compilar(glob);
  if (g) (void)g->coincide(etiqueta);

  static const std::vector<std::string> esquemas = {"quillora", "quillora-ipc"};
  (void)kit::clasificar_pagina(url, esquemas);
  (void)kit::canal::comando_de_url(url);
  (void)kit::dividir_nombre(url);
  (void)kit::Direccion::analizar(url);
  return 0;
}

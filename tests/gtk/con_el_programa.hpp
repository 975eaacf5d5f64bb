// The program's own application for a test or a benchmark on the real
// toolkit: its context with window "main" on the program's own page (the
// panel is not reachable here), and its plug-ins.
#pragma once

#include "ayuda_gtk.hpp"
#include "config/configuracion.hpp"
#include "config/seguridad.hpp"
#include "kit/canal/protocolo.hpp"
#include "src/main/arranque.hpp"

namespace prueba {

inline int correr_en_la_pagina_propia(int argc, char** argv) {
  auto contexto = quillora::generar_contexto(quillora::recursos_incrustados());
  if (!contexto) return 2;
  contexto->ventanas.at(0).url = kit::canal::URL_DE_RECURSOS;
  return correr_en_aplicacion(argc, argv, std::move(*contexto), quillora::montar_constructor());
}

}  // namespace prueba

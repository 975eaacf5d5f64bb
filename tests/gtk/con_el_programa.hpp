// The program's own application for a test or a benchmark on the real
// toolkit: its context with window "main" on the program's own page (the
// panel is not reachable here), and its plug-ins.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>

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

// The program's application from `contexto`, with a single-instance guard
// of its own in `carpeta`, so that another program's instance is never
// taken for this one's.
inline int correr_con_guardia_propia(int argc, char** argv, kit::Contexto contexto,
                                     const std::filesystem::path& carpeta) {
  kit::OpcionesDeInstanciaUnica instancia;
  instancia.carpeta = carpeta;
  instancia.al_entregar = [] {
    std::fprintf(stderr, "another instance answered this test's guard\n");
    std::_Exit(3);
  };
  return correr_en_aplicacion(argc, argv, std::move(contexto),
                              quillora::montar_constructor(instancia));
}

}  // namespace prueba

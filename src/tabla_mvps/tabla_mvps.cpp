/*
 * Opens or refreshes window "tabla-mvps" on the page /mvps/{token} of the address that window
 * "main" shows, and closes it. Opening checks the token and builds the address first. Then,
 * holding CERROJO_DE_TABLA_MVPS, it either navigates the existing window or creates a new one.
 */
#include "src/tabla_mvps/tabla_mvps.hpp"

#include "kit/base/formato.hpp"
#include "kit/canal/argumentos.hpp"
#include "src/main/comandos.hpp"
#include "src/ver_live/paginas.hpp"

namespace quillora {

std::mutex CERROJO_DE_TABLA_MVPS;

kit::AjustesDeVentana ajustes_de_tabla_mvps(std::string direccion) {
  kit::AjustesDeVentana a;
  a.etiqueta = "tabla-mvps";
  a.url = std::move(direccion);
  a.titulo = "Quillora · Tabla de MVPs";
  a.tamano = kit::TamanoLogico{560, 820};
  a.redimensionable = true;
  a.siempre_encima = true;
  a.centrada = true;
  return fijar_tamano_minimo(std::move(a));
}

// The lookup and the creation happen under one lock, so two calls can't both find no window and
// both create one. The reply is sent after the lock is released.
void abrir_tabla_mvps(kit::Llamada&& llamada) {
  auto& respuesta = *llamada.respuesta;
  auto token = kit::leer_texto(llamada, "token");
  if (!token) {
    respuesta.error(token.error());
    return;
  }
  auto& app = *llamada.app;

  // Here the token comes first, before window "main" is looked for.
  if (!token_valido(*token)) {
    respuesta.error("El link de la tabla de MVPs no es válido.");
    return;
  }
  auto actual = direccion_de_quillora(app);
  if (!actual) {
    respuesta.error(actual.error());
    return;
  }
  std::string direccion =
      direccion_de_pagina(*actual, kit::formatear("/mvps/{}", *token), std::nullopt);

  std::optional<std::string> fallo;
  {
    std::lock_guard cerrojo(CERROJO_DE_TABLA_MVPS);
    if (auto ventana = app.ventana("tabla-mvps")) {
      refrescar_ventana(*ventana, direccion);
    } else if (auto hecha = app.crear_ventana(ajustes_de_tabla_mvps(direccion)); !hecha) {
      fallo = kit::formatear("No se pudo abrir la tabla de MVPs: {}", hecha.error());
    }
  }
  if (fallo)
    respuesta.error(*fallo);
  else
    respuesta.exito("null");
}

// Reports success whether or not a window was open; any failure to close is ignored.
void cerrar_tabla_mvps(kit::Llamada&& llamada) {
  if (auto ventana = llamada.app->ventana("tabla-mvps")) (void)ventana->cerrar();
  llamada.respuesta->exito("null");
}

}  // namespace quillora

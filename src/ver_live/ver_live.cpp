/*
 * Opens or refreshes window "ver-live" for a page call. abrir_ver_live reads the "token" and
 * "live" texts, takes window "main"'s current address, checks the token and the mode, and builds
 * "/en-vivo/{token}?live={mode}" on that address. Under CERROJO_DE_VER_LIVE it then reloads the
 * open window or creates one from ajustes_de_ver_live. Each failure ends the call with an error
 * text; success answers "null".
 */
#include "src/ver_live/ver_live.hpp"

#include "kit/base/formato.hpp"
#include "kit/canal/argumentos.hpp"
#include "src/main/comandos.hpp"
#include "src/ver_live/paginas.hpp"

namespace quillora {

std::mutex CERROJO_DE_VER_LIVE;

std::optional<ModoDeLive> identificar_modo_de_live(std::string_view texto) {
  if (texto == "grupal") return ModoDeLive::grupal;
  if (texto == "individual") return ModoDeLive::individual;
  return std::nullopt;
}

std::string_view nombre_de_modo_de_live(ModoDeLive modo) {
  // Every value that is not grupal gives "individual", so a mode read by identificar_modo_de_live
  // always turns back into the same text.
  return modo == ModoDeLive::grupal ? "grupal" : "individual";
}

kit::AjustesDeVentana ajustes_de_ver_live(std::string direccion) {
  kit::AjustesDeVentana a;
  a.etiqueta = "ver-live";
  a.url = std::move(direccion);
  a.titulo = "Quillora · Mi live";
  a.tamano = kit::TamanoLogico{540, 960};
  a.redimensionable = true;
  a.siempre_encima = true;
  a.centrada = true;
  // The minimum size is set last, on top of the 540 x 960 start size.
  return fijar_tamano_minimo(std::move(a));
}

void abrir_ver_live(kit::Llamada&& llamada) {
  auto& respuesta = *llamada.respuesta;
  auto token = kit::leer_texto(llamada, "token");
  if (!token) {
    respuesta.error(token.error());
    return;
  }
  auto live = kit::leer_texto(llamada, "live");
  if (!live) {
    respuesta.error(live.error());
    return;
  }
  auto& app = *llamada.app;

  // The errors come in this order: missing argument, no "main" address, bad token, unknown mode.
  // So a missing "main" window is reported even when the token is also bad.
  auto actual = direccion_de_quillora(app);
  if (!actual) {
    respuesta.error(actual.error());
    return;
  }
  if (!token_valido(*token)) {
    respuesta.error("El link de la pantalla del live no es válido.");
    return;
  }
  auto modo = identificar_modo_de_live(*live);
  if (!modo) {
    respuesta.error("Ese live no existe.");
    return;
  }
  // For example, token "abcdefghijklmnopqrstuvwx" and live "grupal" give the path
  // "/en-vivo/abcdefghijklmnopqrstuvwx" and the query "live=grupal". Everything else comes from
  // "main"'s address. token_valido has already limited the token to characters that need no
  // escaping.
  std::string direccion =
      direccion_de_pagina(*actual, kit::formatear("/en-vivo/{}", *token),
                          kit::formatear("live={}", nombre_de_modo_de_live(*modo)));

  // The error text is kept and answered only after the lock is released.
  std::optional<std::string> fallo;
  {
    // The look-up and the creation share one lock, so two calls cannot both find no window and
    // both create one.
    std::lock_guard cerrojo(CERROJO_DE_VER_LIVE);
    if (auto ventana = app.ventana("ver-live")) {
      refrescar_ventana(*ventana, direccion);
    } else if (auto hecha = app.crear_ventana(ajustes_de_ver_live(direccion)); !hecha) {
      fallo = kit::formatear("No se pudo abrir la ventana del live: {}", hecha.error());
    }
  }
  if (fallo)
    respuesta.error(*fallo);
  else
    respuesta.exito("null");
}

}  // namespace quillora

// What the MVP-table and live windows share: the page token check, the page
// address built from window "main"'s current address, the minimum size and
// the refresh of a window that is already open.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/direccion.hpp"
#include "kit/kit.hpp"

namespace quillora {

// 20 to 100 bytes, each an ASCII letter, digit, "-" or "_": such a token
// needs no escaping in a path.
bool token_valido(std::string_view token);

// Window "main"'s current address, or the command's text: "No se encontró
// la ventana de Quillora." / "No se pudo leer la dirección de Quillora: {}".
kit::Resultado<kit::Direccion> direccion_de_quillora(kit::Aplicacion& app);

// A copy of `actual` (scheme, user, password, host and port kept) with the
// path replaced, the query replaced or removed and no fragment.
std::string direccion_de_pagina(const kit::Direccion& actual, std::string_view ruta,
                                std::optional<std::string_view> consulta);

// Both windows can be made no smaller than 320 x 360 logical units.
kit::AjustesDeVentana fijar_tamano_minimo(kit::AjustesDeVentana ajustes);

// Loads the new address into an open window and brings it forward, in this
// order: navigate, unminimize, show, always on top, focus. Each failure is
// ignored: the window is there, the rest is best effort.
void refrescar_ventana(kit::Ventana& ventana, const std::string& direccion);

}  // namespace quillora

// Reading a page call's arguments by key, with the toolkit's fixed English
// texts. Every failure comes back already wrapped as
//   "invalid args `{key}` for command `{command}`: {reason}"
// so the caller answers it as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/json.hpp"
#include "kit/kit.hpp"

namespace kit {

std::string envolver_error_de_argumento(std::string_view clave, std::string_view comando,
                                        std::string_view motivo);

// Reasons (inside the wrapper):
//  raw bytes payload: "command {c} expected a value for key {k} but the IPC
//                      call used a bytes payload"
//  absent key (a payload that is no object has no keys):
//                     "command {c} missing required key {k}"
//  wrong type:        "invalid type: {found}, expected {what}"
Resultado<std::string> leer_texto(const Llamada& llamada, std::string_view clave);
Resultado<bool> leer_booleano(const Llamada& llamada, std::string_view clave);
// An array of integers 0..255, streamed into the buffer (no tree). An array
// of more than `limite` elements fails with the reason "too many elements"
// when all its elements are bytes (a bad one is the reason otherwise); no
// more than `limite` of them are kept.
Resultado<std::vector<uint8_t>> leer_bytes(const Llamada& llamada, std::string_view clave,
                                           size_t limite = SIZE_MAX);
// The raw JSON text of the value (a view into the payload).
Resultado<std::string_view> leer_crudo(const Llamada& llamada, std::string_view clave);

// Reads the value with a record reader of the caller's, which starts with the
// reader at the value and gives the value or the reader's error text.
template <class T>
Resultado<T> leer_con(const Llamada& llamada, std::string_view clave,
                      const std::function<Resultado<T>(json::Lector&)>& lector) {
  auto crudo = leer_crudo(llamada, clave);
  if (!crudo) return pasar_error(crudo);
  json::Lector l(*crudo);
  auto r = lector(l);
  if (!r) return std::unexpected(envolver_error_de_argumento(clave, llamada.comando, r.error()));
  return r;
}

}  // namespace kit

// The script that the toolkit runs at document start in every frame of every
// page (the service's too), before the page's own scripts.
//
// It freezes Object.prototype, then installs `window.quillora`:
//   invoke(comando, args) -> Promise of the command's answer (rejected with
//     the error text); `args` is a JSON-able value, or an ArrayBuffer / typed
//     array sent as raw bytes;
//   listen(evento, fn) -> Promise of a function that stops listening; `fn`
//     receives {evento, carga};
//   emit(evento, carga) -> Promise, sends the event to every page.
// The invoke key lives only in the script's closure: no property, global or
// function text shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kit {

// `clave`: the launch's invoke key. With `congelar_prototipo` false the
// freeze statement is left out (the setting that turns it off).
std::string guion_de_pagina(std::string_view clave, bool congelar_prototipo = true);

// The name of the page's delivery hook (non-writable, non-configurable).
inline constexpr std::string_view funcion_de_entrega = "__quilloraEntregar__";

// The statement that delivers one event to a page's listeners. Nothing when
// the event's payload is no valid JSON.
std::optional<std::string> guion_de_entrega(std::string_view evento, std::string_view carga_json);

}  // namespace kit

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
// On WebKit the invoke key lives only in the relay's script world; in the
// in-memory toolkit, in the script's closure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// Where the page script posts by itself (the in-memory toolkit): `clave`,
// the launch's invoke key, lives in its closure. With `congelar_prototipo`
// false the freeze statement is left out (the setting that turns it off).
std::string guion_de_pagina(std::string_view clave, bool congelar_prototipo = true);

// On WebKit, for a frame that may call: the page script holds no secret and
// hands every call to the relay, which it knows by `saludo` (a per-launch
// text).
std::string guion_de_pagina_con_relevo(std::string_view saludo, bool congelar_prototipo = true);

// On WebKit, for a frame or window that may call nothing: no key, no relay;
// every invoke is refused with the access check's text.
std::string guion_de_pagina_sin_llamadas(bool congelar_prototipo = true);

// On WebKit: the relay, run at document start in the frames that may call,
// in the script world `mundo_del_relevo`, which alone holds the
// script-message handler `manejador_del_relevo` (with a reply) and the key.
// It posts each small call as one text, "<the frame's origin>\n<key>\n<command,
// percent-encoded>\n<JSON body>", and expects as the answer a text: "+" and
// the JSON value, or "-" and the error text. A big body it sends by the
// channel's scheme, with the key, in pieces, to
// quillora-ipc://localhost/<segmento>/ (the launch's path segment, which no
// page learns; with none, to the scheme's plain address). A frame whose
// origin is "null", or none of `origenes` when there are any, is refused
// with the access check's text and nothing is sent.
std::string guion_del_relevo(std::string_view clave, std::string_view saludo,
                             std::string_view segmento = {},
                             const std::vector<std::string>& origenes = {});

// A call as the relay posts it; the views point into the message. Nothing
// when it has another shape or the command a bad escape.
struct MensajeDelRelevo {
  std::string_view origen;
  std::string_view clave;
  std::string comando;
  std::string_view cuerpo;
};
std::optional<MensajeDelRelevo> leer_mensaje_del_relevo(std::string_view mensaje);
inline constexpr std::string_view MUNDO_DEL_RELEVO = "quillora-relevo";
inline constexpr std::string_view MANEJADOR_DEL_RELEVO = "quillora";
// Bodies longer than this (in UTF-16 units) go by the scheme.
inline constexpr size_t LIMITE_DEL_RELEVO = 64 * 1024;

// The name of the page's delivery hook (non-writable, non-configurable).
inline constexpr std::string_view FUNCION_DE_ENTREGA = "__quilloraEntregar__";

// The statement that delivers one event to a page's listeners. Nothing when
// the event's payload is no valid JSON.
std::optional<std::string> guion_de_entrega(std::string_view evento, std::string_view carga_json);

}  // namespace kit

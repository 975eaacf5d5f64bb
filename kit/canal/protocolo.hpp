// The wire protocol's names: the channel's scheme and header, the content
// types of a call's body, and the program's own asset scheme. The channel
// (kit/canal/canal.hpp) describes the whole exchange.
#pragma once

#include <string_view>

namespace kit::canal {

// The channel's own scheme, and the plain-HTTP pseudo-origin through which a
// toolkit without custom schemes would post calls. Both stand in the
// connect-src of the security policy.
inline constexpr std::string_view ESQUEMA_DEL_CANAL = "quillora-ipc";
inline constexpr std::string_view FUENTE_DEL_CANAL = "quillora-ipc:";
inline constexpr std::string_view ORIGEN_HTTP_DEL_CANAL = "http://quillora-ipc.localhost";
inline constexpr std::string_view URL_DEL_CANAL = "quillora-ipc://localhost/";

// The program's own asset scheme and host, where the loading page is served.
inline constexpr std::string_view ESQUEMA_DE_RECURSOS = "quillora";
inline constexpr std::string_view ANFITRION_DE_RECURSOS = "localhost";
inline constexpr std::string_view URL_DE_RECURSOS = "quillora://localhost/";

inline constexpr std::string_view CABECERA_DE_CLAVE = "Quillora-Clave";
inline constexpr std::string_view TIPO_JSON = "application/json";
inline constexpr std::string_view TIPO_BYTES = "application/octet-stream";

}  // namespace kit::canal

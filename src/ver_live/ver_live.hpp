// Window "ver-live": the user's live view, on the page "/en-vivo/{token}"
// with the query "live={mode}" of the host that window "main" shows.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/kit.hpp"

namespace quillora {

enum class ModoDeLive { grupal, individual };

// Exactly "grupal" or "individual" (case matters).
std::optional<ModoDeLive> identificar_modo_de_live(std::string_view texto);
std::string_view nombre_de_modo_de_live(ModoDeLive modo);

kit::AjustesDeVentana ajustes_de_ver_live(std::string direccion);

// One opening of window "ver-live" at a time, so two calls never both build.
extern std::mutex CERROJO_DE_VER_LIVE;

}  // namespace quillora

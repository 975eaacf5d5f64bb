// Window "tabla-mvps": the MVP table, on the page "/mvps/{token}" of the
// host that window "main" shows.
#pragma once

#include <mutex>
#include <string>

#include "kit/kit.hpp"

namespace quillora {

kit::AjustesDeVentana ajustes_de_tabla_mvps(std::string direccion);

// One opening of window "tabla-mvps" at a time.
extern std::mutex CERROJO_DE_TABLA_MVPS;

}  // namespace quillora

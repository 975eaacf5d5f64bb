// The program's permissions and the capability that grants them, worked out
// into the rule set the toolkit checks every page call against.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "kit/canal/acceso.hpp"

namespace quillora {

inline constexpr std::string_view CAPACIDAD_DEL_PANEL_ID = "acceso-del-panel";

// The eight own permissions, ordered by identifier (byte order).
const std::vector<kit::Permiso>& permisos_propios();

// `acceso-del-panel`: the own permissions and a part of the toolkit's, for
// local pages and the two origins, in windows "main" and "salida".
kit::Capacidad capacidad_del_panel(std::string_view origen_principal,
                                   std::string_view origen_alterno);

// The whole rule set: the registries (the program's under the toolkit's
// reserved key, and the toolkit's own) and the tables resolved from the
// capability. Fails for an origin or label that cannot be read as a pattern.
kit::Resultado<std::shared_ptr<const kit::ReglasDeAcceso>> reglas_de_acceso(
    std::string_view origen_principal, std::string_view origen_alterno);
// The same for the build's two origins (what generar_contexto takes).
kit::Resultado<std::shared_ptr<const kit::ReglasDeAcceso>> reglas_de_acceso();

}  // namespace quillora

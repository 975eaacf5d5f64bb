// The security settings of the compiled configuration: the content security
// policy of the program's own asset scheme, the frozen prototype, and the
// embedded asset table with the loading page.
#pragma once

#include <memory>
#include <string_view>

#include "kit/canal/recursos.hpp"
#include "kit/contexto.hpp"

namespace quillora {

// The eight directives, with `origen_principal` where the policy names it.
// Fails for an origin without a host.
kit::Resultado<kit::AjustesDeSeguridad> ajustes_de_seguridad(std::string_view origen_principal);
// The same for the build's origin (what generar_contexto takes).
kit::AjustesDeSeguridad ajustes_de_seguridad();

// The asset table made at build time from the folder config/carga (generated
// source: every asset compressed with Brotli).
std::shared_ptr<const kit::TablaDeRecursos> recursos_incrustados();

}  // namespace quillora

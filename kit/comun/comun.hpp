// What both backends build alike, above every other room of kit/.
#pragma once

#include <memory>

#include "kit/instalaciones/comunes.hpp"

namespace kit {

// Installs every facility's handler, the updater's and the events included
// (kit/canal/canal.hpp's, with emitir_a added). `extension` null: the
// defaults. Gives the handle table the handlers share.
std::shared_ptr<Retenidos> instalar_instalaciones_comunes(
    Instalaciones& instalaciones, std::shared_ptr<ExtensionDelToolkit> extension);

}  // namespace kit

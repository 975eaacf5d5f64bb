// Building and running the application. Each backend (kit/simulado, kit/gtk)
// defines construir_aplicacion over the shared order of kit/comun, which
// defines ejecutar; the backend linked in is the one used.
#pragma once

#include <memory>

#include "kit/contexto.hpp"

namespace kit {

// Runs each plug-in's step before the display (a second launch hands over
// and ends there), installs the managed state and the command channel, starts
// the platform, then sets up the program's plug-ins in the order added. A
// plug-in's failure is the build's error, unchanged.
Resultado<std::shared_ptr<Aplicacion>> construir_aplicacion(Constructor&& constructor,
                                                            Contexto&& contexto);

// Runs the event loop on this thread: when it is ready the configured
// windows are created, then the set-up hook runs once. Returns the exit
// status when the program is quit.
int ejecutar(std::shared_ptr<Aplicacion> app);

}  // namespace kit

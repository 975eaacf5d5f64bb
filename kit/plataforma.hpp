// Building and running the application. Each implementation of the toolkit
// (kit/simulado, kit/gtk) defines these; the one linked in is the one used.
#pragma once

#include <memory>

#include "kit/contexto.hpp"

namespace kit {

// Registers the built-in plug-ins, installs the managed state, then sets up
// the program's plug-ins in the order added. A second launch ends inside the
// single-instance plug-in's set-up.
Resultado<std::shared_ptr<Aplicacion>> construir_aplicacion(Constructor&& constructor,
                                                            Contexto&& contexto);

// Runs the event loop on this thread: when it is ready the configured
// windows are created, then the set-up hook runs once. Returns the exit
// status when the program is quit.
int ejecutar(std::shared_ptr<Aplicacion> app);

}  // namespace kit

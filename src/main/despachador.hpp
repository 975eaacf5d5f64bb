// The one door from the pages to the program's commands: matches the name
// exactly and hands the call to its body, in place or in a task.
#pragma once

#include "kit/kit.hpp"

namespace quillora {

using CuerpoDeComando = void (*)(kit::Llamada&&);

// What start-up gives the builder: passes the call on to despachar_comando.
bool manejador_de_comandos(kit::Llamada&& llamada);

// True when the name is one of the program's commands: the call has then been answered
// (synchronous) or will be by its task (asynchronous). False leaves the call unanswered, for the
// toolkit to reject.
bool despachar_comando(kit::Llamada&& llamada);

// Moves the whole call, arguments unread, into a task on the application's
// runtime that runs `cuerpo`; nobody waits for the task.
void lanzar_en_tarea(kit::Llamada&& llamada, CuerpoDeComando cuerpo);
void lanzar_abrir_tabla_mvps(kit::Llamada&& llamada);

}  // namespace quillora

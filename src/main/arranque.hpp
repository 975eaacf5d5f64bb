// Start-up: the builder with its plug-ins, state and hooks, the context
// built on a thread of its own, and the two callbacks handed to the toolkit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/complementos/instancia_unica.hpp"
#include "kit/contexto.hpp"
#include "kit/kit.hpp"

namespace quillora {

// The set-up hook: runs once on the loop, after window "main" exists.
// Always succeeds. With a saved configuration it returns while the keychain
// is asked for the token; the apply and the title follow on the loop.
kit::Resultado<void> preparar_al_arrancar(kit::Aplicacion& app);

// A later launch of the program: brings window "main" forward.
void manejador_de_segunda_instancia(kit::Aplicacion& app, std::vector<std::string> argumentos,
                                    std::string carpeta);
// Unminimizes, shows and focuses window "main", ignoring each step's error.
// The arguments and folder are not read.
void traer_ventana_principal(kit::Aplicacion& app, std::vector<std::string> argumentos,
                             std::string carpeta);

// The builder in order: single-instance guard, [shortcut state], updater,
// process control, global shortcuts, set-up hook, command handler.
// `instancia` lets tests put the guard's socket in a folder of their own.
kit::Constructor montar_constructor(kit::OpcionesDeInstanciaUnica instancia = {});

inline constexpr size_t PILA_DE_CONFIGURACION = size_t{8} * 1024 * 1024;
// Runs `trabajo` on a new thread with an 8 MiB stack and waits for its end.
// Error: "unable to create thread with 8MiB stack: " and the system's reason.
kit::Resultado<void> en_hilo_de_configuracion(const std::function<void()>& trabajo);

// Builds the context on the configuration thread; any failure is fatal
// ("Quillora no pudo abrirse: " and what failed).
kit::Contexto construir_contexto();

// Writes the report to standard error and aborts, unwinding nothing.
[[noreturn]] void fallo_fatal(std::string_view informe);

// The whole of main: never returns.
[[noreturn]] void arrancar();

}  // namespace quillora

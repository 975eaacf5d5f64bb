// Page calls on the in-memory toolkit as the program meets them: the
// program's own access rules and dispatcher behind the channel, and the
// pages those rules know.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kit/canal/acceso.hpp"
#include "kit/simulado/simulado.hpp"

namespace ayuda {

// The program's rule set for the build's two origins (config/permisos.hpp).
std::shared_ptr<const kit::ReglasDeAcceso> reglas_del_programa();

// The service's panel, at the main origin, in window `ventana` (its one web
// view carries the same label). panel() is the page in window "main".
kit::simulado::PaginaSimulada panel(std::string ventana = "main");

// An application on the in-memory toolkit whose page calls meet the
// program's rules and reach its dispatcher, as in the running program.
std::shared_ptr<kit::simulado::AplicacionSimulada> con_el_programa(
    std::optional<std::filesystem::path> casa);

}  // namespace ayuda

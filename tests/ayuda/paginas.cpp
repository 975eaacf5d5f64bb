/*
 * Builds simulated applications whose page calls meet the program's own access rules and reach its
 * command dispatcher, and builds the panel page at the main origin in a named window.
 */
#include "ayuda/paginas.hpp"

#include <cstdio>
#include <cstdlib>

#include "ajustes.hpp"
#include "config/permisos.hpp"
#include "src/main/despachador.hpp"

namespace ayuda {

std::shared_ptr<const kit::ReglasDeAcceso> reglas_del_programa() {
  // Worked out once: every test reads the same rules.
  static const std::shared_ptr<const kit::ReglasDeAcceso> reglas = [] {
    // If the rules do not resolve, the test program aborts, since no page call could be checked.
    auto r = quillora::reglas_de_acceso(ajustes::origen_principal, ajustes::origen_alterno);
    if (!r) {
      std::fprintf(stderr, "the program's access rules do not resolve: %s\n", r.error().c_str());
      std::abort();
    }
    return *r;
  }();
  return reglas;
}

kit::simulado::PaginaSimulada panel(std::string ventana) {
  // The window's label also serves as the label of its web view.
  return {std::string(ajustes::origen_principal), ventana, ventana};
}

std::shared_ptr<kit::simulado::AplicacionSimulada> con_el_programa(
    std::optional<std::filesystem::path> casa) {
  return kit::simulado::AplicacionSimulada::crear(std::move(casa), reglas_del_programa(),
                                                  quillora::manejador_de_comandos);
}

}  // namespace ayuda

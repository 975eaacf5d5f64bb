/*
 * Implements the in-memory toolkit's window facilities over simulated windows. estado reads flags
 * and geometry from a VentanaSimulada, but takes the maximized flag from a per-label toggle map
 * once that label has been toggled. The maximize and devtools toggles, the cursor and the sent
 * events are kept under m_. Each action is recorded in the application's record through anotar.
 * estado and alternar_maximizado fail for windows of other toolkits, while iniciar_arrastre and
 * alternar_herramientas use only the label and accept any Ventana.
 */
#include "kit/simulado/extension_simulada.hpp"

#include "kit/base/formato.hpp"
#include "kit/simulado/interno.hpp"

namespace kit::simulado {

namespace {

// Silently records nothing when the application is not simulated or has no shared state; otherwise
// it records a change with success, under the shared lock.
void anotar(Aplicacion& app, std::string texto, bool cambia) {
  auto* sim = dynamic_cast<AplicacionSimulada*>(&app);
  if (!sim || !sim->interno) return;
  std::lock_guard l(sim->interno->m);
  sim->interno->anotar(std::move(texto), cambia, true);
}

// Null for a window that is not a VentanaSimulada.
VentanaSimulada* simulada(Ventana& v) { return dynamic_cast<VentanaSimulada*>(&v); }

Resultado<void> no_es_simulada() {
  return std::unexpected(std::string("not a window of the in-memory toolkit"));
}

}  // namespace

Resultado<EstadoDeVentana> ExtensionSimulada::estado(Aplicacion&, Ventana& ventana) {
  auto* v = simulada(ventana);
  // The error is rebuilt because the result types differ.
  if (!v) return std::unexpected(no_es_simulada().error());
  AjustesDeVentana a = v->ajustes();
  EstadoDeVentana e;
  {
    std::lock_guard l(m_);
    auto it = maximizadas_.find(v->etiqueta());
    // An untoggled label reports its settings; once toggled, the map wins even if the settings
    // change later.
    e.maximizada = it != maximizadas_.end() ? it->second : a.maximizada;
  }
  e.minimizada = v->minimizada();
  e.visible = v->visible();
  e.enfocada = v->enfocada();
  e.pantalla_completa = a.pantalla_completa;
  e.decorada = a.decoraciones;
  e.redimensionable = v->redimensionable();
  e.maximizable = a.maximizable;
  e.minimizable = a.minimizable;
  e.cerrable = a.cerrable;
  e.siempre_encima = v->siempre_encima();
  // Tema::sistema is reported as claro; any other theme passes through unchanged.
  e.tema = a.tema == Tema::sistema ? std::optional<Tema>(Tema::claro) : std::optional<Tema>(a.tema);
  // No frames in memory: the outer rectangle is the inner one.
  e.posicion_interior = e.posicion_exterior = v->posicion_fisica();
  e.tamano_exterior = v->tamano_fisico();
  return e;
}

Resultado<void> ExtensionSimulada::alternar_maximizado(Aplicacion& app, Ventana& ventana) {
  auto* v = simulada(ventana);
  if (!v) return no_es_simulada();
  {
    std::lock_guard l(m_);
    // The settings value seeds the entry only on the first toggle: with maximizada false, the
    // first call stores false and flips it to true, and the second call flips it back to false.
    auto [it, nueva] = maximizadas_.try_emplace(v->etiqueta(), v->ajustes().maximizada);
    it->second = !it->second;
  }
  anotar(app, formatear("{}.alternar_maximizado()", v->etiqueta()), true);
  return {};
}

Resultado<void> ExtensionSimulada::iniciar_arrastre(Aplicacion& app, Ventana& ventana) {
  anotar(app, formatear("{}.iniciar_arrastre()", ventana.etiqueta()), true);
  return {};
}

Resultado<void> ExtensionSimulada::alternar_herramientas(Aplicacion& app, Ventana& ventana) {
  {
    std::lock_guard l(m_);
    // operator[] inserts false for an unseen label, so the first call opens the tools.
    herramientas_[ventana.etiqueta()] = !herramientas_[ventana.etiqueta()];
  }
  anotar(app, formatear("{}.alternar_herramientas()", ventana.etiqueta()), true);
  return {};
}

Resultado<PosicionFisica> ExtensionSimulada::posicion_del_cursor(Aplicacion&) {
  std::lock_guard l(m_);
  // Holds the default position until fijar_cursor is called.
  return cursor_;
}

Resultado<void> ExtensionSimulada::emitir_a(Aplicacion& app, const std::string& etiqueta,
                                            const std::string& evento,
                                            const std::string& carga_json) {
  {
    std::lock_guard l(m_);
    // Kept in call order for eventos_a.
    eventos_a_.emplace_back(etiqueta, evento, carga_json);
  }
  anotar(app, formatear("emitir_a({},{},{})", etiqueta, evento, carga_json), true);
  return {};
}

std::string ExtensionSimulada::version_de_la_plataforma() { return "kit simulado"; }

void ExtensionSimulada::fijar_cursor(PosicionFisica p) {
  std::lock_guard l(m_);
  cursor_ = p;
}

std::vector<std::tuple<std::string, std::string, std::string>> ExtensionSimulada::eventos_a()
    const {
  std::lock_guard l(m_);
  return eventos_a_;
}

bool ExtensionSimulada::herramientas_abiertas(const std::string& etiqueta) const {
  std::lock_guard l(m_);
  auto it = herramientas_.find(etiqueta);
  // A label never toggled counts as closed.
  return it != herramientas_.end() && it->second;
}

}  // namespace kit::simulado

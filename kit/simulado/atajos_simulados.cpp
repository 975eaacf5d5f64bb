/*
 * Simulates a global-shortcut registry in memory for tests. registrar checks a combination against
 * its key class, a list of rejections a test sets and the current registry, then records the
 * outcome in the shared application record if the application still exists. pulsar delivers a
 * press only for a registered combination. It calls the handler with m_ held and marks the calling
 * thread, so a call back into the service from that handler aborts. A test can hold batch
 * registrations and run them later with soltar_registros. perder_atajos empties the registry and
 * passes a notice to the warning handler.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kit/base/formato.hpp"
#include "kit/simulado/interno.hpp"

namespace kit::simulado {

// The real service would deadlock here: say so instead of hanging the test.
void ServicioDeAtajosSimulado::comprobar_que_no_reentra(const char* operacion) const {
  // pulsar stores this thread's id only while the handler runs, so other threads, or this thread
  // outside the handler, see a different id and go on.
  if (en_el_manejador_.load() == std::this_thread::get_id()) {
    std::fprintf(
        stderr,
        "global-shortcut service: %s called from the press handler, under the registry lock\n",
        operacion);
    // Flushed before abort so the message reaches the test output.
    std::fflush(stderr);
    std::abort();
  }
}

Resultado<void> ServicioDeAtajosSimulado::desregistrar_todo() {
  comprobar_que_no_reentra("desregistrar_todo");
  Resultado<void> r;
  {
    std::lock_guard l(m_);
    registro_.clear();  // emptied first, whatever the system says
    if (fallo_de_desregistro_) r = std::unexpected(*fallo_de_desregistro_);
  }
  // The record is written after m_ is released, so m_ and the application lock are not held
  // together here; without a live application nothing is recorded.
  if (auto in = interno_.lock()) {
    std::lock_guard l(in->m);
    in->anotar("atajos.desregistrar_todo()", true, r.has_value());
  }
  return r;
}

Resultado<void> ServicioDeAtajosSimulado::registrar(const Combinacion& c) {
  comprobar_que_no_reentra("registrar");
  Resultado<void> r;
  {
    std::lock_guard l(m_);
    bool rechazada = std::ranges::find(rechazadas_, c) != rechazadas_.end();
    bool ya = std::ranges::find(registro_, c) != registro_.end();
    // A no_registrable key always fails; a watched media key reports rejection before duplication;
    // a registrable key fails only when rejected, so registering it twice succeeds.
    switch (clase_de_tecla(c.tecla)) {
      case ClaseDeTecla::no_registrable:
        r = std::unexpected(formatear("Unable to register hotkey: Unknown scancode for {}",
                                      nombre_de_codigo(c.tecla)));
        break;
      case ClaseDeTecla::multimedia_vigilada:
        if (rechazada) {
          r = std::unexpected(std::string("Failed to watch media key event"));
        } else if (ya) {
          r = std::unexpected(
              formatear("HotKey already registered: {}", descripcion_de_depuracion(c)));
        }
        break;
      case ClaseDeTecla::registrable:
        if (rechazada) {
          r = std::unexpected(
              formatear("Unable to register hotkey: RegisterEventHotKey failed for {}",
                        nombre_de_codigo(c.tecla)));
        }
        break;
    }
    // Appends only on success and only when absent, so the registry never holds duplicates:
    // registering the same registrable combination twice returns success both times with one
    // entry.
    if (r && !ya) registro_.push_back(c);
  }
  if (auto in = interno_.lock()) {
    std::lock_guard l(in->m);
    in->anotar(formatear("atajos.registrar({})", texto_de_combinacion(c)), true, r.has_value());
  }
  return r;
}

std::vector<Combinacion> ServicioDeAtajosSimulado::registradas() {
  comprobar_que_no_reentra("registradas");
  std::lock_guard l(m_);
  // Returns a copy, so callers iterate without the lock.
  return registro_;
}

void ServicioDeAtajosSimulado::fijar_manejador(ManejadorDePulsaciones manejador) {
  comprobar_que_no_reentra("fijar_manejador");
  std::lock_guard l(m_);
  manejador_ = std::move(manejador);
}

void ServicioDeAtajosSimulado::rechazar(const Combinacion& c) {
  std::lock_guard l(m_);
  // A rejection stays for the life of the service and affects only later registrar calls.
  rechazadas_.push_back(c);
}

void ServicioDeAtajosSimulado::fallar_desregistro(std::optional<std::string> texto) {
  std::lock_guard l(m_);
  // nullopt stops the injected failure.
  fallo_de_desregistro_ = std::move(texto);
}

void ServicioDeAtajosSimulado::retener_registros(bool si) {
  std::lock_guard l(m_);
  // Turning holding off does not run batches already held; soltar_registros does.
  retener_ = si;
}

size_t ServicioDeAtajosSimulado::registros_retenidos() const {
  std::lock_guard l(m_);
  return retenidos_.size();
}

void ServicioDeAtajosSimulado::registrar_varias_y_luego(std::vector<PedidoDeAtajo> pedidos,
                                                        AlRegistrar al_terminar) {
  {
    std::lock_guard l(m_);
    if (retener_) {
      retenidos_.emplace_back(std::move(pedidos), std::move(al_terminar));
      return;
    }
  }
  // Runs after m_ is released, so the batch and the callback may take m_ themselves.
  al_terminar(registrar_varias(pedidos));
}

void ServicioDeAtajosSimulado::soltar_registros() {
  decltype(retenidos_) soltados;
  {
    std::lock_guard l(m_);
    // Swapping under the lock lets callbacks queue new batches into an empty list; those are not
    // run in this pass.
    soltados.swap(retenidos_);
  }
  for (auto& [pedidos, al_terminar] : soltados) al_terminar(registrar_varias(pedidos));
}

bool ServicioDeAtajosSimulado::perder_atajos(const std::string& aviso) {
  ManejadorDeAvisos f;
  {
    std::lock_guard l(m_);
    registro_.clear();
    // Copied so the handler runs without m_; the return says whether there was one.
    f = al_avisar_;
  }
  if (f) f(aviso);
  return static_cast<bool>(f);
}

void ServicioDeAtajosSimulado::fijar_manejador_de_avisos(ManejadorDeAvisos manejador) {
  std::lock_guard l(m_);
  al_avisar_ = std::move(manejador);
}

bool ServicioDeAtajosSimulado::pulsar(const Combinacion& c, EstadoDePulsacion estado) {
  comprobar_que_no_reentra("pulsar");
  std::lock_guard l(m_);
  if (std::ranges::find(registro_, c) == registro_.end()) return false;
  // Without a handler or an application the press still counts as delivered.
  if (manejador_ && app_) {
    en_el_manejador_ = std::this_thread::get_id();
    manejador_(*app_, c, estado);
    en_el_manejador_ = std::thread::id{};
  }
  return true;
}

bool ServicioDeAtajosSimulado::hay_manejador() const {
  std::lock_guard l(m_);
  return static_cast<bool>(manejador_);
}

}  // namespace kit::simulado

/*
 * Implements the in-memory window. Each VentanaSimulada keeps its state in a shared Estado guarded
 * by the application's lock, and every platform method goes through operar, which takes that lock,
 * refuses a removed window or an operation a test set to fail, runs the change and records the
 * call. Monitor, scale and physical size are not stored: ubicar works them out on each read from
 * the physical position and the logical size, and a_fisico turns the logical size into pixels. A
 * close only marks the window and queues its removal for the loop, and the test-side accessors go
 * through mirar, which neither records nor fails.
 */
#include <cmath>
#include <limits>

#include "kit/base/formato.hpp"
#include "kit/simulado/interno.hpp"

namespace kit::simulado {

// Any scale that is NaN, infinite, zero or negative is treated as 1.0 for conversions, so a bad
// monitor scale never divides by zero or gives a NaN size.
double escala_util(double escala) { return std::isfinite(escala) && escala > 0 ? escala : 1.0; }

// Rounds to the nearest pixel, halves away from zero (333 x 1.5 = 499.5 gives 500), gives 0 for
// non-finite or non-positive values, and saturates at the uint32 maximum instead of overflowing
// the cast.
static uint32_t a_pixeles(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// Example: logical 540x960 at scale 2 gives 1080x1920; at scale 1.5 it gives 810x1440.
TamanoFisico a_fisico(TamanoLogico logico, double escala) {
  double s = escala_util(escala);
  return {a_pixeles(logico.ancho * s), a_pixeles(logico.alto * s)};
}

// Clamps a 64-bit value into the int32 range rather than wrapping it.
int32_t a_int32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// The maximum is applied first and the minimum last, so when a minimum exceeds the maximum the
// minimum wins: minimum 400x300 with maximum 300x500 turns 350x350 into 400x350.
TamanoLogico limitar(TamanoLogico t, const VentanaSimulada::Estado& e) {
  if (e.maximo) {
    t.ancho = std::min(t.ancho, e.maximo->ancho);
    t.alto = std::min(t.alto, e.maximo->alto);
  }
  if (e.minimo) {
    t.ancho = std::max(t.ancho, e.minimo->ancho);
    t.alto = std::max(t.alto, e.minimo->alto);
  }
  return t;
}

namespace {

struct Ubicacion {
  std::optional<Monitor> monitor;
  double escala = 1.0;
};

// The bounds are summed in 64 bits so that a position near the int32 limit plus a width cannot
// overflow. The test is half-open: a 1920-wide monitor at x 0 holds x 1919 but not x 1920, which
// belongs to a neighbour at 1920.
bool contiene(const Monitor& m, int64_t x, int64_t y) {
  return x >= m.posicion.x && y >= m.posicion.y && x < int64_t{m.posicion.x} + m.tamano.ancho &&
         y < int64_t{m.posicion.y} + m.tamano.alto;
}

// Where the window is: the first monitor holding its centre, the centre
// measured at that monitor's scale (the size a window shows depends on the
// monitor it is on).
Ubicacion ubicar(const InternoDeAplicacion& in, const VentanaSimulada::Estado& e) {
  // The centre is the physical top-left plus half the physical size, integer-divided, with that
  // size taken at the candidate monitor's own scale. Example: at (1900,0), logical 540x960, on a
  // scale-1 monitor at (0,0) 1920 wide, the centre x is 2170, outside it; on a scale-2 monitor at
  // (1920,0) the physical size is 1080x1920, so the centre (2440,960) falls inside and the window
  // takes scale 2.
  auto centro_holgado = [&](double escala, const Monitor& m) {
    auto f = a_fisico(e.logico, escala);
    return contiene(m, int64_t{e.posicion.x} + f.ancho / 2, int64_t{e.posicion.y} + f.alto / 2);
  };
  Ubicacion u;
  // A fixed scale is used both to find the monitor and as the result, whether or not any monitor
  // holds the centre.
  if (e.escala_fija) {
    for (const auto& m : in.monitores) {
      if (centro_holgado(*e.escala_fija, m)) {
        u.monitor = m;
        break;
      }
    }
    u.escala = *e.escala_fija;
  } else {
    for (const auto& m : in.monitores) {
      if (centro_holgado(m.escala, m)) {
        u.monitor = m;
        break;
      }
    }
    if (u.monitor) {
      u.escala = u.monitor->escala;
    } else if (const Monitor* r = in.monitor_de_referencia()) {
      u.escala = r->escala;
    }
  }
  // Cleared only after the scale is chosen, so an unknown monitor still keeps the scale of the
  // monitor that holds the centre.
  if (e.monitor_desconocido) u.monitor.reset();
  return u;
}

// Zero sizes are accepted; negative, NaN and infinite ones are refused.
bool tamano_valido(TamanoLogico t) {
  return std::isfinite(t.ancho) && std::isfinite(t.alto) && t.ancho >= 0 && t.alto >= 0;
}

std::string texto_de_tamano(const Tamano& t) {
  if (auto* l = std::get_if<TamanoLogico>(&t)) return formatear("logico {}x{}", l->ancho, l->alto);
  auto& f = std::get<TamanoFisico>(t);
  return formatear("fisico {}x{}", f.ancho, f.alto);
}

}  // namespace

VentanaSimulada::VentanaSimulada(AplicacionSimulada& app, AjustesDeVentana ajustes)
    : interno_(app.interno), etiqueta_(ajustes.etiqueta), estado_(std::make_shared<Estado>()) {
  auto& e = *estado_;
  // A physical build size is copied number for number as the logical size here; the size is then
  // held between the minimum and the maximum of the settings.
  if (auto* l = std::get_if<TamanoLogico>(&ajustes.tamano)) {
    e.logico = *l;
  } else {
    auto f = std::get<TamanoFisico>(ajustes.tamano);
    e.logico = {double(f.ancho), double(f.alto)};
  }
  e.minimo = ajustes.tamano_minimo;
  e.maximo = ajustes.tamano_maximo;
  e.logico = limitar(e.logico, e);
  e.titulo = ajustes.titulo;
  e.url = ajustes.url;
  e.redimensionable = ajustes.redimensionable;
  e.encima = ajustes.siempre_encima;
  e.fondo = ajustes.siempre_al_fondo;
  e.visible = ajustes.visible;
  // A hidden window is never built focused.
  e.enfocada = ajustes.enfocada && ajustes.visible;
  e.ajustes = std::move(ajustes);
}

// One window operation: refused once the window is gone or when a test
// asked it to fail; recorded either way.
template <class F>
auto VentanaSimulada::operar(const char* metodo, std::string argumentos, bool cambia, F f) {
  using R = decltype(f(std::declval<InternoDeAplicacion&>(), std::declval<Estado&>()));
  // Once the application is gone, the call fails without being recorded, since there is no record
  // left to write to.
  auto in = interno_.lock();
  if (!in) return R(std::unexpected(std::string("the application is gone")));
  std::lock_guard l(in->m);
  // Built before the checks so that a refused call is recorded with the same text as a successful
  // one.
  std::string texto = formatear("{}.{}({})", etiqueta_, metodo, argumentos);
  // A removed window is checked before any failure set by a test, so the "no longer exists" text
  // takes precedence.
  if (estado_->quitada) {
    in->anotar(std::move(texto), cambia, false);
    return R(std::unexpected(formatear("the window `{}` no longer exists", etiqueta_)));
  }
  if (auto d = in->fallo(formatear("{}.{}", etiqueta_, metodo))) {
    in->anotar(std::move(texto), cambia, false);
    return R(std::unexpected(*d));
  }
  // The change runs under the application's lock, and it is recorded as failed when it returns an
  // error, such as an invalid size.
  R r = f(*in, *estado_);
  in->anotar(std::move(texto), cambia, r.has_value());
  return r;
}

// Test-side reads and set-up: under the lock while the application lives.
template <class F>
auto VentanaSimulada::mirar(F f) const {
  // With the application gone, the lambda still runs, unlocked and with a null interno;
  // tamano_fisico and escala then use scale 1.0.
  auto in = interno_.lock();
  if (!in) return f(static_cast<const InternoDeAplicacion*>(nullptr), *estado_);
  std::lock_guard l(in->m);
  return f(static_cast<const InternoDeAplicacion*>(in.get()), *estado_);
}

std::string VentanaSimulada::etiqueta() const { return etiqueta_; }

Resultado<TamanoFisico> VentanaSimulada::tamano_interior() {
  return operar("tamano_interior", "", false,
                [](InternoDeAplicacion& in, Estado& e) -> Resultado<TamanoFisico> {
                  return a_fisico(e.logico, ubicar(in, e).escala);
                });
}

Resultado<double> VentanaSimulada::factor_de_escala() {
  return operar(
      "factor_de_escala", "", false,
      [](InternoDeAplicacion& in, Estado& e) -> Resultado<double> { return ubicar(in, e).escala; });
}

Resultado<void> VentanaSimulada::fijar_tamano(Tamano tamano) {
  return operar(
      "fijar_tamano", texto_de_tamano(tamano), true,
      [&](InternoDeAplicacion& in, Estado& e) -> Resultado<void> {
        TamanoLogico nuevo;
        if (auto* l = std::get_if<TamanoLogico>(&tamano)) {
          if (!tamano_valido(*l)) {
            return std::unexpected(formatear("invalid logical size {}x{}", l->ancho, l->alto));
          }
          nuevo = *l;
        } else {
          auto f = std::get<TamanoFisico>(tamano);
          // A physical request is divided by the current scale: 1080x1920 at scale 2 becomes
          // logical 540x960, then it is held between the minimum and the maximum.
          double s = escala_util(ubicar(in, e).escala);
          nuevo = {f.ancho / s, f.alto / s};
        }
        e.logico = limitar(nuevo, e);
        return {};
      });
}

Resultado<void> VentanaSimulada::fijar_tamano_minimo(std::optional<TamanoLogico> tamano) {
  std::string args = tamano ? texto_de_tamano(*tamano) : "ninguno";
  return operar("fijar_tamano_minimo", args, true,
                [&](InternoDeAplicacion&, Estado& e) -> Resultado<void> {
                  if (tamano && !tamano_valido(*tamano)) {
                    return std::unexpected(
                        formatear("invalid logical size {}x{}", tamano->ancho, tamano->alto));
                  }
                  // The new minimum applies to the current size at once, and the maximum is left
                  // as it was.
                  e.minimo = tamano;
                  e.logico = limitar(e.logico, e);
                  return {};
                });
}

Resultado<void> VentanaSimulada::fijar_redimensionable(bool si) {
  return operar("fijar_redimensionable", formatear("{}", si), true,
                [&](InternoDeAplicacion&, Estado& e) -> Resultado<void> {
                  e.redimensionable = si;
                  return {};
                });
}

Resultado<void> VentanaSimulada::mover(PosicionFisica p) {
  return operar("mover", formatear("{},{}", p.x, p.y), true,
                [&](InternoDeAplicacion&, Estado& e) -> Resultado<void> {
                  e.posicion = p;
                  return {};
                });
}

Resultado<PosicionFisica> VentanaSimulada::posicion() {
  return operar(
      "posicion", "", false,
      [](InternoDeAplicacion&, Estado& e) -> Resultado<PosicionFisica> { return e.posicion; });
}

Resultado<void> VentanaSimulada::fijar_siempre_encima(bool si) {
  return operar("fijar_siempre_encima", formatear("{}", si), true,
                [&](InternoDeAplicacion&, Estado& e) -> Resultado<void> {
                  e.encima = si;
                  return {};
                });
}

Resultado<void> VentanaSimulada::fijar_siempre_al_fondo(bool si) {
  return operar("fijar_siempre_al_fondo", formatear("{}", si), true,
                [&](InternoDeAplicacion&, Estado& e) -> Resultado<void> {
                  e.fondo = si;
                  return {};
                });
}

Resultado<void> VentanaSimulada::fijar_titulo(const std::string& titulo) {
  return operar("fijar_titulo", titulo, true,
                [&](InternoDeAplicacion&, Estado& e) -> Resultado<void> {
                  e.titulo = titulo;
                  return {};
                });
}

Resultado<std::string> VentanaSimulada::titulo() {
  return operar("titulo", "", false,
                [](InternoDeAplicacion&, Estado& e) -> Resultado<std::string> { return e.titulo; });
}

Resultado<void> VentanaSimulada::mostrar() {
  return operar("mostrar", "", true, [](InternoDeAplicacion&, Estado& e) -> Resultado<void> {
    e.visible = true;
    return {};
  });
}

Resultado<void> VentanaSimulada::ocultar() {
  return operar("ocultar", "", true, [](InternoDeAplicacion&, Estado& e) -> Resultado<void> {
    e.visible = false;
    e.enfocada = false;
    return {};
  });
}

Resultado<void> VentanaSimulada::desminimizar() {
  return operar("desminimizar", "", true, [](InternoDeAplicacion&, Estado& e) -> Resultado<void> {
    e.minimizada = false;
    return {};
  });
}

Resultado<void> VentanaSimulada::enfocar() {
  return operar("enfocar", "", true, [](InternoDeAplicacion& in, Estado& e) -> Resultado<void> {
    // Every listed window loses focus first, so focus moves to this window rather than being
    // added.
    for (auto& v : in.ventanas) v->estado_->enfocada = false;
    e.enfocada = true;
    return {};
  });
}

Resultado<void> VentanaSimulada::cerrar() {
  return operar("cerrar", "", true, [this](InternoDeAplicacion& in, Estado& e) -> Resultado<void> {
    // A repeated close while one is pending succeeds and queues nothing, though it is still
    // recorded.
    if (e.cerrada) return {};  // already waiting for the loop
    e.cerrada = true;
    // The label stays held until the loop runs this.
    in.encolar(
        [w = interno_, estado = estado_, etiqueta = etiqueta_,
         yo = static_cast<const Ventana*>(this)] {
          auto in = w.lock();
          if (!in) return;
          std::shared_ptr<AplicacionSimulada> app;
          {
            std::lock_guard l(in->m);
            estado->quitada = true;
            estado->enfocada = false;
            // The window is found by its Estado pointer, not by its label, so only this window's
            // entry is dropped.
            std::erase_if(in->ventanas, [&](const auto& v) { return v->estado_ == estado; });
            app = in->app.lock();
          }
          // Compared, never followed: the window may be gone by now.
          if (app) app->olvidar_ventana(etiqueta, yo);
        },
        true);
    return {};
  });
}

Resultado<void> VentanaSimulada::navegar(const std::string& url) {
  return operar("navegar", url, true, [&](InternoDeAplicacion& in, Estado& e) -> Resultado<void> {
    e.url = url;
    // As a web view that commits a new page: its unfinished calls in pieces go.
    if (auto app = in.app.lock()) app->canal().olvidar_trozos(etiqueta_);
    return {};
  });
}

Resultado<std::string> VentanaSimulada::url_actual() {
  return operar("url_actual", "", false,
                [](InternoDeAplicacion&, Estado& e) -> Resultado<std::string> { return e.url; });
}

Resultado<std::optional<Monitor>> VentanaSimulada::monitor_actual() {
  return operar("monitor_actual", "", false,
                [](InternoDeAplicacion& in, Estado& e) -> Resultado<std::optional<Monitor>> {
                  return ubicar(in, e).monitor;
                });
}

// --- state for tests

AjustesDeVentana VentanaSimulada::ajustes() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.ajustes; });
}
TamanoLogico VentanaSimulada::tamano_logico() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.logico; });
}
TamanoFisico VentanaSimulada::tamano_fisico() const {
  return mirar([](const InternoDeAplicacion* in, const Estado& e) {
    return a_fisico(e.logico, in ? ubicar(*in, e).escala : 1.0);
  });
}
PosicionFisica VentanaSimulada::posicion_fisica() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.posicion; });
}
double VentanaSimulada::escala() const {
  return mirar([](const InternoDeAplicacion* in, const Estado& e) {
    return in ? ubicar(*in, e).escala : 1.0;
  });
}
std::string VentanaSimulada::titulo_actual() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.titulo; });
}
std::string VentanaSimulada::url() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.url; });
}
bool VentanaSimulada::redimensionable() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.redimensionable; });
}
bool VentanaSimulada::siempre_encima() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.encima; });
}
bool VentanaSimulada::siempre_al_fondo() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.fondo; });
}
bool VentanaSimulada::visible() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.visible; });
}
bool VentanaSimulada::minimizada() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.minimizada; });
}
bool VentanaSimulada::enfocada() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.enfocada; });
}
bool VentanaSimulada::cerrada() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.cerrada; });
}
bool VentanaSimulada::quitada() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.quitada; });
}
std::optional<TamanoLogico> VentanaSimulada::tamano_minimo() const {
  return mirar([](const InternoDeAplicacion*, const Estado& e) { return e.minimo; });
}
void VentanaSimulada::minimizar() {
  mirar([](const InternoDeAplicacion*, Estado& e) {
    // Unlike the platform methods this is neither recorded nor refused, and it drops the focus as
    // a real minimise does.
    e.minimizada = true;
    e.enfocada = false;
    return 0;
  });
}
void VentanaSimulada::fijar_escala_fija(std::optional<double> escala) {
  mirar([&](const InternoDeAplicacion*, Estado& e) {
    e.escala_fija = escala;
    return 0;
  });
}
void VentanaSimulada::fijar_monitor_desconocido(bool si) {
  mirar([&](const InternoDeAplicacion*, Estado& e) {
    e.monitor_desconocido = si;
    return 0;
  });
}

}  // namespace kit::simulado

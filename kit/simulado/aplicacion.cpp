/*
 * A simulated application for tests that keeps all of its state in memory under one mutex
 * (interno->m): monitors, windows, emitted events, a log of operations, injected failures, a work
 * queue and a manual clock for timed work. Each platform operation first looks up an injected
 * failure, then logs its text, whether it changes state and whether it succeeded. The queue runs
 * only when someone pumps it, through bombear, correr_bucle or LlamadaSimulada::esperar. Channel
 * calls are delivered on that loop; a weakly bound responder stores the first answer and wakes
 * waiters. construir_aplicacion builds one per context and remembers the latest for
 * ultima_aplicacion.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kit/base/formato.hpp"
#include "kit/comun/comun.hpp"
#include "kit/plataforma.hpp"
#include "kit/simulado/interno.hpp"

namespace kit::simulado {

namespace {

// Identity used by construir_aplicacion when the context's identity has an empty identifier.
const Identidad IDENTIDAD_POR_DEFECTO{"Quillora", "0.6.2", "com.brenwick.quillora"};
// Error text that carpeta returns when the application was made without a home folder.
constexpr const char* SIN_CASA = "the home folder is not known";

// Guards `ultima`, which construir_aplicacion writes and ultima_aplicacion reads, possibly from
// different threads.
std::mutex m_ultima;
std::shared_ptr<AplicacionSimulada> ultima;

// Flushes stderr before aborting so the description is written out before the process dies.
[[noreturn]] void fallo_al_preparar(const std::string& descripcion) {
  std::fprintf(stderr, "Failed to setup app: %s\n", descripcion.c_str());
  std::fflush(stderr);
  std::abort();
}

// Responder bound to a call's state through a weak_ptr, so a responder the channel keeps does not
// keep the call alive once the test drops it.
class RespondedorSimulado : public Respondedor {
 public:
  explicit RespondedorSimulado(std::weak_ptr<LlamadaSimulada::Estado> e) : estado_(std::move(e)) {}

 protected:
  void enviar(bool exito, std::string contenido) override;

 private:
  std::weak_ptr<LlamadaSimulada::Estado> estado_;
};

}  // namespace

struct LlamadaSimulada::Estado {
  std::shared_ptr<InternoDeAplicacion> interno;
  std::shared_ptr<Respondedor> respondedor;
  std::optional<Respuesta> respuesta;         // guarded by interno->m
  std::optional<canal::Desenlace> desenlace;  // guarded by interno->m
};

// Only the first answer is stored; later ones are dropped, and waiters on cv are woken either way.
void RespondedorSimulado::enviar(bool exito, std::string contenido) {
  auto e = estado_.lock();
  if (!e) return;  // the test let the call go
  std::lock_guard l(e->interno->m);
  if (!e->respuesta) e->respuesta = Respuesta{exito, std::move(contenido)};
  e->interno->cv.notify_all();
}

// ------------------------------------------------------------- internals

std::optional<std::string> InternoDeAplicacion::fallo(std::string_view operacion) const {
  // The caller holds m. Returns the description set with fallar for this exact operation name, or
  // nullopt.
  auto it = fallos.find(operacion);
  if (it == fallos.end()) return std::nullopt;
  return it->second;
}

// A failure gets " -> fallo" appended, so a failed monitors() is logged as "monitores() -> fallo";
// `cambia` decides whether cambios() reports the entry.
void InternoDeAplicacion::anotar(std::string texto, bool cambia, bool ok) {
  if (!ok) texto += " -> fallo";
  registro.push_back({std::move(texto), cambia});
}

// The caller holds m; the notify wakes an esperar blocked on cv so it can pump the new work.
void InternoDeAplicacion::encolar(std::function<void()> trabajo, bool cierre) {
  cola.push_back({std::move(trabajo), cierre});
  cv.notify_all();
}

// While closures are held, tasks marked as closures are skipped and stay queued in order; end()
// means nothing can run now.
std::deque<InternoDeAplicacion::Trabajo>::iterator InternoDeAplicacion::siguiente() {
  if (!cierres_retenidos) return cola.begin();
  return std::ranges::find_if(cola, [](const Trabajo& t) { return !t.cierre; });
}

const Monitor* InternoDeAplicacion::monitor_de_referencia() const {
  if (principal && *principal < monitores.size()) return &monitores[*principal];
  if (!monitores.empty()) return &monitores.front();
  return nullptr;
}

// Marks this thread as the pumper so en_hilo_del_bucle is true inside tasks, and restores the
// previous pumper afterwards, which lets pumping nest. Runs until no eligible task is left, or,
// with hasta_salir, until salir has been called. Returns how many tasks ran.
size_t bombear_en(InternoDeAplicacion& in, bool hasta_salir) {
  std::optional<std::thread::id> antes;
  {
    std::lock_guard l(in.m);
    antes = in.bombeador;
    in.bombeador = std::this_thread::get_id();
  }
  size_t hechos = 0;
  for (;;) {
    std::function<void()> trabajo;
    {
      std::lock_guard l(in.m);
      auto it = in.siguiente();
      // The exit check comes before each task, so tasks still queued after salir are left unrun.
      if (it == in.cola.end() || (hasta_salir && in.salida)) break;
      trabajo = std::move(it->hacer);
      in.cola.erase(it);
    }
    // Runs without the lock, so a task may lock m, enqueue more work or pump again.
    trabajo();
    ++hechos;
  }
  std::lock_guard l(in.m);
  in.bombeador = antes;
  return hechos;
}

// ------------------------------------------------------------ application

std::shared_ptr<AplicacionSimulada> AplicacionSimulada::nueva(
    std::optional<std::filesystem::path> casa, Identidad identidad) {
  struct Hecha : AplicacionSimulada {};
  std::shared_ptr<AplicacionSimulada> app = std::make_shared<Hecha>();
  app->interno = std::make_shared<Interno>();
  auto& in = *app->interno;
  in.app = app;
  in.extension = std::make_shared<ExtensionSimulada>();
  in.identidad = std::move(identidad);
  in.casa = std::move(casa);
  in.hilo_creador = std::this_thread::get_id();
  // A fresh application has one 1920x1080 monitor at scale 1.0, set as the principal one.
  in.monitores = {Monitor{"Pantalla 1", {0, 0}, {1920, 1080}, 1.0}};
  in.principal = 0;
  // The keychain and the shortcuts service share the same internal state; the shortcuts service
  // also keeps a raw pointer to the application, which the destructor clears.
  in.llavero.interno_ = app->interno;
  in.atajos.interno_ = app->interno;
  in.atajos.app_ = app.get();
  return app;
}

std::shared_ptr<AplicacionSimulada> AplicacionSimulada::crear(
    std::optional<std::filesystem::path> casa, std::shared_ptr<const ReglasDeAcceso> reglas,
    ManejadorDeComandos comandos, Identidad identidad) {
  auto app = nueva(std::move(casa), std::move(identidad));
  if (auto r = app->preparar_canal(std::move(reglas), std::move(comandos)); !r)
    fallo_al_preparar(r.error());
  return app;
}

AplicacionSimulada::~AplicacionSimulada() {
  // Nothing to tear down when the internal state was never set.
  if (!interno) return;
  {
    // Cleared under the service's own mutex so the service stops reaching this object before it
    // goes.
    std::lock_guard l(interno->atajos.m_);
    interno->atajos.app_ = nullptr;
  }
  // Pending tasks are moved out under the lock and destroyed unrun when this local is destroyed,
  // after the executor has been reset.
  std::deque<Interno::Trabajo> cola;
  {
    std::lock_guard l(interno->m);
    cola.swap(interno->cola);
  }
  // Workers finish their tasks before the application goes.
  interno->ejecutor.reset();
}

const Identidad& AplicacionSimulada::identidad() const { return interno->identidad; }

std::shared_ptr<VentanaSimulada> AplicacionSimulada::ventana_simulada(std::string_view etiqueta) {
  // Every window made by construir_ventana is a VentanaSimulada, which is what makes this cast
  // hold.
  return std::static_pointer_cast<VentanaSimulada>(ventana(etiqueta));
}

void AplicacionSimulada::al_rechazar_ventana(const AjustesDeVentana& ajustes) {
  std::lock_guard l(interno->m);
  interno->anotar(formatear("crear_ventana({})", ajustes.etiqueta), true, false);
}

std::shared_ptr<ExtensionDelToolkit> AplicacionSimulada::extension() { return interno->extension; }

Resultado<std::shared_ptr<Ventana>> AplicacionSimulada::construir_ventana(
    const AjustesDeVentana& ajustes) {
  // The window is built before any failure check and is simply dropped when an injected failure
  // applies.
  auto v = std::make_shared<VentanaSimulada>(*this, ajustes);
  auto& in = *interno;
  std::lock_guard l(in.m);
  std::string texto = formatear("crear_ventana({})", ajustes.etiqueta);
  // The label-specific failure "crear_ventana:{label}" is checked before the general
  // "crear_ventana"; either one is logged as a failed change.
  for (const auto& operacion :
       {"crear_ventana:" + ajustes.etiqueta, std::string("crear_ventana")}) {
    if (auto d = in.fallo(operacion)) {
      in.anotar(std::move(texto), true, false);
      return std::unexpected(*d);
    }
  }

  auto& e = *v->estado_;
  const Monitor* p = in.monitor_de_referencia();
  // A physical size is turned into a logical one by dividing by the reference monitor's scale (1.0
  // without a monitor): 1920x1080 at scale 2 gives 960x540 before limitar applies.
  double s = escala_util(p ? p->escala : 1.0);
  if (auto* f = std::get_if<TamanoFisico>(&ajustes.tamano)) {
    e.logico = limitar({f->ancho / s, f->alto / s}, e);
  }
  if (ajustes.posicion) {
    e.posicion = *ajustes.posicion;
  } else if (p) {
    if (ajustes.centrada) {
      // Centring works in physical pixels with 64-bit arithmetic: an 800x600 window on a 1920x1080
      // monitor at (0,0) lands at (560,240); a window larger than the monitor gets a negative
      // offset.
      auto f = a_fisico(e.logico, s);
      e.posicion = {a_int32(p->posicion.x + (int64_t{p->tamano.ancho} - f.ancho) / 2),
                    a_int32(p->posicion.y + (int64_t{p->tamano.alto} - f.alto) / 2)};
    } else {
      // Without centring the window takes the monitor's top-left corner; an explicit position
      // always wins, and with neither a position nor a monitor the state's default stays.
      e.posicion = p->posicion;
    }
  }
  if (e.enfocada) {
    // At most one window is focused: a new focused window clears the focus flag of every existing
    // one.
    for (auto& otra : in.ventanas) otra->estado_->enfocada = false;
  }
  in.ventanas.push_back(v);
  in.anotar(std::move(texto), true, true);
  return std::shared_ptr<Ventana>(v);
}

Resultado<std::vector<Monitor>> AplicacionSimulada::monitores() {
  std::lock_guard l(interno->m);
  if (auto d = interno->fallo("monitores")) {
    interno->anotar("monitores()", false, false);
    return std::unexpected(*d);
  }
  interno->anotar("monitores()", false, true);
  return interno->monitores;
}

Resultado<std::optional<Monitor>> AplicacionSimulada::monitor_principal() {
  std::lock_guard l(interno->m);
  if (auto d = interno->fallo("monitor_principal")) {
    interno->anotar("monitor_principal()", false, false);
    return std::unexpected(*d);
  }
  interno->anotar("monitor_principal()", false, true);
  // An unset or out-of-range principal index gives an empty optional, not an error.
  if (interno->principal && *interno->principal < interno->monitores.size()) {
    return std::optional<Monitor>(interno->monitores[*interno->principal]);
  }
  return std::optional<Monitor>();
}

Resultado<void> AplicacionSimulada::emitir(const std::string& evento,
                                           const std::string& carga_json) {
  std::lock_guard l(interno->m);
  std::string texto = formatear("emitir({},{})", evento, carga_json);
  if (auto d = interno->fallo("emitir")) {
    interno->anotar(std::move(texto), true, false);
    return std::unexpected(*d);
  }
  // The event is recorded only when no failure is injected.
  interno->eventos.emplace_back(evento, carga_json);
  interno->anotar(std::move(texto), true, true);
  return {};
}

namespace {
// Shared by the folder queries: an injected failure comes first, then a missing home gives
// SIN_CASA, and both are logged as failed reads. Otherwise `bajo` builds the path, e.g. home /h
// and identifier x give /h/Library/Application Support/x.
Resultado<std::filesystem::path> carpeta(
    InternoDeAplicacion& in, const char* operacion,
    const std::function<std::filesystem::path(const std::filesystem::path&)>& bajo) {
  std::lock_guard l(in.m);
  std::string texto = formatear("{}()", operacion);
  if (auto d = in.fallo(operacion)) {
    in.anotar(std::move(texto), false, false);
    return std::unexpected(*d);
  }
  if (!in.casa) {
    in.anotar(std::move(texto), false, false);
    return std::unexpected(std::string(SIN_CASA));
  }
  in.anotar(std::move(texto), false, true);
  return bajo(*in.casa);
}
}  // namespace

Resultado<std::filesystem::path> AplicacionSimulada::carpeta_de_datos() {
  return carpeta(*interno, "carpeta_de_datos", [&](const std::filesystem::path& casa) {
    return casa / "Library" / "Application Support" / interno->identidad.identificador;
  });
}

Resultado<std::filesystem::path> AplicacionSimulada::carpeta_de_registros() {
  return carpeta(*interno, "carpeta_de_registros", [&](const std::filesystem::path& casa) {
    return casa / "Library" / "Logs" / interno->identidad.identificador;
  });
}

std::optional<std::filesystem::path> AplicacionSimulada::carpeta_personal() {
  // Any failure, injected or a missing home, becomes nullopt here and its description is lost.
  auto r =
      carpeta(*interno, "carpeta_personal", [](const std::filesystem::path& casa) { return casa; });
  if (!r) return std::nullopt;
  return *r;
}

Resultado<std::filesystem::path> AplicacionSimulada::carpeta_de_descargas() {
  return carpeta(*interno, "carpeta_de_descargas",
                 [](const std::filesystem::path& casa) { return casa / "Downloads"; });
}

Llavero& AplicacionSimulada::llavero() { return interno->llavero; }
LlaveroSimulado& AplicacionSimulada::llavero_simulado() { return interno->llavero; }
ServicioDeAtajos& AplicacionSimulada::atajos_globales() { return interno->atajos; }
ServicioDeAtajosSimulado& AplicacionSimulada::atajos_simulados() { return interno->atajos; }

Ejecutor& AplicacionSimulada::ejecutor() {
  // The executor is created on the first request, once, whichever thread asks.
  std::call_once(interno->ejecutor_hecho,
                 [&] { interno->ejecutor = std::make_unique<Ejecutor>(); });
  return *interno->ejecutor;
}

void AplicacionSimulada::en_el_bucle(std::function<void()> trabajo) {
  std::lock_guard l(interno->m);
  interno->encolar(std::move(trabajo));
}

void AplicacionSimulada::en_el_bucle_tras(std::chrono::milliseconds espera,
                                          std::function<void()> trabajo) {
  std::lock_guard l(interno->m);
  // A zero or negative wait queues the work at once; otherwise it waits on the manual clock, and
  // only avanzar_reloj releases it, however much real time passes.
  if (espera.count() <= 0)
    interno->encolar(std::move(trabajo));
  else
    interno->temporizados.emplace(interno->reloj + espera, std::move(trabajo));
}

void AplicacionSimulada::avanzar_reloj(std::chrono::milliseconds cuanto) {
  std::lock_guard l(interno->m);
  // Negative advances count as zero. Due work is queued earliest first: with the clock at 0 and
  // work due at 100 and 250, advancing 200 queues the first and keeps the second.
  interno->reloj += std::max(cuanto, std::chrono::milliseconds(0));
  auto& t = interno->temporizados;
  while (!t.empty() && t.begin()->first <= interno->reloj) {
    interno->encolar(std::move(t.begin()->second));
    t.erase(t.begin());
  }
}

size_t AplicacionSimulada::temporizados() const {
  std::lock_guard l(interno->m);
  return interno->temporizados.size();
}

bool AplicacionSimulada::en_hilo_del_bucle() const {
  std::lock_guard l(interno->m);
  auto yo = std::this_thread::get_id();
  // While someone pumps, only the pumping thread counts as the loop; with no pumper the thread
  // that built the application does.
  return interno->bombeador ? *interno->bombeador == yo : interno->hilo_creador == yo;
}

void AplicacionSimulada::salir(int estado) {
  std::lock_guard l(interno->m);
  // Only records the status; a running correr_bucle stops before its next task.
  interno->salida = estado;
  interno->anotar(formatear("salir({})", estado), true, true);
  interno->cv.notify_all();
}

Resultado<void> AplicacionSimulada::reiniciar() {
  std::lock_guard l(interno->m);
  if (auto d = interno->fallo("reiniciar")) {
    interno->anotar("reiniciar()", true, false);
    return std::unexpected(*d);
  }
  // Only counted; nothing in the state is reset.
  ++interno->reinicios;
  interno->anotar("reiniciar()", true, true);
  return {};
}

// --- for tests

void AplicacionSimulada::fijar_monitores(std::vector<Monitor> monitores,
                                         std::optional<size_t> principal) {
  std::lock_guard l(interno->m);
  interno->monitores = std::move(monitores);
  interno->principal = principal;
}

void AplicacionSimulada::fallar(const std::string& operacion, const std::string& descripcion) {
  std::lock_guard l(interno->m);
  // Names match those the operations look up, e.g. "monitores", "emitir" or
  // "crear_ventana:{label}".
  interno->fallos[operacion] = descripcion;
}

void AplicacionSimulada::no_fallar(const std::string& operacion) {
  std::lock_guard l(interno->m);
  interno->fallos.erase(operacion);
}

std::vector<std::string> AplicacionSimulada::registro() const {
  std::lock_guard l(interno->m);
  std::vector<std::string> r;
  for (const auto& a : interno->registro) r.push_back(a.texto);
  return r;
}

std::vector<std::string> AplicacionSimulada::cambios() const {
  std::lock_guard l(interno->m);
  std::vector<std::string> r;
  for (const auto& a : interno->registro) {
    if (a.cambia) r.push_back(a.texto);
  }
  return r;
}

void AplicacionSimulada::limpiar_registro() {
  std::lock_guard l(interno->m);
  interno->registro.clear();
}

size_t AplicacionSimulada::bombear() { return bombear_en(*interno); }

void AplicacionSimulada::retener_cierres(bool si) {
  std::lock_guard l(interno->m);
  // Releasing wakes waiters so esperar can pump closures that have just become eligible.
  interno->cierres_retenidos = si;
  interno->cv.notify_all();
}

size_t AplicacionSimulada::pendientes() const {
  std::lock_guard l(interno->m);
  // Counts every queued task, held closures included.
  return interno->cola.size();
}

std::vector<std::pair<std::string, std::string>> AplicacionSimulada::eventos() const {
  std::lock_guard l(interno->m);
  return interno->eventos;
}

std::optional<int> AplicacionSimulada::estado_de_salida() const {
  std::lock_guard l(interno->m);
  return interno->salida;
}

int AplicacionSimulada::reinicios() const {
  std::lock_guard l(interno->m);
  return interno->reinicios;
}

ExtensionSimulada& AplicacionSimulada::extension_simulada() { return *interno->extension; }

LlamadaSimulada AplicacionSimulada::pedir(canal::PeticionDeCanal peticion) {
  // The call's state and responder exist before delivery. The outcome of recibir is stored when
  // that returns, separately from the answer, which may come later through the responder.
  LlamadaSimulada ll;
  ll.estado = std::make_shared<LlamadaSimulada::Estado>();
  ll.estado->interno = interno;
  auto respondedor = std::make_shared<RespondedorSimulado>(ll.estado);
  ll.estado->respondedor = respondedor;
  // As a web view delivers a request: on the loop.
  auto recibir = [app = std::static_pointer_cast<AplicacionSimulada>(shared_from_this()),
                  estado = ll.estado, respondedor,
                  peticion = std::make_shared<canal::PeticionDeCanal>(std::move(peticion))] {
    auto d = app->canal().recibir(app, std::move(*peticion), respondedor);
    std::lock_guard l(app->interno->m);
    estado->desenlace = d;
    app->interno->cv.notify_all();
  };
  // On the loop thread the request is delivered at once; from any other thread it waits in the
  // queue until pumped.
  if (en_hilo_del_bucle())
    recibir();
  else
    en_el_bucle(std::move(recibir));
  return ll;
}

namespace {
canal::PeticionDeCanal peticion_de(const canal::Canal& c, const PaginaSimulada& pagina,
                                   std::string comando, std::string_view tipo, std::string cuerpo) {
  canal::PeticionDeCanal p;
  p.comando = std::move(comando);
  p.tipo_de_contenido = std::string(tipo);
  // As a web view's request holds it: the length it declares and a reader
  // the channel calls only for a call it admits.
  p.largo_declarado = cuerpo.size();
  // The reader hands out the body in chunks of at most `capacidad` and returns 0 once it is
  // exhausted: a 10-byte body read 4 at a time gives 4, 4, 2, 0.
  p.lector = [cuerpo = std::move(cuerpo), leidos = size_t(0)](char* destino,
                                                              size_t capacidad) mutable {
    size_t n = std::min(capacidad, cuerpo.size() - leidos);
    std::copy_n(cuerpo.data() + leidos, n, destino);
    leidos += n;
    return std::optional<size_t>(n);
  };
  // Carries the channel's own key, and the origin, window and view of the simulated page.
  p.clave = c.clave().texto();
  p.origen = pagina.origen;
  p.etiqueta_de_ventana = pagina.ventana;
  p.etiqueta_de_vista = pagina.vista;
  return p;
}
}  // namespace

LlamadaSimulada AplicacionSimulada::llamar(const PaginaSimulada& pagina, std::string comando,
                                           std::string cuerpo_json) {
  return pedir(
      peticion_de(canal(), pagina, std::move(comando), canal::TIPO_JSON, std::move(cuerpo_json)));
}

LlamadaSimulada AplicacionSimulada::llamar_con_bytes(const PaginaSimulada& pagina,
                                                     std::string comando,
                                                     std::vector<uint8_t> bytes) {
  return pedir(peticion_de(canal(), pagina, std::move(comando), canal::TIPO_BYTES,
                           std::string(bytes.begin(), bytes.end())));
}

// ------------------------------------------------------------------ calls

std::optional<Respuesta> LlamadaSimulada::esperar(std::chrono::milliseconds limite) {
  // The deadline is on the real steady clock, not the manual one. Each round pumps, then returns
  // the answer if one has arrived; with eligible work left it pumps again, otherwise it waits on
  // cv for an answer or new work and returns nullopt at the deadline.
  auto fin = std::chrono::steady_clock::now() + limite;
  auto& in = *estado->interno;
  for (;;) {
    bombear_en(in);
    std::unique_lock l(in.m);
    if (estado->respuesta) return estado->respuesta;
    if (in.siguiente() != in.cola.end()) continue;
    if (!in.cv.wait_until(l, fin,
                          [&] { return estado->respuesta || in.siguiente() != in.cola.end(); })) {
      return std::nullopt;
    }
  }
}

std::optional<canal::Desenlace> LlamadaSimulada::desenlace() const {
  std::lock_guard l(estado->interno->m);
  return estado->desenlace;
}

std::optional<Respuesta> LlamadaSimulada::respuesta() const {
  std::lock_guard l(estado->interno->m);
  return estado->respuesta;
}

int LlamadaSimulada::veces_respondida() const { return estado->respondedor->intentos(); }

// Becomes the pumper before al_estar_listo, so work started there sees the loop thread. Pumps
// until salir or until nothing eligible is left, and returns the exit status, or 0 when the queue
// ran dry without salir.
int AplicacionSimulada::correr_bucle() {
  auto& in = *interno;
  std::optional<std::thread::id> antes;
  {
    std::lock_guard l(in.m);
    antes = in.bombeador;
    in.bombeador = std::this_thread::get_id();
  }
  al_estar_listo();
  bombear_en(in, true);
  std::lock_guard l(in.m);
  in.bombeador = antes;
  return in.salida.value_or(0);
}

std::shared_ptr<AplicacionSimulada> ultima_aplicacion() {
  std::lock_guard l(m_ultima);
  return ultima;
}

}  // namespace kit::simulado

namespace kit {

using simulado::AplicacionSimulada;

Resultado<std::shared_ptr<Aplicacion>> construir_aplicacion(Constructor&& constructor,
                                                            Contexto&& contexto) {
  return construir(std::move(constructor), std::move(contexto),
                   [](const Contexto& contexto) -> std::shared_ptr<AplicacionComun> {
                     std::optional<std::filesystem::path> casa;
                     // The home folder comes from this environment variable when it is set and not
                     // empty; without it every folder query fails.
                     if (const char* v = std::getenv("QUILLORA_CASA_SIMULADA"); v && *v) casa = v;
                     Identidad identidad = contexto.identidad.identificador.empty()
                                               ? simulado::IDENTIDAD_POR_DEFECTO
                                               : contexto.identidad;
                     auto app = AplicacionSimulada::nueva(std::move(casa), std::move(identidad));
                     // Each new application replaces the one ultima_aplicacion returns.
                     std::lock_guard l(simulado::m_ultima);
                     simulado::ultima = app;
                     return app;
                   });
}

}  // namespace kit

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kit/entrega.hpp"
#include "kit/formato.hpp"
#include "kit/plataforma.hpp"
#include "kit/simulado/interno.hpp"

namespace kit::simulado {

namespace {

const Identidad identidad_por_defecto{"Quillora", "0.6.2", "com.brenwick.quillora"};
constexpr const char* sin_casa = "the home folder is not known";

std::mutex m_ultima;
std::shared_ptr<AplicacionSimulada> ultima;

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
  std::optional<Respuesta> respuesta;  // guarded by interno->m
};

void RespondedorSimulado::enviar(bool exito, std::string contenido) {
  auto e = estado_.lock();
  if (!e) return;  // the test let the call go
  std::lock_guard l(e->interno->m);
  if (!e->respuesta) e->respuesta = Respuesta{exito, std::move(contenido)};
  e->interno->cv.notify_all();
}

// ------------------------------------------------------------- internals

std::optional<std::string> InternoDeAplicacion::fallo(std::string_view operacion) const {
  auto it = fallos.find(operacion);
  if (it == fallos.end()) return std::nullopt;
  return it->second;
}

void InternoDeAplicacion::anotar(std::string texto, bool cambia, bool ok) {
  if (!ok) texto += " -> fallo";
  registro.push_back({std::move(texto), cambia});
}

void InternoDeAplicacion::encolar(std::function<void()> trabajo, bool cierre) {
  cola.push_back({std::move(trabajo), cierre});
  cv.notify_all();
}

std::deque<InternoDeAplicacion::Trabajo>::iterator InternoDeAplicacion::siguiente() {
  if (!cierres_retenidos) return cola.begin();
  return std::ranges::find_if(cola, [](const Trabajo& t) { return !t.cierre; });
}

const Monitor* InternoDeAplicacion::monitor_de_referencia() const {
  if (principal && *principal < monitores.size()) return &monitores[*principal];
  if (!monitores.empty()) return &monitores.front();
  return nullptr;
}

std::shared_ptr<VentanaSimulada> InternoDeAplicacion::buscar(std::string_view etiqueta) const {
  for (const auto& v : ventanas) {
    if (v->etiqueta() == etiqueta) return v;
  }
  return nullptr;
}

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
      if (it == in.cola.end() || (hasta_salir && in.salida)) break;
      trabajo = std::move(it->hacer);
      in.cola.erase(it);
    }
    trabajo();
    ++hechos;
  }
  std::lock_guard l(in.m);
  in.bombeador = antes;
  return hechos;
}

// ------------------------------------------------------------ application

std::shared_ptr<AplicacionSimulada> AplicacionSimulada::crear(std::optional<std::filesystem::path> casa,
                                                              Identidad identidad) {
  struct Hecha : AplicacionSimulada {};
  std::shared_ptr<AplicacionSimulada> app = std::make_shared<Hecha>();
  app->interno = std::make_shared<Interno>();
  auto& in = *app->interno;
  in.identidad = std::move(identidad);
  in.casa = std::move(casa);
  in.hilo_creador = std::this_thread::get_id();
  in.monitores = {Monitor{"Pantalla 1", {0, 0}, {1920, 1080}, 1.0}};
  in.principal = 0;
  in.llavero.interno_ = app->interno;
  in.atajos.interno_ = app->interno;
  in.atajos.app_ = app.get();
  return app;
}

AplicacionSimulada::~AplicacionSimulada() {
  if (!interno) return;
  {
    std::lock_guard l(interno->atajos.m_);
    interno->atajos.app_ = nullptr;
  }
  std::deque<Interno::Trabajo> cola;
  {
    std::lock_guard l(interno->m);
    cola.swap(interno->cola);
  }
  // Workers finish their tasks before the application goes.
  interno->ejecutor.reset();
}

const Identidad& AplicacionSimulada::identidad() const { return interno->identidad; }

std::shared_ptr<Ventana> AplicacionSimulada::ventana(std::string_view etiqueta) {
  std::lock_guard l(interno->m);
  return interno->buscar(etiqueta);
}

std::vector<std::shared_ptr<Ventana>> AplicacionSimulada::ventanas() {
  std::lock_guard l(interno->m);
  return {interno->ventanas.begin(), interno->ventanas.end()};
}

std::shared_ptr<VentanaSimulada> AplicacionSimulada::ventana_simulada(std::string_view etiqueta) {
  std::lock_guard l(interno->m);
  return interno->buscar(etiqueta);
}

Resultado<std::shared_ptr<Ventana>> AplicacionSimulada::crear_ventana(const AjustesDeVentana& ajustes) {
  auto v = std::make_shared<VentanaSimulada>(*this, ajustes);
  auto& in = *interno;
  std::lock_guard l(in.m);
  std::string texto = formatear("crear_ventana({})", ajustes.etiqueta);
  auto refusar = [&](std::string descripcion) -> Resultado<std::shared_ptr<Ventana>> {
    in.anotar(std::move(texto), true, false);
    return std::unexpected(std::move(descripcion));
  };
  if (auto d = in.fallo("crear_ventana:" + ajustes.etiqueta)) return refusar(*d);
  if (auto d = in.fallo("crear_ventana")) return refusar(*d);
  if (ajustes.etiqueta.empty()) return refusar("a window label may not be empty");
  if (in.buscar(ajustes.etiqueta)) {
    return refusar(formatear("a window with the label `{}` already exists", ajustes.etiqueta));
  }

  auto& e = *v->estado_;
  const Monitor* p = in.monitor_de_referencia();
  double s = escala_util(p ? p->escala : 1.0);
  if (auto* f = std::get_if<TamanoFisico>(&ajustes.tamano)) {
    e.logico = limitar({f->ancho / s, f->alto / s}, e);
  }
  if (ajustes.posicion) {
    e.posicion = *ajustes.posicion;
  } else if (p) {
    if (ajustes.centrada) {
      auto f = a_fisico(e.logico, s);
      e.posicion = {a_int32(p->posicion.x + (int64_t{p->tamano.ancho} - f.ancho) / 2),
                    a_int32(p->posicion.y + (int64_t{p->tamano.alto} - f.alto) / 2)};
    } else {
      e.posicion = p->posicion;
    }
  }
  if (e.enfocada) {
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
  if (interno->principal && *interno->principal < interno->monitores.size()) {
    return std::optional<Monitor>(interno->monitores[*interno->principal]);
  }
  return std::optional<Monitor>();
}

Resultado<void> AplicacionSimulada::emitir(const std::string& evento, const std::string& carga_json) {
  std::lock_guard l(interno->m);
  std::string texto = formatear("emitir({},{})", evento, carga_json);
  if (auto d = interno->fallo("emitir")) {
    interno->anotar(std::move(texto), true, false);
    return std::unexpected(*d);
  }
  interno->eventos.emplace_back(evento, carga_json);
  interno->anotar(std::move(texto), true, true);
  return {};
}

namespace {
Resultado<std::filesystem::path> carpeta(InternoDeAplicacion& in, const char* operacion,
                                         const std::function<std::filesystem::path(const std::filesystem::path&)>& bajo) {
  std::lock_guard l(in.m);
  std::string texto = formatear("{}()", operacion);
  if (auto d = in.fallo(operacion)) {
    in.anotar(std::move(texto), false, false);
    return std::unexpected(*d);
  }
  if (!in.casa) {
    in.anotar(std::move(texto), false, false);
    return std::unexpected(std::string(sin_casa));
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
  auto r = carpeta(*interno, "carpeta_personal", [](const std::filesystem::path& casa) { return casa; });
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
  std::call_once(interno->ejecutor_hecho, [&] { interno->ejecutor = std::make_unique<Ejecutor>(); });
  return *interno->ejecutor;
}

void AplicacionSimulada::en_el_bucle(std::function<void()> trabajo) {
  std::lock_guard l(interno->m);
  interno->encolar(std::move(trabajo));
}

bool AplicacionSimulada::en_hilo_del_bucle() const {
  std::lock_guard l(interno->m);
  auto yo = std::this_thread::get_id();
  return interno->bombeador ? *interno->bombeador == yo : interno->hilo_creador == yo;
}

void AplicacionSimulada::salir(int estado) {
  std::lock_guard l(interno->m);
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
  ++interno->reinicios;
  interno->anotar("reiniciar()", true, true);
  return {};
}

// --- for tests

void AplicacionSimulada::fijar_monitores(std::vector<Monitor> monitores, std::optional<size_t> principal) {
  std::lock_guard l(interno->m);
  interno->monitores = std::move(monitores);
  interno->principal = principal;
}

void AplicacionSimulada::fallar(const std::string& operacion, const std::string& descripcion) {
  std::lock_guard l(interno->m);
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
  interno->cierres_retenidos = si;
  interno->cv.notify_all();
}

size_t AplicacionSimulada::pendientes() const {
  std::lock_guard l(interno->m);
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

void AplicacionSimulada::fijar_comandos(ManejadorDeComandos manejador) {
  std::lock_guard l(interno->m);
  interno->comandos = std::move(manejador);
}

bool AplicacionSimulada::despachar(LlamadaSimulada& llamada) {
  ManejadorDeComandos manejador;
  {
    std::lock_guard l(interno->m);
    manejador = interno->comandos;
  }
  return entregar_llamada(manejador, std::move(llamada.llamada));
}

const Contexto* AplicacionSimulada::contexto() const {
  std::lock_guard l(interno->m);
  return interno->contexto.get();
}

namespace {
LlamadaSimulada llamada_con(AplicacionSimulada& app, std::string comando, Carga carga, std::string ventana) {
  LlamadaSimulada ll;
  ll.estado = std::make_shared<LlamadaSimulada::Estado>();
  ll.estado->interno = app.interno;
  auto respondedor = std::make_shared<RespondedorSimulado>(ll.estado);
  ll.estado->respondedor = respondedor;
  ll.llamada.comando = std::move(comando);
  ll.llamada.carga = std::move(carga);
  ll.llamada.app = app.shared_from_this();
  ll.llamada.etiqueta_de_ventana = ventana;
  ll.llamada.etiqueta_de_vista = std::move(ventana);
  ll.llamada.respuesta = std::move(respondedor);
  return ll;
}
}  // namespace

LlamadaSimulada AplicacionSimulada::nueva_llamada(std::string comando, std::string carga_json,
                                                  std::string ventana) {
  return llamada_con(*this, std::move(comando), CargaJson{std::move(carga_json)}, std::move(ventana));
}

LlamadaSimulada AplicacionSimulada::nueva_llamada_de_bytes(std::string comando, std::vector<uint8_t> bytes,
                                                           std::string ventana) {
  return llamada_con(*this, std::move(comando), CargaBytes{std::move(bytes)}, std::move(ventana));
}

// ------------------------------------------------------------------ calls

std::optional<Respuesta> LlamadaSimulada::esperar(std::chrono::milliseconds limite) {
  auto fin = std::chrono::steady_clock::now() + limite;
  auto& in = *estado->interno;
  for (;;) {
    bombear_en(in);
    std::unique_lock l(in.m);
    if (estado->respuesta) return estado->respuesta;
    if (in.siguiente() != in.cola.end()) continue;
    if (!in.cv.wait_until(l, fin, [&] { return estado->respuesta || in.siguiente() != in.cola.end(); })) {
      return std::nullopt;
    }
  }
}

std::optional<Respuesta> LlamadaSimulada::respuesta() const {
  std::lock_guard l(estado->interno->m);
  return estado->respuesta;
}

int LlamadaSimulada::veces_respondida() const { return estado->respondedor->intentos(); }

std::shared_ptr<AplicacionSimulada> ultima_aplicacion() {
  std::lock_guard l(m_ultima);
  return ultima;
}

namespace {
[[noreturn]] void fallo_al_preparar(const std::string& descripcion) {
  std::fprintf(stderr, "Failed to setup app: %s\n", descripcion.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace

}  // namespace kit::simulado

namespace kit {

using simulado::AplicacionSimulada;

Resultado<std::shared_ptr<Aplicacion>> construir_aplicacion(Constructor&& constructor, Contexto&& contexto) {
  std::optional<std::filesystem::path> casa;
  if (const char* v = std::getenv("QUILLORA_CASA_SIMULADA"); v && *v) casa = v;
  Identidad identidad =
      contexto.identidad.identificador.empty() ? simulado::identidad_por_defecto : contexto.identidad;
  auto app = AplicacionSimulada::crear(std::move(casa), std::move(identidad));
  {
    std::lock_guard l(simulado::m_ultima);
    simulado::ultima = app;
  }
  for (auto& instalar : constructor.estados) instalar(*app);
  auto& in = *app->interno;
  {
    std::lock_guard l(in.m);
    in.comandos = std::move(constructor.manejador_de_comandos);
    in.gancho = std::move(constructor.al_arrancar);
    in.contexto = std::make_unique<Contexto>(std::move(contexto));
    in.complementos = std::move(constructor.complementos);
  }
  for (auto& c : in.complementos) {
    if (auto r = c->preparar(*app, *in.contexto); !r) return std::unexpected(r.error());
  }
  return std::shared_ptr<Aplicacion>(app);
}

int ejecutar(std::shared_ptr<Aplicacion> app) {
  auto sim = std::dynamic_pointer_cast<AplicacionSimulada>(app);
  if (!sim) simulado::fallo_al_preparar("the application was not built by this toolkit");
  auto& in = *sim->interno;
  std::optional<std::thread::id> antes;
  bool primera;
  std::vector<AjustesDeVentana> ventanas;
  GanchoDeArranque gancho;
  {
    std::lock_guard l(in.m);
    antes = in.bombeador;
    in.bombeador = std::this_thread::get_id();
    primera = !in.listo;
    in.listo = true;
    if (in.contexto) ventanas = in.contexto->ventanas;
    gancho = in.gancho;
  }
  if (primera) {
    for (const auto& a : ventanas) {
      if (auto r = sim->crear_ventana(a); !r) simulado::fallo_al_preparar(r.error());
    }
    if (gancho) {
      if (auto r = gancho(*sim); !r) simulado::fallo_al_preparar(r.error());
    }
  }
  simulado::bombear_en(in, true);
  std::lock_guard l(in.m);
  in.bombeador = antes;
  return in.salida.value_or(0);
}

}  // namespace kit

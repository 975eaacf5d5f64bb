// The toolkit in memory, deterministic, for the program's tests.
//
// The loop: work handed to the loop (en_el_bucle, window closes) waits in a
// queue until a test pumps it with bombear(), or while a test waits for an
// answer with LlamadaSimulada::esperar(). The thread that pumps counts as
// the loop's thread while it does; the thread that created the application
// is the loop's thread when nobody pumps (so synchronous commands and the
// set-up hook run "on the loop"). Tasks on worker threads may call window
// operations directly: in memory nothing needs handing over, except a close,
// which always waits in the loop's queue. Work set for later
// (en_el_bucle_tras) waits for the loop's own clock, which never moves by
// itself: avanzar_reloj() moves it, so a 30-second wait takes no time.
//
// Windows: the registry, the label checks and their texts are the shared
// front's (kit/comun/aplicacion.hpp); a refused build is recorded here.
//
// Page calls: one path, as on the real toolkit. The application builds a
// kit::canal::Canal when it is made (the access rules, every facility
// installed over ExtensionSimulada, a new invoke key, the command handler),
// and a test's call (llamar, llamar_con_bytes, pedir) is a request handed to
// Canal::recibir: the key, the access rules for the page it names
// (PaginaSimulada: origin, window, web view), the body check, then the
// facility or the program. As a web view's request, a call's body waits in
// its request (a declared length and a reader) until the channel has
// admitted the call. A dropped call (no key or a wrong one) is never
// answered; a refused one is answered with the rules' text and reaches
// nobody.
//
// Failures on demand: fallar("operation", "description") makes that
// operation fail with that description until no_fallar(). Operation names:
//   window operations: "<label>.<method>", the method as named in Ventana,
//     e.g. "salida.mover", "salida.tamano_interior", "main.url_actual",
//     "ver-live.navegar", "salida.fijar_siempre_al_fondo";
//   "crear_ventana:<label>" (one label) or "crear_ventana" (every label);
//   "monitores", "monitor_principal", "emitir", "carpeta_de_datos",
//   "carpeta_de_registros", "carpeta_de_descargas", "carpeta_personal"
//   (gives nullopt), "reiniciar".
// The keychain and the global-shortcut service have switches of their own
// (LlaveroSimulado::fallar, ServicioDeAtajosSimulado::rechazar and
// fallar_desregistro).
//
// The record: every operation the program asks for, in order, successful or
// not, in registro(); cambios() leaves out the reads (tamano_interior,
// factor_de_escala, posicion, titulo, url_actual, monitor_actual, monitores,
// monitor_principal, the carpeta_* ones, llavero.leer). A failed one ends
// with " -> fallo" (a build refused for a held label included). The forms:
//   windows  "salida.tamano_interior()", "salida.factor_de_escala()",
//            "salida.fijar_tamano(logico 540x960)",
//            "salida.fijar_tamano(fisico 1080x1920)",
//            "salida.fijar_tamano_minimo(logico 400x300)",
//            "salida.fijar_tamano_minimo(ninguno)",
//            "salida.fijar_redimensionable(false)", "salida.mover(1368,108)",
//            "salida.posicion()", "salida.fijar_siempre_encima(false)",
//            "salida.fijar_siempre_al_fondo(true)",
//            "main.fijar_titulo(Quillora v0.6.2)", "main.titulo()",
//            "main.mostrar()", "main.ocultar()", "main.desminimizar()",
//            "main.enfocar()", "salida.cerrar()",
//            "ver-live.navegar(https://x/y)", "main.url_actual()",
//            "salida.monitor_actual()"
//   app      "crear_ventana(salida)", "monitores()", "monitor_principal()",
//            "emitir(atajo:disparado,\"Confeti\")" (event, then the payload
//            as given), "carpeta_de_datos()", "carpeta_de_registros()",
//            "carpeta_personal()", "carpeta_de_descargas()", "salir(0)",
//            "reiniciar()"
//   keychain "llavero.fijar(Quillora,acceso)", "llavero.leer(Quillora,acceso)",
//            "llavero.borrar(Quillora,acceso)" (service, account; never the data)
//   shortcuts "atajos.registrar(control+KeyK)" (the combination's text form),
//            "atajos.desregistrar_todo()"
// Sizes print their numbers in the shortest form that reads back: 540, 1.5.
// A close is recorded when asked; the loop removing the window is not.
//
// Geometry: a window has a physical top-left position and a logical inner
// size. Its monitor is the first monitor (in list order) that holds the
// window's centre, the centre taken with that monitor's scale; its scale is
// that monitor's (escala_fija overrides it; no monitor holds the centre: the
// primary's, else the first's; no monitors: 1.0). Its physical size is
// logical x scale rounded, so a move onto a monitor of another scale changes
// the physical size as on a real desktop. fijar_tamano(TamanoFisico) keeps
// physical / scale as the logical size. A size is held between the
// window's minimum and maximum. Scales that are not a positive number count as 1.0 when sizes are
// converted (factor_de_escala still reports them as they are).
// Built windows: at their `posicion` when set, else centred ones at the
// centre of the primary monitor and the others at its top-left corner
// ((0,0) without monitors); a physical build size is divided by the
// primary's scale.
// The application starts with one monitor, "Pantalla 1", 1920x1080 at
// (0,0), scale 1.0, primary.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/canal/canal.hpp"
#include "kit/comun/aplicacion.hpp"
#include "kit/contexto.hpp"
#include "kit/kit.hpp"
#include "kit/nucleo/combinacion.hpp"
#include "kit/plataforma.hpp"

namespace kit::simulado {

class AplicacionSimulada;
class ExtensionSimulada;
struct InternoDeAplicacion;

class VentanaSimulada : public Ventana {
 public:
  VentanaSimulada(AplicacionSimulada& app, AjustesDeVentana ajustes);

  std::string etiqueta() const override;
  Resultado<TamanoFisico> tamano_interior() override;
  Resultado<double> factor_de_escala() override;
  Resultado<void> fijar_tamano(Tamano tamano) override;
  Resultado<void> fijar_tamano_minimo(std::optional<TamanoLogico> tamano) override;
  Resultado<void> fijar_redimensionable(bool si) override;
  Resultado<void> mover(PosicionFisica posicion) override;
  Resultado<PosicionFisica> posicion() override;
  Resultado<void> fijar_siempre_encima(bool si) override;
  Resultado<void> fijar_siempre_al_fondo(bool si) override;
  Resultado<void> fijar_titulo(const std::string& titulo) override;
  Resultado<std::string> titulo() override;
  Resultado<void> mostrar() override;
  Resultado<void> ocultar() override;
  Resultado<void> desminimizar() override;
  Resultado<void> enfocar() override;
  Resultado<void> cerrar() override;
  Resultado<void> navegar(const std::string& url) override;
  Resultado<std::string> url_actual() override;
  Resultado<std::optional<Monitor>> monitor_actual() override;

  // State, for assertions and set-up (not recorded, never failing).
  AjustesDeVentana ajustes() const;  // as built
  TamanoLogico tamano_logico() const;
  TamanoFisico tamano_fisico() const;
  PosicionFisica posicion_fisica() const;
  double escala() const;
  std::string titulo_actual() const;
  std::string url() const;
  bool redimensionable() const;
  bool siempre_encima() const;
  bool siempre_al_fondo() const;
  bool visible() const;
  bool minimizada() const;
  bool enfocada() const;
  bool cerrada() const;  // close asked (maybe not yet handled by the loop)
  bool quitada() const;  // the loop has handled the close: the window is gone
  std::optional<TamanoLogico> tamano_minimo() const;
  void minimizar();  // as the user would
  void fijar_escala_fija(std::optional<double> escala);
  // Forces the current monitor to be unknown.
  void fijar_monitor_desconocido(bool si);

  struct Estado;

 private:
  friend class AplicacionSimulada;
  friend struct InternoDeAplicacion;
  template <class F>
  auto operar(const char* metodo, std::string argumentos, bool cambia, F f);
  template <class F>
  auto mirar(F f) const;

  std::weak_ptr<InternoDeAplicacion> interno_;
  std::string etiqueta_;
  std::shared_ptr<Estado> estado_;  // guarded by the application's lock
};

class LlaveroSimulado : public Llavero {
 public:
  std::expected<void, FalloDeLlavero> fijar(const std::string& servicio, const std::string& cuenta,
                                            const std::string& texto) override;
  std::expected<std::string, FalloDeLlavero> leer(const std::string& servicio,
                                                  const std::string& cuenta) override;
  std::expected<void, FalloDeLlavero> borrar(const std::string& servicio,
                                             const std::string& cuenta) override;

  // Makes the next operations of that kind ("fijar", "leer", "borrar") fail
  // with the platform result code (and system message, if any) until cleared.
  // A failing operation leaves the entries as they were.
  void fallar(const std::string& operacion, int codigo, std::optional<std::string> mensaje);
  void no_fallar(const std::string& operacion);
  // Raw stored bytes, for entries written "by someone else".
  void poner_bytes(const std::string& servicio, const std::string& cuenta, std::string bytes);
  std::optional<std::string> bytes(const std::string& servicio, const std::string& cuenta) const;
  size_t cuantas_entradas() const;

 private:
  friend class AplicacionSimulada;
  void anotar(const char* operacion, const std::string& servicio, const std::string& cuenta,
              bool ok);

  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> entradas_;
  std::map<std::string, std::pair<int, std::optional<std::string>>> fallos_;
  std::weak_ptr<InternoDeAplicacion> interno_;  // for the record; none when standalone
};

class ServicioDeAtajosSimulado : public ServicioDeAtajos {
 public:
  // registrar, in this order: a key with no system key code answers
  // "Unable to register hotkey: Unknown scancode for {code name}"; a watched
  // media key answers "Failed to watch media key event" when refused, and
  // "HotKey already registered: {debug description}" when registered already;
  // any other key answers "Unable to register hotkey: RegisterEventHotKey
  // failed for {code name}" when refused. desregistrar_todo empties the
  // registry, then answers the text set with fallar_desregistro, if any.
  Resultado<void> desregistrar_todo() override;
  Resultado<void> registrar(const Combinacion& combinacion) override;
  std::vector<Combinacion> registradas() override;
  void fijar_manejador(ManejadorDePulsaciones manejador) override;

  // The system refuses this combination (registrar then answers the
  // "RegisterEventHotKey failed" text for its key).
  void rechazar(const Combinacion& c);
  void fallar_desregistro(std::optional<std::string> texto);
  // Delivers a press or release of a registered combination to the handler,
  // as the system would (only registered combinations reach it), holding
  // the registry lock. False when the combination is not registered.
  bool pulsar(const Combinacion& c, EstadoDePulsacion estado = EstadoDePulsacion::pulsada);
  bool hay_manejador() const;

 private:
  friend class AplicacionSimulada;
  void comprobar_que_no_reentra(const char* operacion) const;

  mutable std::mutex m_;  // the registry lock
  std::atomic<std::thread::id> en_el_manejador_{};
  std::vector<Combinacion> registro_;
  std::vector<Combinacion> rechazadas_;
  std::optional<std::string> fallo_de_desregistro_;
  ManejadorDePulsaciones manejador_;
  Aplicacion* app_ = nullptr;
  std::weak_ptr<InternoDeAplicacion> interno_;
};

// Which page a simulated call comes from, as the real toolkit learns it: the
// Origin header the web view sets, the label of the web view's window and of
// the web view itself.
struct PaginaSimulada {
  std::string origen;
  std::string ventana = "main";
  std::string vista = "main";
};

// A page call's answer as the page would get it.
struct Respuesta {
  bool exito = false;
  std::string contenido;  // the JSON value, or the error text
  bool operator==(const Respuesta&) const = default;
};

// A call a test sent through the command channel, and its answer.
class LlamadaSimulada {
 public:
  // Where the channel sent it; nothing while the loop has not taken it yet
  // (a call made off the loop's thread waits for the loop, as a request
  // does on the real toolkit).
  std::optional<canal::Desenlace> desenlace() const;
  // Pumps the loop until the call is answered or the time runs out.
  std::optional<Respuesta> esperar(std::chrono::milliseconds limite = std::chrono::seconds(10));
  std::optional<Respuesta> respuesta() const;  // without waiting; the first answer
  // Answers tried, ignored repeats included: 1 means "exactly once".
  int veces_respondida() const;

  struct Estado;
  std::shared_ptr<Estado> estado;
};

class AplicacionSimulada : public AplicacionComun {
 public:
  // `casa`: the home folder; data, log and Downloads folders live under it
  // (data: casa/"Library/Application Support"/id, logs: casa/"Library/Logs"/id,
  // Downloads: casa/"Downloads"). None: those folders fail with
  // "the home folder is not known". Folders are not created.
  // Page calls go through a command channel built as the real toolkit builds
  // it: `reglas` (none: an empty rule set), every facility installed, a new
  // invoke key, and `comandos` for the program's own commands.
  static std::shared_ptr<AplicacionSimulada> crear(
      std::optional<std::filesystem::path> casa,
      std::shared_ptr<const ReglasDeAcceso> reglas = nullptr,
      ManejadorDeComandos comandos = nullptr,
      Identidad identidad = {"Quillora", "0.6.2", "com.brenwick.quillora"});
  ~AplicacionSimulada() override;

  // --- Aplicacion
  // ventana, ventanas and crear_ventana are the shared ones (kit/comun).
  const Identidad& identidad() const override;
  Resultado<std::vector<Monitor>> monitores() override;
  Resultado<std::optional<Monitor>> monitor_principal() override;
  Resultado<void> emitir(const std::string& evento, const std::string& carga_json) override;
  Resultado<std::filesystem::path> carpeta_de_datos() override;
  Resultado<std::filesystem::path> carpeta_de_registros() override;
  std::optional<std::filesystem::path> carpeta_personal() override;
  Resultado<std::filesystem::path> carpeta_de_descargas() override;
  Llavero& llavero() override;
  ServicioDeAtajos& atajos_globales() override;
  Ejecutor& ejecutor() override;  // made at first use
  void en_el_bucle(std::function<void()> trabajo) override;
  // Set for a time on the loop's own clock (see avanzar_reloj).
  void en_el_bucle_tras(std::chrono::milliseconds espera, std::function<void()> trabajo) override;
  bool en_hilo_del_bucle() const override;
  void salir(int estado) override;
  Resultado<void> reiniciar() override;  // counted, then returns

  // --- for tests
  // Monitors in order; `principal` indexes the primary one (none: unknown).
  void fijar_monitores(std::vector<Monitor> monitores, std::optional<size_t> principal = 0);
  void fallar(const std::string& operacion, const std::string& descripcion);
  void no_fallar(const std::string& operacion);
  std::vector<std::string> registro() const;
  std::vector<std::string> cambios() const;  // the record without reads
  void limpiar_registro();
  std::shared_ptr<VentanaSimulada> ventana_simulada(std::string_view etiqueta);
  // Runs the work waiting for the loop, on this thread; gives how many ran.
  size_t bombear();
  size_t pendientes() const;  // work waiting for the loop, held closes included
  // The loop's clock starts at 0 and moves only here: the work set with
  // en_el_bucle_tras whose time has come joins the loop's queue, in order
  // of its time (pump to run it).
  void avanzar_reloj(std::chrono::milliseconds cuanto);
  size_t temporizados() const;  // work set for a time still to come
  // While on, the loop runs everything but window closes, which wait (in
  // order) until it is off again: a task racing the loop then always meets
  // the label still held, whoever pumps.
  void retener_cierres(bool si);
  std::vector<std::pair<std::string, std::string>> eventos() const;  // (name, JSON payload)
  LlaveroSimulado& llavero_simulado();
  ServicioDeAtajosSimulado& atajos_simulados();
  std::optional<int> estado_de_salida() const;  // set by salir()
  int reinicios() const;

  // contexto(): the one construir_aplicacion was given (null for crear()).
  // The toolkit's part of the facilities (cursor, maximize, events to one window).
  ExtensionSimulada& extension_simulada();

  // A page call, handed to the command channel as the real toolkit hands a
  // request: with this launch's invoke key, from `pagina`, with a JSON body
  // (Content-Type application/json) or raw bytes (application/octet-stream).
  // On the loop's thread it is received at once; from any other thread it
  // waits for the loop.
  LlamadaSimulada llamar(const PaginaSimulada& pagina, std::string comando,
                         std::string cuerpo_json = "{}");
  LlamadaSimulada llamar_con_bytes(const PaginaSimulada& pagina, std::string comando,
                                   std::vector<uint8_t> bytes);
  // A request exactly as given, key and headers included: for a call forged
  // by some other script. canal() is the channel every call goes through
  // (its key: canal().clave().texto()).
  LlamadaSimulada pedir(canal::PeticionDeCanal peticion);

  using Interno = InternoDeAplicacion;
  std::shared_ptr<Interno> interno;

 protected:
  AplicacionSimulada() = default;
  // The in-memory platform's steps of the shared front.
  Resultado<std::shared_ptr<Ventana>> construir_ventana(const AjustesDeVentana& ajustes) override;
  void al_rechazar_ventana(const AjustesDeVentana& ajustes) override;
  std::shared_ptr<ExtensionDelToolkit> extension() override;
  int correr_bucle() override;

 private:
  friend Resultado<std::shared_ptr<Aplicacion>> kit::construir_aplicacion(Constructor&&,
                                                                          Contexto&&);
  static std::shared_ptr<AplicacionSimulada> nueva(std::optional<std::filesystem::path> casa,
                                                   Identidad identidad);
};

// The last application built by construir_aplicacion on this toolkit.
//
// construir_aplicacion here: the home folder comes from the environment
// variable QUILLORA_CASA_SIMULADA when it is set and not empty, else there is
// none (a test never touches the real home). The identity is the context's,
// or Quillora's when the context leaves the identifier empty. The rest is the
// shared front's (kit/comun/aplicacion.hpp), as on the real toolkit: managed
// state, the channel from the context's access rules and the builder's
// command handler, then the plug-ins in order (a plug-in's failure is the
// build's error, unchanged). ejecutar: the first time, creates the context's
// windows and runs the set-up hook (either failing: "Failed to setup app: {}"
// on standard error and abort), then pumps the loop until nothing waits or
// salir() was called; gives salir's status, else 0.
std::shared_ptr<AplicacionSimulada> ultima_aplicacion();

}  // namespace kit::simulado

// The toolkit in memory, deterministic, for the program's tests.
//
// The loop: work handed to the loop (en_el_bucle, window closes) waits in a
// queue until a test pumps it with bombear(), or while a test waits for an
// answer with LlamadaSimulada::esperar(). The thread that pumps counts as
// the loop's thread while it does; a test's own thread is the loop's thread
// by default (so synchronous commands and the set-up hook run "on the loop").
//
// Failures on demand: fallar("operation", "description") makes that
// operation fail with that description until no_fallar(). Operation names:
//   window operations: "<label>.<method>", e.g. "salida.mover",
//     "salida.tamano_interior", "main.url_actual", "ver-live.navegar";
//   "crear_ventana:<label>", "monitores", "monitor_principal", "emitir",
//   "carpeta_de_datos", "carpeta_de_registros", "carpeta_de_descargas".
// Every operation done is recorded, in order, in registro(), as
//   "<label>.<method>(<args>)" e.g. "salida.fijar_siempre_encima(false)",
//   "salida.fijar_tamano(logico 540x960)", "salida.fijar_tamano(fisico 1080x1920)",
//   "salida.mover(1368,108)", "crear_ventana(salida)", "salida.cerrar()".
//
// Geometry: a window has a physical top-left position and a logical inner
// size. Its scale is the scale of the monitor holding its centre (or
// escala_fija when set), its physical size is logical x scale rounded, so a
// move onto a monitor of another scale changes the physical size as on a
// real desktop.
#pragma once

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
#include <vector>

#include "kit/combinacion.hpp"
#include "kit/contexto.hpp"
#include "kit/kit.hpp"

namespace kit::simulado {

class AplicacionSimulada;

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

  // State, for assertions and set-up.
  AjustesDeVentana ajustes() const;  // as built
  TamanoLogico tamano_logico() const;
  bool redimensionable() const;
  bool siempre_encima() const;
  bool siempre_al_fondo() const;
  bool visible() const;
  bool minimizada() const;
  bool enfocada() const;
  bool cerrada() const;  // close asked (maybe not yet handled by the loop)
  std::optional<TamanoLogico> tamano_minimo() const;
  void minimizar();  // as the user would
  void fijar_escala_fija(std::optional<double> escala);
  // Forces the current monitor to be unknown.
  void fijar_monitor_desconocido(bool si);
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
  void fallar(const std::string& operacion, int codigo, std::optional<std::string> mensaje);
  void no_fallar(const std::string& operacion);
  // Raw stored bytes, for entries written "by someone else".
  void poner_bytes(const std::string& servicio, const std::string& cuenta, std::string bytes);
  std::optional<std::string> bytes(const std::string& servicio, const std::string& cuenta) const;
  size_t cuantas_entradas() const;
};

class ServicioDeAtajosSimulado : public ServicioDeAtajos {
 public:
  Resultado<void> desregistrar_todo() override;
  Resultado<void> registrar(const Combinacion& combinacion) override;
  std::vector<Combinacion> registradas() override;
  void fijar_manejador(ManejadorDePulsaciones manejador) override;

  // The system refuses this combination (registrar then answers the
  // "RegisterEventHotKey failed" text for its key).
  void rechazar(const Combinacion& c);
  void fallar_desregistro(std::optional<std::string> texto);
  // Delivers a press or release of a registered combination to the handler,
  // as the system would (only registered combinations reach it).
  bool pulsar(const Combinacion& c, EstadoDePulsacion estado = EstadoDePulsacion::pulsada);
};

// A call built by a test, with its answer.
struct Respuesta {
  bool exito = false;
  std::string contenido;  // the JSON value, or the error text
};

class LlamadaSimulada {
 public:
  Llamada llamada;  // move it into the handler
  // Pumps the loop until the call is answered or the time runs out.
  std::optional<Respuesta> esperar(std::chrono::milliseconds limite = std::chrono::seconds(10));
  std::optional<Respuesta> respuesta() const;  // without waiting
  int veces_respondida() const;                // answers sent, to check "exactly once"

  struct Estado;
  std::shared_ptr<Estado> estado;
};

class AplicacionSimulada : public Aplicacion {
 public:
  // `casa`: the home folder; data, log and Downloads folders live under it
  // (data: casa/"Library/Application Support"/id, logs: casa/"Library/Logs"/id,
  // Downloads: casa/"Downloads").
  static std::shared_ptr<AplicacionSimulada> crear(std::optional<std::filesystem::path> casa,
                                                   Identidad identidad = {"Quillora", "0.6.2",
                                                                          "com.brenwick.quillora"});

  // --- Aplicacion
  const Identidad& identidad() const override;
  std::shared_ptr<Ventana> ventana(std::string_view etiqueta) override;
  std::vector<std::shared_ptr<Ventana>> ventanas() override;
  Resultado<std::shared_ptr<Ventana>> crear_ventana(const AjustesDeVentana& ajustes) override;
  Resultado<std::vector<Monitor>> monitores() override;
  Resultado<std::optional<Monitor>> monitor_principal() override;
  Resultado<void> emitir(const std::string& evento, const std::string& carga_json) override;
  Resultado<std::filesystem::path> carpeta_de_datos() override;
  Resultado<std::filesystem::path> carpeta_de_registros() override;
  std::optional<std::filesystem::path> carpeta_personal() override;
  Resultado<std::filesystem::path> carpeta_de_descargas() override;
  Llavero& llavero() override;
  ServicioDeAtajos& atajos_globales() override;
  Ejecutor& ejecutor() override;
  void en_el_bucle(std::function<void()> trabajo) override;
  bool en_hilo_del_bucle() const override;
  void salir(int estado) override;
  Resultado<void> reiniciar() override;

  // --- for tests
  // Monitors in order; `principal` indexes the primary one (none: unknown).
  void fijar_monitores(std::vector<Monitor> monitores, std::optional<size_t> principal = 0);
  void fallar(const std::string& operacion, const std::string& descripcion);
  void no_fallar(const std::string& operacion);
  std::vector<std::string> registro() const;
  void limpiar_registro();
  std::shared_ptr<VentanaSimulada> ventana_simulada(std::string_view etiqueta);
  // Runs the work waiting for the loop, on this thread; gives how many ran.
  size_t bombear();
  std::vector<std::pair<std::string, std::string>> eventos() const;  // (name, JSON payload)
  LlaveroSimulado& llavero_simulado();
  ServicioDeAtajosSimulado& atajos_simulados();
  std::optional<int> estado_de_salida() const;  // set by salir()
  int reinicios() const;

  // A call of `comando` from a page in window `ventana`, with a JSON text
  // payload or raw bytes.
  LlamadaSimulada nueva_llamada(std::string comando, std::string carga_json = "{}",
                                std::string ventana = "main");
  LlamadaSimulada nueva_llamada_de_bytes(std::string comando, std::vector<uint8_t> bytes,
                                         std::string ventana = "main");

  struct Interno;
  std::shared_ptr<Interno> interno;

 protected:
  AplicacionSimulada() = default;
};

// The last application built by construir_aplicacion on this toolkit.
std::shared_ptr<AplicacionSimulada> ultima_aplicacion();

}  // namespace kit::simulado

// The toolkit: the layer between the program and the desktop. One interface,
// two implementations (kit/simulado in memory, kit/gtk on Linux).
//
// Threading contract shared by both implementations:
//  - The event loop runs on one thread ("the loop"). Page calls reach the
//    program there, the set-up hook runs there, shortcut presses arrive there.
//  - Every Ventana and Aplicacion operation may be called from any thread;
//    calls from other threads are handed to the loop and wait for its answer.
//  - A window close takes effect when the loop handles it: until then the
//    label stays held and a build under it is refused.
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "kit/base/resultado.hpp"
#include "kit/nucleo/combinacion.hpp"
#include "kit/nucleo/ejecutor.hpp"
#include "kit/nucleo/llavero.hpp"
#include "kit/nucleo/respondedor.hpp"

namespace kit {

// ---------------------------------------------------------------- geometry

struct PosicionFisica {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PosicionFisica&) const = default;
};

struct TamanoFisico {
  uint32_t ancho = 0;
  uint32_t alto = 0;
  bool operator==(const TamanoFisico&) const = default;
};

struct TamanoLogico {
  double ancho = 0;
  double alto = 0;
  bool operator==(const TamanoLogico&) const = default;
};

using Tamano = std::variant<TamanoLogico, TamanoFisico>;

// Position and size in physical pixels, in the desktop space whose origin is
// the top-left corner of the main display, y growing downward.
struct Monitor {
  std::string nombre;
  PosicionFisica posicion;
  TamanoFisico tamano;
  double escala = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct ColorRgba {
  uint8_t rojo = 0, verde = 0, azul = 0, alfa = 255;
  bool operator==(const ColorRgba&) const = default;
};

enum class Tema { sistema, claro, oscuro };

// ----------------------------------------------------------------- windows

// What a window is built with. Sizes are inner sizes.
struct AjustesDeVentana {
  std::string etiqueta;
  std::string url;  // an outside address, loaded as is
  std::string titulo;
  std::optional<std::string> agente_de_usuario;  // none: the web view's default
  Tamano tamano = TamanoLogico{800, 600};
  std::optional<TamanoLogico> tamano_minimo;
  bool centrada = false;
  bool decoraciones = true;
  bool redimensionable = true;
  bool siempre_encima = false;
  bool siempre_al_fondo = false;
  bool enfocada = true;  // the window and its web view take focus when shown
  bool visible = true;
  Tema tema = Tema::sistema;
  std::optional<ColorRgba> color_de_fondo;
  bool incognito = false;  // false: cookies and storage kept on disk
  // The rest keep the usual desktop defaults.
  std::optional<PosicionFisica> posicion;     // none: placed by centrado or the system
  std::optional<TamanoLogico> tamano_maximo;  // none: no largest size
  bool maximizable = true;
  bool minimizable = true;
  bool cerrable = true;
  bool pantalla_completa = false;
  bool maximizada = false;
  bool transparente = false;
  bool fuera_de_la_barra_de_tareas = false;
  bool atajos_de_zoom = false;     // Ctrl +/- zoom the page
  bool arrastrar_y_soltar = true;  // the toolkit handles files dropped on it
};

class Ventana {
 public:
  virtual ~Ventana() = default;

  virtual std::string etiqueta() const = 0;

  // Inner (content) size in physical pixels.
  virtual Resultado<TamanoFisico> tamano_interior() = 0;
  virtual Resultado<double> factor_de_escala() = 0;
  virtual Resultado<void> fijar_tamano(Tamano tamano) = 0;
  virtual Resultado<void> fijar_tamano_minimo(std::optional<TamanoLogico> tamano) = 0;
  virtual Resultado<void> fijar_redimensionable(bool si) = 0;
  // Top-left corner of the window, physical pixels.
  virtual Resultado<void> mover(PosicionFisica posicion) = 0;
  virtual Resultado<PosicionFisica> posicion() = 0;
  virtual Resultado<void> fijar_siempre_encima(bool si) = 0;
  virtual Resultado<void> fijar_siempre_al_fondo(bool si) = 0;
  virtual Resultado<void> fijar_titulo(const std::string& titulo) = 0;
  virtual Resultado<std::string> titulo() = 0;
  virtual Resultado<void> mostrar() = 0;
  virtual Resultado<void> ocultar() = 0;
  virtual Resultado<void> desminimizar() = 0;
  virtual Resultado<void> enfocar() = 0;
  // Asks the window to close; it is gone once the loop has handled it.
  virtual Resultado<void> cerrar() = 0;
  virtual Resultado<void> navegar(const std::string& url) = 0;
  virtual Resultado<std::string> url_actual() = 0;
  // nullopt: the window's monitor is unknown.
  virtual Resultado<std::optional<Monitor>> monitor_actual() = 0;
};

// ------------------------------------------------------- global shortcuts
// Combinations, their parser and text form live in kit/nucleo/combinacion.hpp.

// A combination to register and what it does, in words: a desktop that lists
// an application's shortcuts to the user shows the description.
struct PedidoDeAtajo {
  Combinacion combinacion;
  std::string descripcion;
};

enum class EstadoDePulsacion { pulsada, soltada };

class Aplicacion;

using ManejadorDePulsaciones =
    std::function<void(Aplicacion&, const Combinacion&, EstadoDePulsacion)>;

class ServicioDeAtajos {
 public:
  virtual ~ServicioDeAtajos() = default;
  // Empties the registry first, then has the system release every
  // combination (on the loop). Error: the service's text.
  virtual Resultado<void> desregistrar_todo() = 0;
  // Registers with the system on the loop and records the combination in
  // the registry (an equal one is replaced). Error: the service's text, e.g.
  // "Unable to register hotkey: Unknown scancode for F21".
  virtual Resultado<void> registrar(const Combinacion& combinacion) = 0;
  // Registers a list in one request, for a desktop that binds an
  // application's shortcuts all at once; one result per request, in order,
  // each as registrar gives it.
  virtual std::vector<Resultado<void>> registrar_varias(const std::vector<PedidoDeAtajo>& pedidos) {
    std::vector<Resultado<void>> r;
    r.reserve(pedidos.size());
    for (const auto& p : pedidos) r.push_back(registrar(p.combinacion));
    return r;
  }
  // Once per run: why shortcuts work only in part on this session (a
  // Wayland desktop without the global-shortcuts portal, where grabs reach
  // the program only while it has the focus). Then, and otherwise, nullopt.
  virtual std::optional<std::string> aviso_de_sesion() { return std::nullopt; }
  virtual std::vector<Combinacion> registradas() = 0;
  // The one handler of every press and release; called on the loop while
  // the service holds its registry lock.
  virtual void fijar_manejador(ManejadorDePulsaciones manejador) = 0;
};

// ------------------------------------------------------------ page calls

// The argument payload of a call: JSON text (already checked to be one valid
// JSON value) or raw bytes.
struct CargaJson {
  std::string texto;
};
struct CargaBytes {
  std::vector<uint8_t> bytes;
};
using Carga = std::variant<CargaJson, CargaBytes>;

// One call of a page, owned by whoever handles it.
struct Llamada {
  std::string comando;  // exactly as the page sent it
  Carga carga;
  std::shared_ptr<Aplicacion> app;
  std::string etiqueta_de_ventana;
  std::string etiqueta_de_vista;
  std::shared_ptr<Respondedor> respuesta;
};

// The program's command handler: true when the name matched (the call has
// been answered or will be).
using ManejadorDeComandos = std::function<bool(Llamada&&)>;

// --------------------------------------------------------- the application

struct Identidad {
  std::string nombre_de_producto;  // "Quillora"
  std::string version;             // "0.6.2"
  std::string identificador;       // "com.brenwick.quillora"
};

class Aplicacion : public std::enable_shared_from_this<Aplicacion> {
 public:
  virtual ~Aplicacion() = default;

  virtual const Identidad& identidad() const = 0;

  // Windows by label. One window per label.
  virtual std::shared_ptr<Ventana> ventana(std::string_view etiqueta) = 0;
  virtual std::vector<std::shared_ptr<Ventana>> ventanas() = 0;
  // Refused while a window of that label exists (a closed one counts until
  // the loop has handled its close).
  virtual Resultado<std::shared_ptr<Ventana>> crear_ventana(const AjustesDeVentana& ajustes) = 0;

  // Monitors in the toolkit's order.
  virtual Resultado<std::vector<Monitor>> monitores() = 0;
  virtual Resultado<std::optional<Monitor>> monitor_principal() = 0;

  // Sends an event to every page; `carga_json` is one JSON value.
  virtual Resultado<void> emitir(const std::string& evento, const std::string& carga_json) = 0;

  // Folders. The data and log folders are named by the bundle identifier.
  virtual Resultado<std::filesystem::path> carpeta_de_datos() = 0;
  virtual Resultado<std::filesystem::path> carpeta_de_registros() = 0;
  virtual std::optional<std::filesystem::path> carpeta_personal() = 0;
  virtual Resultado<std::filesystem::path> carpeta_de_descargas() = 0;

  virtual Llavero& llavero() = 0;
  virtual ServicioDeAtajos& atajos_globales() = 0;
  virtual Ejecutor& ejecutor() = 0;

  // The event loop.
  virtual void en_el_bucle(std::function<void()> trabajo) = 0;
  // Runs `trabajo` on the loop once `espera` has passed (kit/simulado: by
  // its own clock, which only a test moves). From any thread.
  virtual void en_el_bucle_tras(std::chrono::milliseconds espera,
                                std::function<void()> trabajo) = 0;
  virtual bool en_hilo_del_bucle() const = 0;
  // Runs `trabajo` on the loop and waits for it (runs it at once when
  // already there).
  template <class F>
  auto en_el_bucle_y_esperar(F f) -> decltype(f()) {
    if (en_hilo_del_bucle()) return f();
    using R = decltype(f());
    auto tarea = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto futuro = tarea->get_future();
    en_el_bucle([tarea] { (*tarea)(); });
    return futuro.get();
  }

  // Process control.
  virtual void salir(int estado) = 0;
  virtual Resultado<void> reiniciar() = 0;

  // Application-wide managed state, one value per type.
  template <class T>
  void gestionar(std::shared_ptr<T> valor) {
    std::lock_guard l(m_estados_);
    estados_[std::type_index(typeid(T))] = std::move(valor);
  }
  template <class T>
  T* estado() {
    std::lock_guard l(m_estados_);
    auto it = estados_.find(std::type_index(typeid(T)));
    return it == estados_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::mutex m_estados_;
  std::map<std::type_index, std::shared_ptr<void>> estados_;
};

}  // namespace kit

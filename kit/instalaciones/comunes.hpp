// The handlers of the toolkit's facilities (kit/instalaciones.hpp names them),
// written once against Aplicacion and Ventana. What only a real toolkit can
// do (window state beyond kit.hpp, the cursor, maximize, dragging, developer
// tools, an event for one window) comes through ExtensionDelToolkit, which
// each toolkit implements; its defaults answer that the system cannot.
//
// Install them with instalar_instalaciones_comunes() on the channel's table
// when the application is built. Handlers run where the channel calls them
// (the loop); the updater's network work moves to the runtime.
//
// Arguments are read by key from the call's JSON object, with the toolkit's
// argument texts. The commands, by facility ("plataforma:<facility>|<cmd>"):
//
// aplicacion   nombre, version, identificador -> text
//              version_de_la_plataforma -> text
//              tipo_de_paquete -> "ejecutable" (the one package form here)
//              admite_varias_ventanas -> true
//              registrar_oyente {evento} -> id; quitar_oyente {id} -> null
//                (this desktop sends no application events; the listener is
//                kept until removed)
// evento       escuchar, dejar_de_escuchar, emitir (kit/canal.hpp);
//              emitir_a {destino, evento, carga}: to the pages of the window
//              `destino` only
// ruta         carpeta_conocida {carpeta} -> text, where carpeta is one of
//                datos, registros, configuracion, cache (the program's own,
//                named by the bundle identifier), personal, descargas,
//                documentos, escritorio, imagenes, musica, videos,
//                plantillas, publica (the user's), temporal, ejecutable (the
//                program's folder); an unknown folder is an error
//              resolver {rutas}, unir {rutas}, normalizar {ruta},
//              carpeta {ruta}, extension {ruta}, nombre_base {ruta,
//              extension?}, es_absoluta {ruta}: POSIX paths, pure text
//              (nothing on disk is read), extension with its dot (".txt")
// recurso      liberar {recurso}: drops a handle the toolkit holds for pages
// vista        vistas -> [{etiqueta, ventana}], posicion {etiqueta?} -> {x,y},
//              tamano {etiqueta?} -> {ancho,alto}, alternar_herramientas
//              {etiqueta?} (each window holds one web view of its label)
// ventana      every command takes {etiqueta?}, the calling window when
//              absent: ventanas -> [labels], titulo, tema ("claro",
//              "oscuro" or null), factor_de_escala, posicion_interior,
//              posicion_exterior -> {x,y}, tamano_interior, tamano_exterior ->
//              {ancho,alto}, siempre_encima, cerrable, decorada, habilitada,
//              enfocada, pantalla_completa, maximizable, maximizada,
//              minimizable, minimizada, redimensionable, visible -> bool,
//              monitores -> [monitor], monitor_actual, monitor_principal ->
//              monitor or null, monitor_en_punto {x,y} -> monitor or null,
//              posicion_del_cursor -> {x,y}, alternar_maximizado,
//              iniciar_arrastre -> null; a monitor is {nombre, posicion:{x,y},
//              tamano:{ancho,alto}, escala}, all in physical pixels
// actualizador comprobar -> null (no update) or {recurso, versionActual,
//              version, fecha, notas, registro}; descargar {recurso,
//              evento?}, instalar {recurso}, descargar_e_instalar {recurso,
//              evento?} -> null. With `evento`, the download reports to every
//              page as that event: {"tipo":"inicio","total":n|null}, then
//              {"tipo":"progreso","recibidos":n,"total":n|null}, then
//              {"tipo":"fin","recibidos":n}.
// proceso      reiniciar -> null; salir {codigo?} -> null
// imagen, menu, bandeja: "images are not supported on this system" (and
//              "menus ...", "tray icons ..."): GTK 3 with WebKitGTK offers
//              no faithful counterpart here.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "kit/canal/instalaciones.hpp"
#include "kit/kit.hpp"

namespace kit {

// "{que} is not supported on this system".
std::string no_admitido(std::string_view que);

// The read-only state of a window, as the toolkit sees it now.
struct EstadoDeVentana {
  bool maximizada = false;
  bool minimizada = false;
  bool visible = true;
  bool enfocada = false;
  bool pantalla_completa = false;
  bool decorada = true;
  bool redimensionable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool cerrable = true;
  bool siempre_encima = false;
  bool habilitada = true;
  std::optional<Tema> tema;          // claro or oscuro; nullopt: not known
  PosicionFisica posicion_interior;  // the content's top-left corner
  PosicionFisica posicion_exterior;  // the frame's top-left corner
  TamanoFisico tamano_exterior;      // the frame's size
};

// What a toolkit offers beyond kit.hpp. Every default answers
// no_admitido(...) with what it is about.
class ExtensionDelToolkit {
 public:
  virtual ~ExtensionDelToolkit() = default;
  virtual Resultado<EstadoDeVentana> estado(Aplicacion& app, Ventana& ventana);
  virtual Resultado<void> alternar_maximizado(Aplicacion& app, Ventana& ventana);
  // Starts moving the window with the pointer, as a press on its title bar.
  virtual Resultado<void> iniciar_arrastre(Aplicacion& app, Ventana& ventana);
  virtual Resultado<void> alternar_herramientas(Aplicacion& app, Ventana& ventana);
  // Physical pixels in the desktop space.
  virtual Resultado<PosicionFisica> posicion_del_cursor(Aplicacion& app);
  // Sends an event to the pages of one window only.
  virtual Resultado<void> emitir_a(Aplicacion& app, const std::string& etiqueta,
                                   const std::string& evento, const std::string& carga_json);
  virtual std::string version_de_la_plataforma();
};

// Handles the toolkit keeps for pages (an update found by a check, say),
// by number. Safe from any thread.
class Retenidos {
 public:
  template <class T>
  uint32_t guardar(std::shared_ptr<T> valor) {
    std::lock_guard l(m_);
    uint32_t id = siguiente_++;
    lista_.push_back({id, std::type_index(typeid(T)), std::move(valor)});
    return id;
  }
  // Null when there is no handle of that number and type.
  template <class T>
  std::shared_ptr<T> buscar(uint64_t id) const {
    std::lock_guard l(m_);
    for (const auto& e : lista_)
      if (e.id == id && e.tipo == std::type_index(typeid(T)))
        return std::static_pointer_cast<T>(e.valor);
    return nullptr;
  }
  bool liberar(uint64_t id);
  size_t cuantos() const;

 private:
  struct Entrada {
    uint32_t id;
    std::type_index tipo;
    std::shared_ptr<void> valor;
  };
  mutable std::mutex m_;
  uint32_t siguiente_ = 1;
  std::vector<Entrada> lista_;
};

// The text "resource id {} is invalid".
std::string recurso_invalido(uint64_t id);

// POSIX path texts, as the paths facility computes them.
namespace rutas {
std::string normalizar(std::string_view ruta);
std::string unir(const std::vector<std::string>& partes);
// Against `actual` (an absolute folder) when no part is absolute.
std::string resolver(const std::vector<std::string>& partes, std::string_view actual);
std::string carpeta(std::string_view ruta);
std::string extension(std::string_view ruta);
std::string nombre_base(std::string_view ruta, std::string_view sin_extension = {});
bool es_absoluta(std::string_view ruta);
}  // namespace rutas

}  // namespace kit

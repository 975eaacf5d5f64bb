// The toolkit on Linux: GTK 3 windows with WebKitGTK 4.1 web views, on X11.
// Everything GTK is touched on the loop's thread only; the public operations
// hand their work over and wait when they are called from anywhere else.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/canal/protocolo.hpp"
#include "kit/comun/aplicacion.hpp"
#include "kit/contexto.hpp"
#include "kit/kit.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitUserScript WebKitUserScript;
typedef struct _WebKitUserContentFilter WebKitUserContentFilter;
typedef struct _WebKitUserContentFilterStore WebKitUserContentFilterStore;
typedef struct _JSCValue JSCValue;

namespace kit::gtk {

class AplicacionGtk;

// Folders, from the XDG variables read at each call (no caching, so a test
// may change them): $XDG_DATA_HOME (default ~/.local/share) and
// $XDG_STATE_HOME (default ~/.local/state), joined with the identifier.
std::optional<std::filesystem::path> carpeta_personal_del_usuario();
Resultado<std::filesystem::path> carpeta_xdg(const char* variable, const char* por_defecto,
                                             const std::string& identificador);
Resultado<std::filesystem::path> carpeta_de_descargas_del_usuario();

class VentanaGtk : public Ventana {
 public:
  VentanaGtk(std::weak_ptr<AplicacionGtk> app, std::string etiqueta);
  ~VentanaGtk() override;

  std::string etiqueta() const override { return etiqueta_; }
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

  // --- on the loop only
  // Builds the GtkWindow and its web view; the window is shown when asked.
  Resultado<void> construir(const AjustesDeVentana& ajustes, WebKitWebContext* contexto,
                            WebKitUserContentManager* contenido);
  GtkWidget* ventana_gtk() const { return ventana_; }
  WebKitWebView* vista() const { return vista_; }
  // The X11 window id, 0 while the window is not realized.
  unsigned long xid() const;
  // Called when GTK destroys the window, and when X reports a new size.
  void al_destruirse();
  void al_cambiar_de_tamano();
  // Called once mapped: a window built centred is centred with its frame.
  void al_mapearse();
  // Called when the web view commits a new page.
  void al_cambiar_de_pagina();

 private:
  template <class F>
  auto en_el_bucle(F f) -> decltype(f());
  int escala_actual() const;

  std::weak_ptr<AplicacionGtk> app_;
  std::string etiqueta_;
  GtkWidget* ventana_ = nullptr;
  WebKitWebView* vista_ = nullptr;
  std::optional<TamanoLogico> minimo_;
  std::optional<std::pair<int, int>> pedido_;  // a size asked for, not yet confirmed
  bool cierre_pedido_ = false;
  bool enfocar_al_mostrar_ = true;
  bool centrar_con_marco_ = false;  // built centred, not moved since
};

// Blocks the calling thread, so it is called off the loop (the blocking
// pool). Operations run one at a time. A Secret Service call left unanswered
// for `limite` gives the operation up as "no access"; the wait for a
// prompt's answer (the desktop asking the user) is never cut.
class LlaveroSecret : public Llavero {
 public:
  explicit LlaveroSecret(std::chrono::milliseconds limite = std::chrono::seconds(10))
      : limite_(limite) {}
  std::expected<void, FalloDeLlavero> fijar(const std::string& servicio, const std::string& cuenta,
                                            const std::string& texto) override;
  std::expected<std::string, FalloDeLlavero> leer(const std::string& servicio,
                                                  const std::string& cuenta) override;
  std::expected<void, FalloDeLlavero> borrar(const std::string& servicio,
                                             const std::string& cuenta) override;

 private:
  std::chrono::milliseconds limite_;
};

// Builds the X11 global-shortcut service of an application (atajos_x11.cpp).
std::unique_ptr<ServicioDeAtajos> servicio_de_atajos_x11(AplicacionGtk& app);
// The service the application uses (atajos_portal.cpp): on a Wayland session
// the desktop portal's global shortcuts, when the desktop offers them; the
// X11 grabs otherwise.
std::unique_ptr<ServicioDeAtajos> servicio_de_atajos(AplicacionGtk& app);
// How long a portal request may wait for the desktop's answer (60 s); for
// tests, which cannot wait that long for a desktop that never answers.
void fijar_limite_de_respuesta_del_portal(std::chrono::seconds limite);

class AplicacionGtk : public AplicacionComun {
 public:
  // The application object alone; the platform starts when it is built
  // (iniciar_plataforma).
  static std::shared_ptr<AplicacionGtk> nueva();
  ~AplicacionGtk() override;

  const Identidad& identidad() const override { return contexto()->identidad; }
  Resultado<std::vector<Monitor>> monitores() override;
  Resultado<std::optional<Monitor>> monitor_principal() override;
  Resultado<void> emitir(const std::string& evento, const std::string& carga_json) override;
  Resultado<std::filesystem::path> carpeta_de_datos() override;
  Resultado<std::filesystem::path> carpeta_de_registros() override;
  std::optional<std::filesystem::path> carpeta_personal() override;
  Resultado<std::filesystem::path> carpeta_de_descargas() override;
  Llavero& llavero() override { return llavero_; }
  ServicioDeAtajos& atajos_globales() override { return *atajos_; }
  Ejecutor& ejecutor() override { return *ejecutor_; }
  void en_el_bucle(std::function<void()> trabajo) override;
  void en_el_bucle_tras(std::chrono::milliseconds espera, std::function<void()> trabajo) override;
  bool en_hilo_del_bucle() const override;
  void salir(int estado) override;
  Resultado<void> reiniciar() override;

  // Whether the loop has ended (work handed over then never runs).
  bool bucle_terminado() const { return terminado_.load(); }
  // Called by a window when GTK has destroyed it: frees its label; the last
  // one gone ends the program.
  void olvidar_ventana(const std::string& etiqueta, const VentanaGtk* ventana);
  // The schemes' handlers, on the loop.
  void atender_llamada(WebKitURISchemeRequest* peticion);
  void seguir_llamada(WebKitURISchemeRequest* peticion, canal::PeticionDeCanal p,
                      std::chrono::steady_clock::time_point llegada);
  void servir_recurso_propio(WebKitURISchemeRequest* peticion);
  // The relay's script messages (small calls), on the loop.
  void atender_mensaje(WebKitUserContentManager* contenido, JSCValue* valor,
                       WebKitScriptMessageReply* respuesta);
  // A new content manager for the window `etiqueta`: the content rules, the
  // page scripts, the relay and its handler where its pages may call (the
  // caller owns the reference).
  WebKitUserContentManager* contenido_para(const std::string& etiqueta);
  // For tests: how many requests of the channel's scheme, and of the
  // program's own, reached the program.
  uint64_t peticiones_del_canal() const { return peticiones_del_canal_.load(); }
  uint64_t peticiones_propias() const { return peticiones_propias_.load(); }
  void contar_peticion_del_canal() { peticiones_del_canal_.fetch_add(1); }
  void contar_peticion_propia() { peticiones_propias_.fetch_add(1); }
  // For tests that post to the channel by hand as the relay would: the
  // channel's address this launch (with its path segment).
  std::string url_del_canal() const { return std::string(canal::URL_DEL_CANAL) + segmento_ + "/"; }
  // For benchmarks: called on the loop for each answered call with the time
  // from its request's arrival to its answer being handed to WebKit. Set it
  // before pages call; nothing is timed without it.
  using MedidaDeLlamada = std::function<void(std::chrono::steady_clock::duration)>;
  void al_medir_llamadas(MedidaDeLlamada f) { medida_ = std::move(f); }

 protected:
  // GTK's steps of the shared front.
  Resultado<std::shared_ptr<Ventana>> construir_ventana(const AjustesDeVentana& ajustes) override;
  std::shared_ptr<ExtensionDelToolkit> extension() override;
  // GTK on X11, the shortcut service, the web contexts and the page script.
  Resultado<void> iniciar_plataforma() override;
  // Runs the loop until salir(); then restarts the program when asked.
  int correr_bucle() override;

 private:
  AplicacionGtk();
  Resultado<void> preparar_web();

  std::thread::id hilo_del_bucle_;
  // Never destroyed: tasks still running when the program quits (an effect
  // call, a command waiting for a loop that has ended) end with the
  // process; joining them could wait for ever.
  Ejecutor* ejecutor_;
  LlaveroSecret llavero_;
  std::unique_ptr<ServicioDeAtajos> atajos_;

  WebKitWebContext* contexto_web_ = nullptr;
  WebKitWebContext* contexto_efimero_ = nullptr;
  Resultado<WebKitUserContentFilter*> filtro_para(const std::string& reglas);
  std::string guion_con_relevo_;    // the page script where pages may call
  std::string guion_sin_llamadas_;  // where they may not
  std::string saludo_;              // how the page script knows the relay
  // The channel's path segment: only the relay and the content rules know it.
  std::string segmento_;
  WebKitUserContentFilterStore* almacen_de_reglas_ = nullptr;
  std::map<std::string, WebKitUserContentFilter*> filtros_;  // by their rules' text
  std::atomic<uint64_t> peticiones_del_canal_{0};
  std::atomic<uint64_t> peticiones_propias_{0};
  MedidaDeLlamada medida_;

  int estado_de_salida_ = 0;
  bool reiniciar_al_salir_ = false;
  std::atomic<bool> corriendo_{false};
  std::atomic<bool> terminado_{false};
};

// Monitors, read on the loop: the X server's RandR 1.5 list (GDK's when
// there is none), positions and sizes in physical pixels.
std::vector<Monitor> monitores_en_el_bucle();
std::optional<Monitor> monitor_principal_en_el_bucle();
std::optional<Monitor> monitor_de_rectangulo(int x, int y, int ancho, int alto);

// Physical pixels of a logical length at a scale, rounded half away from zero.
int32_t a_fisico(double logico, double escala);

}  // namespace kit::gtk

// A window: a GtkWindow holding one WebKitWebView. Its label names both.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "kit/base/formato.hpp"
#include "kit/canal/canal.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/gtk/objetos.hpp"

namespace kit::gtk {

namespace {

void al_destruir(GtkWidget*, gpointer datos) { static_cast<VentanaGtk*>(datos)->al_destruirse(); }

void al_cambiar_carga(WebKitWebView*, WebKitLoadEvent evento, gpointer datos) {
  if (evento == WEBKIT_LOAD_COMMITTED) static_cast<VentanaGtk*>(datos)->al_cambiar_de_pagina();
}

guint32 hora_del_servidor(GtkWidget* w) {
  GdkWindow* g = gtk_widget_get_window(w);
  return g && GDK_IS_X11_WINDOW(g) ? gdk_x11_get_server_time(g) : GDK_CURRENT_TIME;
}

// The context's drawn icon, which the taskbar and the window switcher show
// (_NET_WM_ICON).
void poner_icono(GtkWindow* w, const Icono& icono) {
  if (icono.ancho == 0 || icono.alto == 0 ||
      icono.rgba.size() != size_t{icono.ancho} * icono.alto * 4)
    return;
  GBytes* bytes = g_bytes_new(icono.rgba.data(), icono.rgba.size());
  GdkPixbuf* p =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icono.ancho),
                                static_cast<int>(icono.alto), static_cast<int>(icono.ancho * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(w, p);
  g_object_unref(p);
}

// A window that was shown without taking focus may take it later, when the
// user clicks it or a command focuses it.
gboolean al_mapear_sin_foco(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_window_set_accept_focus(GTK_WINDOW(w), TRUE);
  return FALSE;
}

// Focus requests in the order they were made, on the loop: the latest wins.
uint64_t ultimo_pedido_de_foco = 0;

// A window that takes the focus when shown asks for it once mapped: with no
// window manager (or one that leaves it to the client) nobody else gives it.
// Unless another window was asked to take it meanwhile: its map can be
// handled after that request, and would take the focus back.
gboolean al_mapear_con_foco(GtkWidget* w, GdkEvent*, gpointer datos) {
  if (reinterpret_cast<uintptr_t>(datos) == ultimo_pedido_de_foco)
    gtk_window_present_with_time(GTK_WINDOW(w), hora_del_servidor(w));
  g_signal_handlers_disconnect_by_func(w, reinterpret_cast<gpointer>(al_mapear_con_foco), datos);
  return FALSE;
}

// Ctrl with +, - or 0 zooms the page, as in a browser.
gboolean al_pulsar_zoom(GtkWidget* w, GdkEventKey* e, gpointer) {
  if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
  auto* vista = WEBKIT_WEB_VIEW(w);
  double nivel = webkit_web_view_get_zoom_level(vista);
  switch (e->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      webkit_web_view_set_zoom_level(vista, std::min(5.0, nivel * 1.1));
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      webkit_web_view_set_zoom_level(vista, std::max(0.25, nivel / 1.1));
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: webkit_web_view_set_zoom_level(vista, 1.0); return TRUE;
    default: return FALSE;
  }
}

// Any disposition but "inline" is an attachment (RFC 6266 treats an unknown
// type so), read from the raw header so that a value that does not parse
// counts too.
bool es_adjunto(WebKitURIResponse* respuesta) {
  SoupMessageHeaders* h = respuesta ? webkit_uri_response_get_http_headers(respuesta) : nullptr;
  const char* v = h ? soup_message_headers_get_one(h, "Content-Disposition") : nullptr;
  if (!v) return false;
  std::string_view tipo(v);
  tipo = tipo.substr(0, tipo.find(';'));
  while (!tipo.empty() && (tipo.front() == ' ' || tipo.front() == '\t')) tipo.remove_prefix(1);
  while (!tipo.empty() && (tipo.back() == ' ' || tipo.back() == '\t')) tipo.remove_suffix(1);
  if (tipo.empty()) return false;
  return g_ascii_strncasecmp(tipo.data(), "inline", tipo.size()) != 0 || tipo.size() != 6;
}

// No page, in any window or frame, makes the web view save a file: an
// answer it would download (an attachment, a type it cannot show) is
// refused here, and a download that starts anyway is cancelled by the web
// context (web.cpp). Files reach Downloads only through the program.
gboolean al_decidir(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType tipo,
                    gpointer) {
  if (tipo != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(r) &&
      !es_adjunto(webkit_response_policy_decision_get_response(r)))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean al_mapear(GtkWidget*, GdkEvent*, gpointer datos) {
  static_cast<VentanaGtk*>(datos)->al_mapearse();
  return FALSE;
}

gboolean al_configurarse(GtkWidget*, GdkEventConfigure*, gpointer datos) {
  static_cast<VentanaGtk*>(datos)->al_cambiar_de_tamano();
  return FALSE;
}

GdkRGBA rgba_de(const ColorRgba& c) {
  return GdkRGBA{c.rojo / 255.0, c.verde / 255.0, c.azul / 255.0, c.alfa / 255.0};
}

// The window's own background, painted before and under the web view.
void pintar_fondo(GtkWidget* ventana, const ColorRgba& c) {
  std::string css = formatear("window { background-color: rgba({},{},{},{}); }", int(c.rojo),
                              int(c.verde), int(c.azul), c.alfa / 255.0);
  Objeto<GtkCssProvider> p(gtk_css_provider_new());
  gtk_css_provider_load_from_data(p.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(ventana), GTK_STYLE_PROVIDER(p.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

int redondear(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

VentanaGtk::VentanaGtk(std::weak_ptr<AplicacionGtk> app, std::string etiqueta)
    : app_(std::move(app)), etiqueta_(std::move(etiqueta)) {}

// GTK's handlers point at this object: a window still alive (the program
// ending without closing it) must not call into it afterwards.
VentanaGtk::~VentanaGtk() {
  if (ventana_) g_signal_handlers_disconnect_by_data(ventana_, this);
}

// Runs `f` on the loop and waits for it; a window GTK has already destroyed
// answers that it no longer exists.
template <class F>
auto VentanaGtk::en_el_bucle(F f) -> decltype(f()) {
  using R = decltype(f());
  auto app = app_.lock();
  auto falta = [this] {
    return R(std::unexpected(formatear("the window `{}` no longer exists", etiqueta_)));
  };
  if (!app) return falta();
  if (!app->en_hilo_del_bucle() && app->bucle_terminado())
    return R(std::unexpected(std::string("the event loop has ended")));
  return app->en_el_bucle_y_esperar([this, f = std::move(f), falta]() -> R {
    if (!ventana_) return falta();
    return f();
  });
}

Resultado<void> VentanaGtk::construir(const AjustesDeVentana& a, WebKitWebContext* contexto,
                                      WebKitUserContentManager* contenido) {
  if (a.tema == Tema::oscuro || a.tema == Tema::claro) {
    // GTK 3 knows one preference for the whole program.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 a.tema == Tema::oscuro ? TRUE : FALSE, nullptr);
  }
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w);
  gtk_window_set_title(gw, a.titulo.c_str());
  if (auto app = app_.lock()) poner_icono(gw, app->contexto()->icono);
  gtk_window_set_decorated(gw, a.decoraciones);
  gtk_window_set_resizable(gw, a.redimensionable);
  gtk_window_set_keep_above(gw, a.siempre_encima);
  gtk_window_set_keep_below(gw, a.siempre_al_fondo);
  if (!a.enfocada) {
    gtk_window_set_focus_on_map(gw, FALSE);
    gtk_window_set_accept_focus(gw, FALSE);
    g_signal_connect(w, "map-event", G_CALLBACK(al_mapear_sin_foco), nullptr);
  } else {
    g_signal_connect(w, "map-event", G_CALLBACK(al_mapear_con_foco),
                     reinterpret_cast<gpointer>(static_cast<uintptr_t>(++ultimo_pedido_de_foco)));
  }
  g_signal_connect(w, "configure-event", G_CALLBACK(al_configurarse), this);
  enfocar_al_mostrar_ = a.enfocada;
  if (a.color_de_fondo) pintar_fondo(w, *a.color_de_fondo);

  // The screen's scale: a window not yet shown has no monitor of its own.
  int escala =
      gdk_monitor_get_scale_factor(gdk_display_get_primary_monitor(gdk_display_get_default())
                                       ? gdk_display_get_primary_monitor(gdk_display_get_default())
                                       : gdk_display_get_monitor(gdk_display_get_default(), 0));
  if (escala < 1) escala = 1;
  int ancho, alto;
  if (auto* l = std::get_if<TamanoLogico>(&a.tamano)) {
    ancho = redondear(l->ancho);
    alto = redondear(l->alto);
  } else {
    auto f = std::get<TamanoFisico>(a.tamano);
    ancho = redondear(f.ancho / double(escala));
    alto = redondear(f.alto / double(escala));
  }
  gtk_window_set_default_size(gw, std::max(1, ancho), std::max(1, alto));
  if (a.posicion) {
    gtk_window_move(gw, redondear(a.posicion->x / double(escala)),
                    redondear(a.posicion->y / double(escala)));
  } else if (a.centrada) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    centrar_con_marco_ = true;
    g_signal_connect(w, "map-event", G_CALLBACK(al_mapear), this);
  }
  if (a.tamano_maximo) {
    GdkGeometry g{};
    g.max_width = std::max(1, redondear(a.tamano_maximo->ancho));
    g.max_height = std::max(1, redondear(a.tamano_maximo->alto));
    gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MAX_SIZE);
  }
  // GTK 3 offers no switch for maximizable or minimizable alone: maximizing
  // follows resizable, and minimizing is the window manager's.
  gtk_window_set_deletable(gw, a.cerrable);
  if (a.fuera_de_la_barra_de_tareas) {
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
  }
  if (a.maximizada) gtk_window_maximize(gw);
  if (a.pantalla_completa) gtk_window_fullscreen(gw);
  if (a.transparente) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w)))
      gtk_widget_set_visual(w, v);
    gtk_widget_set_app_paintable(w, TRUE);
  }

  WebKitSettings* ajustes = webkit_settings_new();
  if (a.agente_de_usuario) webkit_settings_set_user_agent(ajustes, a.agente_de_usuario->c_str());
  GtkWidget* vista =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto, "user-content-manager",
                              contenido, "settings", ajustes, nullptr));
  g_object_unref(ajustes);
  if (a.color_de_fondo || a.transparente) {
    GdkRGBA c = a.color_de_fondo ? rgba_de(*a.color_de_fondo) : GdkRGBA{0, 0, 0, 0};
    if (a.transparente && !a.color_de_fondo) c.alpha = 0;
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(vista), &c);
  }
  g_signal_connect(vista, "decide-policy", G_CALLBACK(al_decidir), nullptr);
  if (a.atajos_de_zoom)
    g_signal_connect(vista, "key-press-event", G_CALLBACK(al_pulsar_zoom), nullptr);
  if (!a.arrastrar_y_soltar) gtk_drag_dest_unset(vista);
  gtk_container_add(GTK_CONTAINER(w), vista);
  ventana_ = w;
  vista_ = WEBKIT_WEB_VIEW(vista);
  g_object_set_data_full(G_OBJECT(vista), "kit-etiqueta", g_strdup(etiqueta_.c_str()), g_free);
  g_signal_connect(w, "destroy", G_CALLBACK(al_destruir), this);
  g_signal_connect(vista, "load-changed", G_CALLBACK(al_cambiar_carga), this);
  if (a.tamano_minimo) {
    minimo_ = a.tamano_minimo;
    gtk_widget_set_size_request(vista, std::max(1, redondear(a.tamano_minimo->ancho)),
                                std::max(1, redondear(a.tamano_minimo->alto)));
  }
  if (!a.url.empty()) webkit_web_view_load_uri(vista_, a.url.c_str());
  gtk_widget_show(vista);
  if (a.visible) gtk_widget_show(w);
  return {};
}

void VentanaGtk::al_cambiar_de_tamano() { pedido_.reset(); }

// GTK centres the window's inner size, not knowing the frame a window
// manager adds until the window is mapped: the title bar would push the
// window down by its height. Once the frame is known, the whole window is
// centred in the work area GTK centred it in.
void VentanaGtk::al_mapearse() {
  if (!centrar_con_marco_ || !ventana_) return;
  centrar_con_marco_ = false;
  GdkWindow* g = gtk_widget_get_window(ventana_);
  if (!g) return;
  GdkRectangle marco{};
  gdk_window_get_frame_extents(g, &marco);
  int ancho = gdk_window_get_width(g), alto = gdk_window_get_height(g);
  int extra_x = marco.width - ancho, extra_y = marco.height - alto;
  if (extra_x <= 0 && extra_y <= 0) return;  // no frame: already centred
  GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(ventana_), g);
  if (!m) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(m, &area);
  int x = std::max(area.x, area.x + (area.width - marco.width) / 2);
  int y = std::max(area.y, area.y + (area.height - marco.height) / 2);
  if (x == marco.x && y == marco.y) return;
  gtk_window_set_position(GTK_WINDOW(ventana_), GTK_WIN_POS_NONE);
  gtk_window_move(GTK_WINDOW(ventana_), x, y);
}

// The page that sent unfinished calls in pieces is gone.
void VentanaGtk::al_cambiar_de_pagina() {
  auto app = app_.lock();
  if (app) app->canal().olvidar_trozos(etiqueta_);
}

void VentanaGtk::al_destruirse() {
  ventana_ = nullptr;
  vista_ = nullptr;
  if (auto app = app_.lock()) app->olvidar_ventana(etiqueta_, this);
}

unsigned long VentanaGtk::xid() const {
  if (!ventana_) return 0;
  GdkWindow* g = gtk_widget_get_window(ventana_);
  if (!g || !GDK_IS_X11_WINDOW(g)) return 0;
  return gdk_x11_window_get_xid(g);
}

int VentanaGtk::escala_actual() const {
  int e = gtk_widget_get_scale_factor(ventana_);
  return e < 1 ? 1 : e;
}

Resultado<TamanoFisico> VentanaGtk::tamano_interior() {
  return en_el_bucle([this]() -> Resultado<TamanoFisico> {
    int ancho = 0, alto = 0;
    gtk_window_get_size(GTK_WINDOW(ventana_), &ancho, &alto);
    int e = escala_actual();
    return TamanoFisico{static_cast<uint32_t>(std::max(0, ancho * e)),
                        static_cast<uint32_t>(std::max(0, alto * e))};
  });
}

Resultado<double> VentanaGtk::factor_de_escala() {
  return en_el_bucle([this]() -> Resultado<double> { return double(escala_actual()); });
}

Resultado<void> VentanaGtk::fijar_tamano(Tamano tamano) {
  return en_el_bucle([this, tamano]() -> Resultado<void> {
    int ancho, alto;
    if (auto* l = std::get_if<TamanoLogico>(&tamano)) {
      ancho = redondear(l->ancho);
      alto = redondear(l->alto);
    } else {
      auto f = std::get<TamanoFisico>(tamano);
      double e = escala_actual();
      ancho = redondear(f.ancho / e);
      alto = redondear(f.alto / e);
    }
    if (ancho < 1 || alto < 1)
      return std::unexpected(formatear("invalid window size {}x{}", ancho, alto));
    GtkWindow* w = GTK_WINDOW(ventana_);
    // A window that may not be resized keeps the size it asks for; GTK 3
    // sizes such a window from its default size.
    gtk_window_set_default_size(w, ancho, alto);
    gtk_window_resize(w, ancho, alto);
    pedido_ = {ancho, alto};
    return {};
  });
}

Resultado<void> VentanaGtk::fijar_tamano_minimo(std::optional<TamanoLogico> tamano) {
  return en_el_bucle([this, tamano]() -> Resultado<void> {
    minimo_ = tamano;
    int ancho = tamano ? std::max(1, redondear(tamano->ancho)) : -1;
    int alto = tamano ? std::max(1, redondear(tamano->alto)) : -1;
    gtk_widget_set_size_request(GTK_WIDGET(vista_), ancho, alto);
    return {};
  });
}

Resultado<void> VentanaGtk::fijar_redimensionable(bool si) {
  return en_el_bucle([this, si]() -> Resultado<void> {
    GtkWindow* w = GTK_WINDOW(ventana_);
    if (!si) {
      // Lock the size the window has now (or was just asked to take, while
      // the X server has not confirmed it), not the one it was built with.
      int ancho = 0, alto = 0;
      gtk_window_get_size(w, &ancho, &alto);
      if (pedido_) std::tie(ancho, alto) = *pedido_;
      if (ancho > 0 && alto > 0) gtk_window_set_default_size(w, ancho, alto);
    }
    gtk_window_set_resizable(w, si);
    return {};
  });
}

Resultado<void> VentanaGtk::mover(PosicionFisica p) {
  return en_el_bucle([this, p]() -> Resultado<void> {
    double e = escala_actual();
    GtkWindow* w = GTK_WINDOW(ventana_);
    // A move overrides the centring asked for when the window was built.
    gtk_window_set_position(w, GTK_WIN_POS_NONE);
    centrar_con_marco_ = false;
    gtk_window_move(w, redondear(p.x / e), redondear(p.y / e));
    return {};
  });
}

Resultado<PosicionFisica> VentanaGtk::posicion() {
  return en_el_bucle([this]() -> Resultado<PosicionFisica> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(ventana_), &x, &y);
    int e = escala_actual();
    return PosicionFisica{x * e, y * e};
  });
}

Resultado<void> VentanaGtk::fijar_siempre_encima(bool si) {
  return en_el_bucle([this, si]() -> Resultado<void> {
    gtk_window_set_keep_above(GTK_WINDOW(ventana_), si);
    return {};
  });
}

Resultado<void> VentanaGtk::fijar_siempre_al_fondo(bool si) {
  return en_el_bucle([this, si]() -> Resultado<void> {
    gtk_window_set_keep_below(GTK_WINDOW(ventana_), si);
    return {};
  });
}

Resultado<void> VentanaGtk::fijar_titulo(const std::string& titulo) {
  return en_el_bucle([this, titulo]() -> Resultado<void> {
    gtk_window_set_title(GTK_WINDOW(ventana_), titulo.c_str());
    return {};
  });
}

Resultado<std::string> VentanaGtk::titulo() {
  return en_el_bucle([this]() -> Resultado<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(ventana_));
    return std::string(t ? t : "");
  });
}

Resultado<void> VentanaGtk::mostrar() {
  return en_el_bucle([this]() -> Resultado<void> {
    if (!gtk_widget_get_visible(ventana_)) {
      gtk_widget_show(ventana_);
    } else if (GdkWindow* g = gtk_widget_get_window(ventana_)) {
      // Unmapped behind GTK's back (by another client): map it again.
      if (!gdk_window_is_visible(g)) gdk_window_show(g);
    }
    return {};
  });
}

Resultado<void> VentanaGtk::ocultar() {
  return en_el_bucle([this]() -> Resultado<void> {
    gtk_widget_hide(ventana_);
    return {};
  });
}

Resultado<void> VentanaGtk::desminimizar() {
  return en_el_bucle([this]() -> Resultado<void> {
    gtk_window_deiconify(GTK_WINDOW(ventana_));
    return {};
  });
}

Resultado<void> VentanaGtk::enfocar() {
  return en_el_bucle([this]() -> Resultado<void> {
    GtkWindow* w = GTK_WINDOW(ventana_);
    ++ultimo_pedido_de_foco;
    gtk_window_set_accept_focus(w, TRUE);
    gtk_window_present_with_time(w, hora_del_servidor(ventana_));
    return {};
  });
}

// The close is handled by the loop later, as a user's close would be; the
// label stays held until then.
Resultado<void> VentanaGtk::cerrar() {
  auto app = app_.lock();
  if (!app) return std::unexpected(formatear("the window `{}` no longer exists", etiqueta_));
  auto yo = std::static_pointer_cast<VentanaGtk>(app->ventana(etiqueta_));
  if (yo.get() != this)
    return std::unexpected(formatear("the window `{}` no longer exists", etiqueta_));
  app->en_el_bucle([yo] {
    if (yo->ventana_) gtk_widget_destroy(yo->ventana_);
  });
  return {};
}

Resultado<void> VentanaGtk::navegar(const std::string& url) {
  return en_el_bucle([this, url]() -> Resultado<void> {
    webkit_web_view_load_uri(vista_, url.c_str());
    return {};
  });
}

Resultado<std::string> VentanaGtk::url_actual() {
  return en_el_bucle([this]() -> Resultado<std::string> {
    const char* u = webkit_web_view_get_uri(vista_);
    if (!u) return std::unexpected(std::string("the web view has no address yet"));
    return std::string(u);
  });
}

Resultado<std::optional<Monitor>> VentanaGtk::monitor_actual() {
  return en_el_bucle([this]() -> Resultado<std::optional<Monitor>> {
    GdkWindow* g = gtk_widget_get_window(ventana_);
    if (!g) return std::optional<Monitor>{};
    GdkRectangle marco{};
    gdk_window_get_frame_extents(g, &marco);
    int e = escala_actual();
    return monitor_de_rectangulo(marco.x * e, marco.y * e, marco.width * e, marco.height * e);
  });
}

}  // namespace kit::gtk

/*
 * Supplies the GTK toolkit's extension: window and pointer operations that the shared front
 * reaches through ExtensionDelToolkit. Each operation first checks that the window is a
 * VentanaGtk, then hands a lambda to the loop with en_el_bucle_y_esperar and waits for its result,
 * because GTK is touched on the loop's thread only. Inside the lambda a null widget or view is
 * reported as the window being gone. GDK reports positions and sizes in logical units, which are
 * multiplied by the integer scale factor to give physical pixels.
 */
#include "kit/gtk/instalaciones_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "kit/base/formato.hpp"
#include "kit/canal/guion_de_pagina.hpp"
#include "kit/gtk/gtk.hpp"

namespace kit::gtk {

namespace {

// A window of another toolkit fails here instead of being treated as a GTK one.
Resultado<VentanaGtk*> de_gtk(Ventana& v) {
  auto* g = dynamic_cast<VentanaGtk*>(&v);
  if (!g) return std::unexpected(std::string("not a window of the GTK toolkit"));
  return g;
}

Resultado<void> sin_ventana() { return std::unexpected(std::string("the window is gone")); }

class ExtensionGtk : public ExtensionDelToolkit {
 public:
  Resultado<EstadoDeVentana> estado(Aplicacion& app, Ventana& ventana) override {
    auto v = de_gtk(ventana);
    if (!v) return pasar_error(v);
    // The widget is read on the loop rather than before handing over, so the check sees the window
    // as it is when the work runs.
    return app.en_el_bucle_y_esperar([w = *v]() -> Resultado<EstadoDeVentana> {
      GtkWidget* widget = w->ventana_gtk();
      if (!widget) return std::unexpected(sin_ventana().error());
      GtkWindow* gw = GTK_WINDOW(widget);
      GdkWindow* g = gtk_widget_get_window(widget);
      // Without a GdkWindow there are no state flags, so the window reads as not minimized, not
      // fullscreen and not kept above.
      GdkWindowState s = g ? gdk_window_get_state(g) : GdkWindowState(0);
      int escala = gtk_widget_get_scale_factor(widget);
      EstadoDeVentana e;
      e.maximizada = gtk_window_is_maximized(gw);
      e.minimizada = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
      e.visible = gtk_widget_get_visible(widget);
      e.enfocada = gtk_window_is_active(gw);
      e.pantalla_completa = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      e.decorada = gtk_window_get_decorated(gw);
      e.redimensionable = gtk_window_get_resizable(gw);
      // GTK ties maximizing to resizing and has no switch for minimizing.
      e.maximizable = e.redimensionable;
      e.minimizable = true;
      e.cerrable = gtk_window_get_deletable(gw);
      e.siempre_encima = (s & GDK_WINDOW_STATE_ABOVE) != 0;
      e.habilitada = gtk_widget_get_sensitive(widget);
      gboolean oscuro = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &oscuro,
                   nullptr);
      e.tema = oscuro ? Tema::oscuro : Tema::claro;
      if (g) {
        int x = 0, y = 0;
        gdk_window_get_origin(g, &x, &y);
        // Example: an origin of (100, 50) at scale 2 gives an inner position of (200, 100).
        e.posicion_interior = {x * escala, y * escala};
        GdkRectangle marco{};
        gdk_window_get_frame_extents(g, &marco);
        e.posicion_exterior = {marco.x * escala, marco.y * escala};
        // The frame extents include the window manager's decoration; max(0, …) keeps a negative
        // product from wrapping when it is cast to uint32_t.
        e.tamano_exterior = {static_cast<uint32_t>(std::max(0, marco.width * escala)),
                             static_cast<uint32_t>(std::max(0, marco.height * escala))};
      } else {
        // With no GdkWindow there is no frame to measure, so the outer position equals the inner
        // one and the size is the window's own.
        int x = 0, y = 0, an = 0, al = 0;
        gtk_window_get_position(gw, &x, &y);
        gtk_window_get_size(gw, &an, &al);
        e.posicion_interior = e.posicion_exterior = {x * escala, y * escala};
        e.tamano_exterior = {static_cast<uint32_t>(std::max(0, an * escala)),
                             static_cast<uint32_t>(std::max(0, al * escala))};
      }
      return e;
    });
  }

  Resultado<void> alternar_maximizado(Aplicacion& app, Ventana& ventana) override {
    auto v = de_gtk(ventana);
    if (!v) return pasar_error(v);
    return app.en_el_bucle_y_esperar([w = *v]() -> Resultado<void> {
      GtkWidget* widget = w->ventana_gtk();
      if (!widget) return sin_ventana();
      GtkWindow* gw = GTK_WINDOW(widget);
      // The current state chooses the action, so two calls in a row return the window to where it
      // started.
      if (gtk_window_is_maximized(gw))
        gtk_window_unmaximize(gw);
      else
        gtk_window_maximize(gw);
      return {};
    });
  }

  Resultado<void> iniciar_arrastre(Aplicacion& app, Ventana& ventana) override {
    auto v = de_gtk(ventana);
    if (!v) return pasar_error(v);
    return app.en_el_bucle_y_esperar([w = *v]() -> Resultado<void> {
      GtkWidget* widget = w->ventana_gtk();
      if (!widget || !gtk_widget_get_window(widget)) return sin_ventana();
      GdkDisplay* d = gtk_widget_get_display(widget);
      GdkDevice* puntero = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
      if (!puntero) return std::unexpected(std::string("there is no pointer to drag with"));
      int x = 0, y = 0;
      gdk_device_get_position(puntero, nullptr, &x, &y);
      // The window manager takes the move over from the press in progress.
      gtk_window_begin_move_drag(GTK_WINDOW(widget), 1, x, y, gtk_get_current_event_time());
      return {};
    });
  }

  Resultado<void> alternar_herramientas(Aplicacion& app, Ventana& ventana) override {
    auto v = de_gtk(ventana);
    if (!v) return pasar_error(v);
    return app.en_el_bucle_y_esperar([w = *v]() -> Resultado<void> {
      WebKitWebView* vista = w->vista();
      if (!vista) return sin_ventana();
      WebKitSettings* ajustes = webkit_web_view_get_settings(vista);
      // The inspector is only usable when developer extras are on in the view's settings.
      if (!webkit_settings_get_enable_developer_extras(ajustes))
        return std::unexpected(std::string("the developer tools are not enabled in this build"));
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(vista);
      // The inspector has a web view of its own only while it is loaded, so its presence chooses
      // between closing and showing.
      if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      return {};
    });
  }

  Resultado<PosicionFisica> posicion_del_cursor(Aplicacion& app) override {
    return app.en_el_bucle_y_esperar([]() -> Resultado<PosicionFisica> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return std::unexpected(std::string("there is no display"));
      GdkDevice* puntero = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
      if (!puntero) return std::unexpected(std::string("there is no pointer"));
      int x = 0, y = 0;
      gdk_device_get_position(puntero, nullptr, &x, &y);
      // The scale comes from the monitor under the pointer, and is 1 when no monitor is found at
      // that point; for example, (300, 200) on a scale-2 monitor gives (600, 400).
      GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
      int escala = m ? gdk_monitor_get_scale_factor(m) : 1;
      return PosicionFisica{x * escala, y * escala};
    });
  }

  Resultado<void> emitir_a(Aplicacion& app, const std::string& etiqueta, const std::string& evento,
                           const std::string& carga_json) override {
    // guion_de_entrega turns the event and its payload into a script; an empty result means the
    // payload is not valid JSON, and nothing is sent.
    auto guion = guion_de_entrega(evento, carga_json);
    if (!guion)
      return std::unexpected(formatear("the payload of event {} is not valid JSON", evento));
    // A target with no window gets nothing, as an event nobody listens to.
    auto ventana = app.ventana(etiqueta);
    if (!ventana) return {};
    auto v = de_gtk(*ventana);
    if (!v) return pasar_error(v);
    // The script sits in a shared_ptr, so the lambda copies only a pointer to it rather than the
    // text.
    auto texto = std::make_shared<std::string>(std::move(*guion));
    return app.en_el_bucle_y_esperar([w = *v, texto, ventana]() -> Resultado<void> {
      // No callback is passed, so the script runs without its outcome being awaited; a view that
      // is gone skips it silently.
      if (WebKitWebView* vista = w->vista())
        webkit_web_view_evaluate_javascript(vista, texto->c_str(),
                                            static_cast<gssize>(texto->size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      return {};
    });
  }

  std::string version_de_la_plataforma() override {
    // The versions are those the GTK and WebKitGTK libraries report at run time.
    return formatear("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(),
                     gtk_get_minor_version(), gtk_get_micro_version(), webkit_get_major_version(),
                     webkit_get_minor_version(), webkit_get_micro_version());
  }
};

}  // namespace

std::shared_ptr<ExtensionDelToolkit> extension_gtk() { return std::make_shared<ExtensionGtk>(); }

}  // namespace kit::gtk

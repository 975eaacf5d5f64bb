// Global shortcuts on a Wayland session, through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus). The windows
// stay on XWayland, so placing them keeps working, but XWayland hands a grab
// its keys only while one of our windows has the focus: without the portal
// the X11 grabs are all there is, and the service says so once.
//
// The portal binds the shortcuts of a session once, all together, and may
// first ask the user: each registration is one session, and the desktop's
// answer says which shortcuts it bound.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "kit/base/formato.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/gtk/teclas.hpp"
#include "kit/nucleo/combinacion.hpp"

namespace kit::gtk {

namespace {

constexpr const char* NOMBRE_DEL_PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* OBJETO_DEL_PORTAL = "/org/freedesktop/portal/desktop";
constexpr const char* INTERFAZ_DE_ATAJOS = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* INTERFAZ_DE_PETICION = "org.freedesktop.portal.Request";
constexpr const char* INTERFAZ_DE_SESION = "org.freedesktop.portal.Session";

// A method call is answered at once; the Response of a request may wait
// for the user, who may be shown the shortcuts to accept. The loop waits
// meanwhile (the apply step answers the page with the outcome), so the wait
// is bounded.
constexpr int LIMITE_DE_LLAMADA_MS = 10000;
constexpr auto LIMITE_DE_RESPUESTA = std::chrono::seconds(60);

std::string texto_de_error(GError* e) {
  if (!e) return "unknown failure";
  g_dbus_error_strip_remote_error(e);
  std::string r = e->message;
  g_error_free(e);
  return r;
}

// The Response signals of the portal's requests, caught on a context of
// their own so that waiting for one runs nothing else of the loop's.
class Respuestas {
 public:
  explicit Respuestas(GDBusConnection* bus) : bus_(bus), contexto_(g_main_context_new()) {
    g_main_context_push_thread_default(contexto_);
    suscripcion_ = g_dbus_connection_signal_subscribe(
        bus_, NOMBRE_DEL_PORTAL, INTERFAZ_DE_PETICION, "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, al_responder, this, al_soltar);
    g_main_context_pop_thread_default(contexto_);
  }
  ~Respuestas() {
    g_dbus_connection_signal_unsubscribe(bus_, suscripcion_);
    // The subscription is let go from this context: wait for it.
    while (!soltada_) g_main_context_iteration(contexto_, TRUE);
    for (auto& [ruta, r] : vistas_) g_variant_unref(r.second);
    g_main_context_unref(contexto_);
  }
  Respuestas(const Respuestas&) = delete;
  Respuestas& operator=(const Respuestas&) = delete;

  struct Respuesta {
    guint32 codigo = 2;
    GVariant* resultados = nullptr;  // a{sv}, owned by Respuestas
  };
  // The Response of the request at `ruta`, or why none came.
  Resultado<Respuesta> esperar(const std::string& ruta) {
    bool vencido = false;
    GSource* reloj = g_timeout_source_new_seconds(
        static_cast<guint>(std::chrono::seconds(LIMITE_DE_RESPUESTA).count()));
    g_source_set_callback(
        reloj,
        [](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &vencido, nullptr);
    g_source_attach(reloj, contexto_);
    while (!vistas_.contains(ruta) && !vencido) g_main_context_iteration(contexto_, TRUE);
    g_source_destroy(reloj);
    g_source_unref(reloj);
    auto it = vistas_.find(ruta);
    if (it == vistas_.end())
      return std::unexpected(
          formatear("no answer within {} s", std::chrono::seconds(LIMITE_DE_RESPUESTA).count()));
    return Respuesta{it->second.first, it->second.second};
  }

 private:
  static void al_responder(GDBusConnection*, const gchar*, const gchar* ruta, const gchar*,
                           const gchar*, GVariant* parametros, gpointer p) {
    if (!g_variant_is_of_type(parametros, G_VARIANT_TYPE("(ua{sv})"))) return;
    auto* yo = static_cast<Respuestas*>(p);
    guint32 codigo = 2;
    GVariant* resultados = nullptr;
    g_variant_get(parametros, "(u@a{sv})", &codigo, &resultados);
    auto [it, nueva] = yo->vistas_.try_emplace(ruta, codigo, resultados);
    if (!nueva) g_variant_unref(resultados);
  }
  static void al_soltar(gpointer p) { static_cast<Respuestas*>(p)->soltada_ = true; }

  GDBusConnection* bus_;
  GMainContext* contexto_;
  guint suscripcion_ = 0;
  bool soltada_ = false;
  std::map<std::string, std::pair<guint32, GVariant*>> vistas_;
};

GVariant* opciones_con(std::initializer_list<std::pair<const char*, std::string>> textos) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [clave, valor] : textos)
    g_variant_builder_add(&b, "{sv}", clave, g_variant_new_string(valor.c_str()));
  return g_variant_builder_end(&b);
}

struct Registrada {
  Combinacion combinacion;
  std::string sesion;
  std::string id;
};

class ServicioDeAtajosDelPortal : public ServicioDeAtajos {
 public:
  ServicioDeAtajosDelPortal(AplicacionGtk& app, std::unique_ptr<ServicioDeAtajos> x11)
      : app_(app), x11_(std::move(x11)) {}
  ~ServicioDeAtajosDelPortal() override {
    if (!bus_) return;
    if (activado_) g_dbus_connection_signal_unsubscribe(bus_, activado_);
    if (desactivado_) g_dbus_connection_signal_unsubscribe(bus_, desactivado_);
    g_object_unref(bus_);
  }

  Resultado<void> desregistrar_todo() override {
    return en_el_bucle([this]() -> Resultado<void> {
      elegir();
      if (!portal_) return x11_->desregistrar_todo();
      std::vector<Registrada> soltar;
      {
        std::lock_guard l(m_);
        soltar.swap(registro_);
        activas_.clear();
      }
      std::optional<std::string> fallo;
      for (const auto& sesion : std::exchange(sesiones_, {})) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(
            bus_, NOMBRE_DEL_PORTAL, sesion.c_str(), INTERFAZ_DE_SESION, "Close", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, LIMITE_DE_LLAMADA_MS, nullptr, &e);
        if (r) {
          g_variant_unref(r);
          continue;
        }
        std::string motivo = texto_de_error(e);
        if (fallo) continue;
        for (const auto& s : soltar) {
          if (s.sesion == sesion) {
            fallo = formatear("Failed to unregister hotkey: {}: {}",
                              descripcion_de_depuracion(s.combinacion), motivo);
            break;
          }
        }
      }
      if (fallo) return std::unexpected(*fallo);
      return {};
    });
  }

  Resultado<void> registrar(const Combinacion& c) override {
    return registrar_varias({{c, std::string()}}).at(0);
  }

  std::vector<Resultado<void>> registrar_varias(
      const std::vector<PedidoDeAtajo>& pedidos) override {
    if (app_.en_hilo_del_bucle()) return registrar_en_el_bucle(pedidos);
    if (app_.bucle_terminado())
      return std::vector<Resultado<void>>(
          pedidos.size(), std::unexpected(std::string("receiving on a closed channel")));
    return app_.en_el_bucle_y_esperar([&] { return registrar_en_el_bucle(pedidos); });
  }

  std::vector<Combinacion> registradas() override {
    if (!portal_) return x11_->registradas();
    std::lock_guard l(m_);
    std::vector<Combinacion> r;
    for (const auto& e : registro_) r.push_back(e.combinacion);
    return r;
  }

  void fijar_manejador(ManejadorDePulsaciones manejador) override {
    x11_->fijar_manejador(manejador);
    std::lock_guard l(m_);
    manejador_ = std::move(manejador);
  }

  std::optional<std::string> aviso_de_sesion() override {
    auto r = en_el_bucle([this]() -> Resultado<std::optional<std::string>> {
      elegir();
      return std::exchange(aviso_, std::nullopt);
    });
    return r ? *r : std::nullopt;
  }

 private:
  template <class F>
  auto en_el_bucle(F f) -> decltype(f()) {
    if (app_.en_hilo_del_bucle()) return f();
    if (app_.bucle_terminado())
      return std::unexpected(std::string("receiving on a closed channel"));
    return app_.en_el_bucle_y_esperar(std::move(f));
  }

  // The first time it is needed, on the loop: the portal when the session
  // is Wayland and the desktop offers it, the X11 grabs otherwise.
  void elegir() {
    if (elegido_) return;
    elegido_ = true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return;
    GError* e = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus_) {
      aviso_ = formatear("no session bus to reach the desktop portal: {}", texto_de_error(e));
      return;
    }
    GVariant* version = g_dbus_connection_call_sync(
        bus_, NOMBRE_DEL_PORTAL, OBJETO_DEL_PORTAL, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", INTERFAZ_DE_ATAJOS, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, LIMITE_DE_LLAMADA_MS, nullptr, &e);
    if (!version) {
      aviso_ =
          formatear("the desktop portal offers no {}: {}", INTERFAZ_DE_ATAJOS, texto_de_error(e));
      return;
    }
    g_variant_unref(version);
    portal_ = true;
    // On the loop's own context: presses arrive where the X11 ones do.
    activado_ = g_dbus_connection_signal_subscribe(
        bus_, NOMBRE_DEL_PORTAL, INTERFAZ_DE_ATAJOS, "Activated", OBJETO_DEL_PORTAL, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, al_cambiar, this, nullptr);
    desactivado_ = g_dbus_connection_signal_subscribe(
        bus_, NOMBRE_DEL_PORTAL, INTERFAZ_DE_ATAJOS, "Deactivated", OBJETO_DEL_PORTAL, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, al_cambiar, this, nullptr);
  }

  static void al_cambiar(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* senal, GVariant* parametros, gpointer p) {
    if (!g_variant_is_of_type(parametros, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* sesion = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parametros, "(&o&sta{sv})", &sesion, &id, nullptr, nullptr);
    static_cast<ServicioDeAtajosDelPortal*>(p)->atender(sesion, id,
                                                        g_str_equal(senal, "Activated"));
  }

  void atender(const std::string& sesion, const std::string& id, bool activado) {
    std::lock_guard l(m_);
    const Registrada* cual = nullptr;
    for (const auto& r : registro_)
      if (r.sesion == sesion && r.id == id) cual = &r;
    if (!cual) return;
    Combinacion c = cual->combinacion;
    auto clave = std::make_pair(sesion, id);
    EstadoDePulsacion estado;
    if (activado) {
      // Held down, it counts once, as a grab's repeats do.
      if (!activas_.insert(clave).second) return;
      estado = EstadoDePulsacion::pulsada;
    } else {
      if (!activas_.erase(clave)) return;
      estado = EstadoDePulsacion::soltada;
    }
    if (manejador_) manejador_(app_, c, estado);
  }

  std::vector<Resultado<void>> registrar_en_el_bucle(const std::vector<PedidoDeAtajo>& pedidos) {
    elegir();
    if (!portal_) return x11_->registrar_varias(pedidos);

    std::vector<Resultado<void>> resultados(pedidos.size());
    // One shortcut per distinct combination, named by its text form so that
    // the desktop knows it again at the next apply and keeps what the user
    // chose for it.
    std::vector<std::string> ids(pedidos.size());
    std::map<std::string, const PedidoDeAtajo*> a_vincular;
    for (size_t i = 0; i < pedidos.size(); ++i) {
      const auto& c = pedidos[i].combinacion;
      std::string nombre(nombre_de_codigo(c.tecla));
      switch (clase_de_tecla(c.tecla)) {
        case ClaseDeTecla::no_registrable:
          resultados[i] = std::unexpected(
              formatear("Unable to register hotkey: Unknown scancode for {}", nombre));
          continue;
        case ClaseDeTecla::multimedia_vigilada:
          if (ya_registrada(c) || a_vincular.contains(texto_de_combinacion(c))) {
            resultados[i] = std::unexpected(
                formatear("HotKey already registered: {}", descripcion_de_depuracion(c)));
            continue;
          }
          break;
        case ClaseDeTecla::registrable: break;
      }
      ids[i] = texto_de_combinacion(c);
      a_vincular.try_emplace(ids[i], &pedidos[i]);
    }
    if (a_vincular.empty()) return resultados;

    auto vinculados = vincular(a_vincular);
    for (size_t i = 0; i < pedidos.size(); ++i) {
      if (ids[i].empty()) continue;
      if (!vinculados) {
        resultados[i] = std::unexpected(no_vinculado(pedidos[i].combinacion, vinculados.error()));
      } else if (!vinculados->second.contains(ids[i])) {
        resultados[i] = std::unexpected(no_vinculado(pedidos[i].combinacion, ""));
      }
    }
    if (!vinculados) return resultados;
    std::lock_guard l(m_);
    for (const auto& [id, pedido] : a_vincular) {
      if (!vinculados->second.contains(id)) continue;
      std::erase_if(registro_,
                    [&](const Registrada& r) { return r.combinacion == pedido->combinacion; });
      registro_.push_back({pedido->combinacion, vinculados->first, id});
    }
    return resultados;
  }

  bool ya_registrada(const Combinacion& c) {
    std::lock_guard l(m_);
    for (const auto& r : registro_)
      if (r.combinacion == c) return true;
    return false;
  }

  // The text of a combination the desktop did not bind, with the reason
  // when the whole request failed.
  static std::string no_vinculado(const Combinacion& c, const std::string& porque) {
    std::string t = formatear("Unable to register hotkey: the desktop did not bind {}",
                              texto_de_combinacion(c));
    if (!porque.empty()) t += ": " + porque;
    return t;
  }

  std::string ficha() { return formatear("quillora_{}", ++fichas_); }

  // The request path the portal answers on, from our unique name and the
  // token: ":1.42" and "t" give ".../request/1_42/t".
  std::string ruta_de_peticion(const std::string& ficha) const {
    std::string remitente = g_dbus_connection_get_unique_name(bus_);
    if (!remitente.empty() && remitente[0] == ':') remitente.erase(0, 1);
    for (char& c : remitente)
      if (c == '.') c = '_';
    return formatear("{}/request/{}/{}", OBJETO_DEL_PORTAL, remitente, ficha);
  }

  // A call that answers with a request path, then the Response on it.
  Resultado<Respuestas::Respuesta> pedir(Respuestas& respuestas, const char* metodo,
                                         GVariant* parametros, const std::string& ficha) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, NOMBRE_DEL_PORTAL, OBJETO_DEL_PORTAL, INTERFAZ_DE_ATAJOS, metodo, parametros,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, LIMITE_DE_LLAMADA_MS, nullptr, &e);
    if (!r) return std::unexpected(texto_de_error(e));
    const gchar* ruta = nullptr;
    g_variant_get(r, "(&o)", &ruta);
    // An older portal answers on a path of its own choosing.
    std::string donde = ruta ? ruta : ruta_de_peticion(ficha);
    g_variant_unref(r);
    auto respuesta = respuestas.esperar(donde);
    if (!respuesta) return respuesta;
    if (respuesta->codigo == 1) return std::unexpected(std::string("cancelled by the user"));
    if (respuesta->codigo != 0)
      return std::unexpected(formatear("the portal refused the request ({})", respuesta->codigo));
    return respuesta;
  }

  // A new session with these shortcuts bound: its path and the ids bound.
  Resultado<std::pair<std::string, std::set<std::string>>> vincular(
      const std::map<std::string, const PedidoDeAtajo*>& a_vincular) {
    Respuestas respuestas(bus_);

    std::string ficha_de_sesion = ficha();
    std::string ficha_de_peticion = ficha();
    auto creada =
        pedir(respuestas, "CreateSession",
              g_variant_new("(@a{sv})", opciones_con({{"handle_token", ficha_de_peticion},
                                                      {"session_handle_token", ficha_de_sesion}})),
              ficha_de_peticion);
    if (!creada) return pasar_error(creada);
    std::string sesion;
    if (GVariant* s = g_variant_lookup_value(creada->resultados, "session_handle", nullptr)) {
      if (g_variant_is_of_type(s, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(s, G_VARIANT_TYPE_OBJECT_PATH))
        sesion = g_variant_get_string(s, nullptr);
      g_variant_unref(s);
    }
    if (!g_variant_is_object_path(sesion.c_str()))
      return std::unexpected(std::string("the portal gave no session"));
    sesiones_.push_back(sesion);

    Display* x = nullptr;
    GdkDisplay* gd = gdk_display_get_default();
    if (gd && GDK_IS_X11_DISPLAY(gd)) x = gdk_x11_display_get_xdisplay(gd);
    GVariantBuilder atajos;
    g_variant_builder_init(&atajos, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, pedido] : a_vincular) {
      std::string descripcion = pedido->descripcion.empty() ? id : pedido->descripcion;
      g_variant_builder_add(
          &atajos, "(s@a{sv})", id.c_str(),
          opciones_con({{"description", descripcion},
                        {"preferred_trigger", disparador(x, pedido->combinacion)}}));
    }
    std::string ficha_de_vinculo = ficha();
    auto vinculo = pedir(
        respuestas, "BindShortcuts",
        g_variant_new("(o@a(sa{sv})s@a{sv})", sesion.c_str(), g_variant_builder_end(&atajos),
                      ventana_madre().c_str(), opciones_con({{"handle_token", ficha_de_vinculo}})),
        ficha_de_vinculo);
    if (!vinculo) return pasar_error(vinculo);
    std::set<std::string> ids;
    if (GVariant* lista =
            g_variant_lookup_value(vinculo->resultados, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
      GVariantIter it;
      g_variant_iter_init(&it, lista);
      const gchar* id = nullptr;
      while (g_variant_iter_next(&it, "(&s@a{sv})", &id, nullptr)) ids.insert(id);
      g_variant_unref(lista);
    }
    return std::make_pair(std::move(sesion), std::move(ids));
  }

  // Our first window, for the desktop to put its dialog over it.
  std::string ventana_madre() {
    for (const auto& v : app_.ventanas()) {
      auto* g = dynamic_cast<VentanaGtk*>(v.get());
      if (g && g->xid()) {
        char hex[32];
        auto fin = std::to_chars(hex, hex + sizeof hex, g->xid(), 16).ptr;
        return "x11:" + std::string(hex, fin);
      }
    }
    return {};
  }

  // The preferred trigger in the freedesktop shortcuts form: "CTRL+SHIFT+k".
  // The portal takes symbols, not keys: the key is named by the symbol it
  // carries in the current keymap (so a physical key stays that key on any
  // layout, and F13 is the XF86Tools that the stock keymap puts there), or
  // by its US name when that is on the key too, or when the keymap has none.
  static std::string disparador(Display* x, const Combinacion& c) {
    std::string t;
    if (c.modificadores & mod_control) t += "CTRL+";
    if (c.modificadores & mod_alt) t += "ALT+";
    if (c.modificadores & mod_shift) t += "SHIFT+";
    if (c.modificadores & mod_super) t += "LOGO+";
    std::string us(simbolo_us(c.tecla));
    t += simbolo_en_el_mapa(x, c.tecla).value_or(us);
    return t;
  }

  static std::optional<std::string> simbolo_en_el_mapa(Display* x, Tecla tecla) {
    unsigned codigo = codigo_x11(tecla);
    if (!x || !codigo) return std::nullopt;
    int minimo = 0, maximo = 0;
    XDisplayKeycodes(x, &minimo, &maximo);
    if (static_cast<int>(codigo) < minimo || static_cast<int>(codigo) > maximo) return std::nullopt;
    std::string us(simbolo_us(tecla));
    KeySym buscado = XStringToKeysym(us.c_str());
    KeySym primero = NoSymbol;
    for (int nivel = 0; nivel < 4; ++nivel) {
      KeySym s = XkbKeycodeToKeysym(x, static_cast<KeyCode>(codigo), 0, nivel);
      if (s == NoSymbol) continue;
      if (s == buscado) return us;
      if (primero == NoSymbol) primero = s;
    }
    if (primero == NoSymbol) return std::nullopt;
    const char* nombre = XKeysymToString(primero);
    if (!nombre) return std::nullopt;
    return std::string(nombre);
  }

  AplicacionGtk& app_;
  std::unique_ptr<ServicioDeAtajos> x11_;
  // On the loop only:
  bool elegido_ = false;
  std::optional<std::string> aviso_;
  GDBusConnection* bus_ = nullptr;
  guint activado_ = 0, desactivado_ = 0;
  std::vector<std::string> sesiones_;
  unsigned fichas_ = 0;
  // Set once on the loop, before any other thread reads it.
  std::atomic<bool> portal_ = false;
  // The registry lock; the handler runs under it.
  std::recursive_mutex m_;
  std::vector<Registrada> registro_;
  std::set<std::pair<std::string, std::string>> activas_;
  ManejadorDePulsaciones manejador_;
};

}  // namespace

std::unique_ptr<ServicioDeAtajos> servicio_de_atajos(AplicacionGtk& app) {
  return std::make_unique<ServicioDeAtajosDelPortal>(app, servicio_de_atajos_x11(app));
}

}  // namespace kit::gtk

// Global shortcuts on a Wayland session, through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus). The windows
// stay on XWayland, so placing them keeps working, but XWayland hands a grab
// its keys only while one of our windows has the focus: without the portal
// the X11 grabs are all there is, and the service says so once.
//
// The portal binds the shortcuts of a session once, all together, and may
// first ask the user: each registration is one session, and the desktop's
// answer says which shortcuts it bound. The whole conversation is
// asynchronous, on the loop: a desktop that waits for its user holds up
// nothing but the registration that asked.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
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
// Current frontends want a program on the host to name itself first.
constexpr const char* INTERFAZ_DEL_REGISTRO = "org.freedesktop.host.portal.Registry";

// A method call is answered at once; the Response of a request may wait
// for the user, who may be shown the shortcuts to accept. Nothing waits for
// it but the registration that asked, and that not for ever.
constexpr int LIMITE_DE_LLAMADA_MS = 10000;
std::atomic<int> limite_de_respuesta_s{60};

// A synchronous form called off the loop waits at most this long for it.
constexpr auto LIMITE_DE_ESPERA = std::chrono::minutes(3);

std::string texto_de_error(GError* e) {
  if (!e) return "unknown failure";
  g_dbus_error_strip_remote_error(e);
  return e->message;
}

bool es_desconocido(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

// The answer of an asynchronous call, on the loop: the reply or the error,
// both borrowed for the call.
using AlContestar = std::function<void(GVariant*, GError*)>;

void llamar(GDBusConnection* bus, const std::string& ruta, const char* interfaz, const char* metodo,
            GVariant* parametros, const GVariantType* tipo, AlContestar f) {
  g_dbus_connection_call(
      bus, NOMBRE_DEL_PORTAL, ruta.c_str(), interfaz, metodo, parametros, tipo,
      G_DBUS_CALL_FLAGS_NONE, LIMITE_DE_LLAMADA_MS, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        std::unique_ptr<AlContestar> f(static_cast<AlContestar*>(p));
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(o), res, &e);
        (*f)(r, e);
        if (r) g_variant_unref(r);
        if (e) g_error_free(e);
      },
      new AlContestar(std::move(f)));
}

GVariant* opciones_con(std::initializer_list<std::pair<const char*, std::string>> textos) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  for (const auto& [clave, valor] : textos)
    g_variant_builder_add(&b, "{sv}", clave, g_variant_new_string(valor.c_str()));
  return g_variant_builder_end(&b);
}

using Variante = std::shared_ptr<GVariant>;
Variante tomar(GVariant* v) {
  return Variante(v, [](GVariant* x) { g_variant_unref(x); });
}

// How a request ended: the results of a yes, or why not. `rehusada`: the
// portal refused the call itself (an error reply, or a Response that is
// neither yes nor the user's no), as opposed to no answer in time.
struct Contestacion {
  Resultado<Variante> resultados;
  bool rehusada = false;
};
using AlContestarPeticion = std::function<void(Contestacion)>;

struct Registrada {
  Combinacion combinacion;
  std::string sesion;
  std::string id;
};

class ServicioDeAtajosDelPortal : public ServicioDeAtajos {
 public:
  ServicioDeAtajosDelPortal(AplicacionGtk& app, std::unique_ptr<ServicioDeAtajos> x11)
      : app_(app), x11_(std::move(x11)), vida_(std::make_shared<Vida>(Vida{this})) {}
  ~ServicioDeAtajosDelPortal() override {
    vida_.reset();
    for (auto& [ruta, p] : pendientes_)
      if (p.reloj) g_source_remove(p.reloj);
    if (!bus_) return;
    for (guint s : {activado_, desactivado_, cerrada_, respuesta_, dueno_})
      if (s) g_dbus_connection_signal_unsubscribe(bus_, s);
    g_object_unref(bus_);
  }

  // ------------------------------------------------ the asynchronous forms

  void desregistrar_todo_y_luego(AlDesregistrar al_terminar) override {
    decidir([this, al_terminar = std::move(al_terminar)]() mutable {
      if (via_ == Via::x11) return al_terminar(x11_->desregistrar_todo());
      struct Cuenta {
        size_t faltan;
        std::optional<std::string> fallo;
        std::vector<Registrada> soltadas;
        AlDesregistrar al_terminar;
      };
      auto cuenta = std::make_shared<Cuenta>();
      {
        std::lock_guard l(m_);
        cuenta->soltadas.swap(registro_);
      }
      auto sesiones = std::exchange(sesiones_, {});
      if (sesiones.empty()) return al_terminar({});
      cuenta->faltan = sesiones.size();
      cuenta->al_terminar = std::move(al_terminar);
      for (const auto& sesion : sesiones) {
        llamar(bus_, sesion, INTERFAZ_DE_SESION, "Close", nullptr, nullptr,
               aqui([cuenta, sesion](GVariant* r, GError* e) {
                 if (!r && !cuenta->fallo) {
                   for (const auto& s : cuenta->soltadas) {
                     if (s.sesion != sesion) continue;
                     cuenta->fallo =
                         formatear("Failed to unregister hotkey: {}: {}",
                                   descripcion_de_depuracion(s.combinacion), texto_de_error(e));
                     break;
                   }
                 }
                 if (--cuenta->faltan > 0) return;
                 if (cuenta->fallo) return cuenta->al_terminar(std::unexpected(*cuenta->fallo));
                 cuenta->al_terminar({});
               }));
      }
    });
  }

  void registrar_varias_y_luego(std::vector<PedidoDeAtajo> pedidos,
                                AlRegistrar al_terminar) override {
    decidir([this, pedidos = std::move(pedidos), al_terminar = std::move(al_terminar)]() mutable {
      if (via_ == Via::x11) return al_terminar(x11_->registrar_varias(pedidos));
      registrar_por_el_portal(std::move(pedidos), std::move(al_terminar));
    });
  }

  // ------------------------------------------------- the synchronous forms

  Resultado<void> desregistrar_todo() override {
    return esperar<Resultado<void>>(
        [this](auto listo) { desregistrar_todo_y_luego(std::move(listo)); },
        [](std::string porque) -> Resultado<void> { return std::unexpected(std::move(porque)); });
  }

  Resultado<void> registrar(const Combinacion& c) override {
    return registrar_varias({{c, std::string()}}).at(0);
  }

  std::vector<Resultado<void>> registrar_varias(
      const std::vector<PedidoDeAtajo>& pedidos) override {
    using Resultados = std::vector<Resultado<void>>;
    return esperar<Resultados>(
        [this, pedidos](auto listo) { registrar_varias_y_luego(pedidos, std::move(listo)); },
        [n = pedidos.size()](std::string porque) {
          return Resultados(n, std::unexpected(std::move(porque)));
        });
  }

  std::vector<Combinacion> registradas() override {
    if (!en_portal_) return x11_->registradas();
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

  void fijar_manejador_de_avisos(ManejadorDeAvisos manejador) override {
    std::lock_guard l(m_);
    al_avisar_ = std::move(manejador);
  }

  std::optional<std::string> aviso_de_sesion() override {
    if (app_.en_hilo_del_bucle()) return std::exchange(aviso_, std::nullopt);
    if (app_.bucle_terminado()) return std::nullopt;
    return app_.en_el_bucle_y_esperar([this] { return std::exchange(aviso_, std::nullopt); });
  }

 private:
  enum class Via { sin_decidir, decidiendo, portal, x11 };

  // What the loop's callbacks hold: gone with the service.
  struct Vida {
    ServicioDeAtajosDelPortal* yo;
  };
  template <class F>
  AlContestar aqui(F f) {
    return [vivo = std::weak_ptr<Vida>(vida_), f = std::move(f)](GVariant* r, GError* e) mutable {
      if (!vivo.expired()) f(r, e);
    };
  }

  // A synchronous form: the asynchronous one, waited for off the loop. On
  // the loop only an answer that comes at once can be given.
  template <class R, class Empezar, class Fallo>
  R esperar(Empezar empezar, Fallo fallo) {
    using Listo = std::function<void(R)>;
    if (app_.en_hilo_del_bucle()) {
      auto r = std::make_shared<std::optional<R>>();
      empezar(Listo([r](R x) { *r = std::move(x); }));
      if (*r) return std::move(**r);
      return fallo("the desktop portal answers later: a registration cannot wait on the loop");
    }
    if (app_.bucle_terminado()) return fallo("receiving on a closed channel");
    auto promesa = std::make_shared<std::promise<R>>();
    auto futuro = promesa->get_future();
    app_.en_el_bucle([empezar = std::move(empezar), promesa]() mutable {
      empezar(Listo([promesa](R x) { promesa->set_value(std::move(x)); }));
    });
    if (futuro.wait_for(LIMITE_DE_ESPERA) != std::future_status::ready)
      return fallo("receiving on a closed channel");
    return futuro.get();
  }

  // ------------------------------------------------------------- choosing

  // The first time it is needed, on the loop: the portal when the session
  // is Wayland and the desktop offers it, the X11 grabs otherwise. `luego`
  // runs once that is known.
  void decidir(std::function<void()> luego) {
    if (via_ == Via::portal || via_ == Via::x11) return luego();
    al_decidir_.push_back(std::move(luego));
    if (via_ == Via::decidiendo) return;
    via_ = Via::decidiendo;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return decidido(Via::x11);
    using AlTenerBus = std::function<void(GDBusConnection*, GError*)>;
    AlTenerBus al_tener = [vivo = std::weak_ptr<Vida>(vida_)](GDBusConnection* bus, GError* e) {
      auto v = vivo.lock();
      if (!v) {
        if (bus) g_object_unref(bus);
        return;
      }
      v->yo->con_el_bus(bus, e);
    };
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* res, gpointer p) {
          std::unique_ptr<AlTenerBus> f(static_cast<AlTenerBus*>(p));
          GError* e = nullptr;
          GDBusConnection* bus = g_bus_get_finish(res, &e);
          (*f)(bus, e);
          if (e) g_error_free(e);
        },
        new AlTenerBus(std::move(al_tener)));
  }

  void con_el_bus(GDBusConnection* bus, GError* e) {
    if (!bus) {
      aviso_ = formatear("no session bus to reach the desktop portal: {}", texto_de_error(e));
      return decidido(Via::x11);
    }
    bus_ = bus;
    // Before any call, so that no answer can come unheard; on the loop's
    // own context, where the X11 presses arrive too.
    activado_ = suscribir(INTERFAZ_DE_ATAJOS, "Activated", OBJETO_DEL_PORTAL, nullptr,
                          &ServicioDeAtajosDelPortal::al_cambiar);
    desactivado_ = suscribir(INTERFAZ_DE_ATAJOS, "Deactivated", OBJETO_DEL_PORTAL, nullptr,
                             &ServicioDeAtajosDelPortal::al_cambiar);
    respuesta_ = suscribir(INTERFAZ_DE_PETICION, "Response", nullptr, nullptr,
                           &ServicioDeAtajosDelPortal::al_responder);
    cerrada_ = suscribir(INTERFAZ_DE_SESION, "Closed", nullptr, nullptr,
                         &ServicioDeAtajosDelPortal::al_cerrar_sesion);
    dueno_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", NOMBRE_DEL_PORTAL, G_DBUS_SIGNAL_FLAGS_NONE, &despachar,
        new Suscripcion{vida_, &ServicioDeAtajosDelPortal::al_cambiar_de_dueno}, &soltar);
    registrarse([this] {
      llamar(bus_, OBJETO_DEL_PORTAL, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", INTERFAZ_DE_ATAJOS, "version"), G_VARIANT_TYPE("(v)"),
             aqui([this](GVariant* r, GError* e) {
               if (r) return decidido(Via::portal);
               aviso_ = formatear("the desktop portal offers no {}: {}", INTERFAZ_DE_ATAJOS,
                                  texto_de_error(e));
               decidido(Via::x11);
             }));
    });
  }

  void decidido(Via via) {
    via_ = via;
    en_portal_ = via == Via::portal;
    for (auto& f : std::exchange(al_decidir_, {})) f();
  }

  // Once per frontend, before its first other call: Register, which older
  // frontends do not know (they need nothing). A refusal is kept: the
  // frontend then refuses the session, and says why in its own words.
  void registrarse(std::function<void()> luego) {
    if (preguntado_) return luego();
    preguntado_ = true;
    llamar(bus_, OBJETO_DEL_PORTAL, INTERFAZ_DEL_REGISTRO, "Register",
           g_variant_new("(s@a{sv})", app_.identidad().identificador.c_str(), opciones_con({})),
           nullptr, aqui([this, luego = std::move(luego)](GVariant* r, GError* e) {
             rechazo_del_registro_.reset();
             if (!r && !es_desconocido(e)) rechazo_del_registro_ = texto_de_error(e);
             luego();
           }));
  }

  // ---------------------------------------------------------- signals

  using Atender = void (ServicioDeAtajosDelPortal::*)(const gchar* ruta, const gchar* senal,
                                                      GVariant* parametros);
  struct Suscripcion {
    std::weak_ptr<Vida> vivo;
    Atender atender;
  };
  static void despachar(GDBusConnection*, const gchar*, const gchar* ruta, const gchar*,
                        const gchar* senal, GVariant* parametros, gpointer p) {
    auto* s = static_cast<Suscripcion*>(p);
    if (auto v = s->vivo.lock()) (v->yo->*(s->atender))(ruta, senal, parametros);
  }
  static void soltar(gpointer p) { delete static_cast<Suscripcion*>(p); }
  guint suscribir(const char* interfaz, const char* senal, const char* ruta, const char* arg0,
                  Atender atender) {
    return g_dbus_connection_signal_subscribe(bus_, NOMBRE_DEL_PORTAL, interfaz, senal, ruta, arg0,
                                              G_DBUS_SIGNAL_FLAGS_NONE, &despachar,
                                              new Suscripcion{vida_, atender}, &soltar);
  }

  void al_cambiar(const gchar*, const gchar* senal, GVariant* parametros) {
    if (!g_variant_is_of_type(parametros, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* sesion = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parametros, "(&o&sta{sv})", &sesion, &id, nullptr, nullptr);
    std::lock_guard l(m_);
    for (const auto& r : registro_) {
      if (r.sesion != sesion || r.id != id) continue;
      // Every activation is a press: a desktop may send no Deactivated
      // between two (a tap it reports as one event).
      Combinacion c = r.combinacion;
      if (manejador_)
        manejador_(app_, c,
                   g_str_equal(senal, "Activated") ? EstadoDePulsacion::pulsada
                                                   : EstadoDePulsacion::soltada);
      return;
    }
  }

  void al_responder(const gchar* ruta, const gchar*, GVariant* parametros) {
    if (!g_variant_is_of_type(parametros, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 codigo = 2;
    GVariant* resultados = nullptr;
    g_variant_get(parametros, "(u@a{sv})", &codigo, &resultados);
    auto r = tomar(resultados);
    auto it = pendientes_.find(ruta);
    if (it == pendientes_.end()) {
      // Before its call's reply, on a path of the portal's own choosing.
      if (std::string_view(ruta).starts_with(prefijo_de_peticiones()) && tempranas_.size() < 8)
        tempranas_.try_emplace(ruta, codigo, r);
      return;
    }
    contestar(ruta, codigo, r);
  }

  void contestar(const std::string& ruta, guint32 codigo, Variante resultados) {
    auto p = quitar_pendiente(ruta);
    if (codigo == 0) return p.al_contestar({std::move(resultados), false});
    if (codigo == 1) return p.al_contestar({std::unexpected(std::string("cancelled by the user"))});
    p.al_contestar(
        {std::unexpected(formatear("the portal refused the request ({})", codigo)), true});
  }

  // The desktop ended a session of ours: its shortcuts are gone, and there
  // is nothing to close at the next registration.
  void al_cerrar_sesion(const gchar* ruta, const gchar*, GVariant*) {
    auto it = std::ranges::find(sesiones_, std::string(ruta));
    if (it == sesiones_.end()) return;
    sesiones_.erase(it);
    {
      std::lock_guard l(m_);
      std::erase_if(registro_, [&](const Registrada& r) { return r.sesion == ruta; });
    }
    fallar_pendientes("the desktop closed the session", ruta);
    avisar("the desktop closed the shortcuts' session");
  }

  // A frontend that went away took its sessions and the program's name with
  // it: a new one knows neither.
  void al_cambiar_de_dueno(const gchar*, const gchar*, GVariant* parametros) {
    if (!g_variant_is_of_type(parametros, G_VARIANT_TYPE("(sss)"))) return;
    const gchar *nombre = nullptr, *antes = nullptr, *ahora = nullptr;
    g_variant_get(parametros, "(&s&s&s)", &nombre, &antes, &ahora);
    if (!*antes) return;
    preguntado_ = false;
    tempranas_.clear();
    fallar_pendientes("the desktop portal went away", std::nullopt);
    if (sesiones_.empty()) return;
    sesiones_.clear();
    {
      std::lock_guard l(m_);
      registro_.clear();
    }
    avisar(*ahora ? "the desktop portal restarted" : "the desktop portal went away");
  }

  void avisar(const std::string& texto) {
    ManejadorDeAvisos f;
    {
      std::lock_guard l(m_);
      f = al_avisar_;
    }
    if (f) f(texto);
  }

  // --------------------------------------------------------- requests

  struct Pendiente {
    AlContestarPeticion al_contestar;
    guint reloj = 0;
    std::string sesion;  // the session it is about, if any
  };

  Pendiente quitar_pendiente(const std::string& ruta) {
    auto nodo = pendientes_.extract(ruta);
    if (nodo.mapped().reloj) g_source_remove(nodo.mapped().reloj);
    return std::move(nodo.mapped());
  }

  void fallar_pendientes(const std::string& porque, std::optional<std::string> de_la_sesion) {
    std::vector<std::string> rutas;
    for (const auto& [ruta, p] : pendientes_)
      if (!de_la_sesion || p.sesion == *de_la_sesion) rutas.push_back(ruta);
    for (const auto& ruta : rutas) quitar_pendiente(ruta).al_contestar({std::unexpected(porque)});
  }

  std::string ficha() { return formatear("quillora_{}", ++fichas_); }

  // Where the portal answers our requests, from our unique name: ":1.42"
  // gives ".../request/1_42/".
  std::string prefijo_de_peticiones() const {
    std::string remitente = g_dbus_connection_get_unique_name(bus_);
    if (!remitente.empty() && remitente[0] == ':') remitente.erase(0, 1);
    for (char& c : remitente)
      if (c == '.') c = '_';
    return formatear("{}/request/{}/", OBJETO_DEL_PORTAL, remitente);
  }

  // A call that answers with a request path, then the Response on it. The
  // answer is awaited from before the call (a quick portal may send it
  // before the call's reply); with none in time the request is closed, so
  // that the desktop takes its dialog down.
  void pedir(const char* metodo, GVariant* parametros, const std::string& ficha, std::string sesion,
             AlContestarPeticion al_contestar) {
    std::string prevista = prefijo_de_peticiones() + ficha;
    int limite = limite_de_respuesta_s.load();
    using AlVencer = std::function<void()>;
    auto* al_vencer = new AlVencer([vivo = std::weak_ptr<Vida>(vida_), prevista, limite] {
      auto v = vivo.lock();
      if (!v) return;
      auto* yo = v->yo;
      auto it = yo->pendientes_.find(prevista);
      if (it == yo->pendientes_.end()) return;
      it->second.reloj = 0;  // this source ends as it returns
      auto p = yo->quitar_pendiente(prevista);
      llamar(yo->bus_, prevista, INTERFAZ_DE_PETICION, "Close", nullptr, nullptr,
             [](GVariant*, GError*) {});
      p.al_contestar({std::unexpected(formatear("no answer within {} s", limite))});
    });
    guint reloj = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limite),
        [](gpointer p) -> gboolean {
          (*static_cast<AlVencer*>(p))();
          return G_SOURCE_REMOVE;
        },
        al_vencer, [](gpointer p) { delete static_cast<AlVencer*>(p); });
    tempranas_.erase(prevista);
    pendientes_[prevista] = Pendiente{std::move(al_contestar), reloj, std::move(sesion)};

    llamar(bus_, OBJETO_DEL_PORTAL, INTERFAZ_DE_ATAJOS, metodo, parametros, G_VARIANT_TYPE("(o)"),
           aqui([this, prevista](GVariant* r, GError* e) {
             if (!pendientes_.contains(prevista)) return;  // answered already, or given up
             if (!r) {
               bool rehusada = !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) &&
                               !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED);
               return quitar_pendiente(prevista).al_contestar(
                   {std::unexpected(texto_de_error(e)), rehusada});
             }
             const gchar* ruta = nullptr;
             g_variant_get(r, "(&o)", &ruta);
             if (prevista == ruta) return;
             // An older portal answers on a path of its own choosing.
             auto nodo = pendientes_.extract(prevista);
             nodo.key() = ruta;
             pendientes_.insert(std::move(nodo));
             auto temprana = tempranas_.find(ruta);
             if (temprana == tempranas_.end()) return;
             auto [codigo, resultados] = temprana->second;
             tempranas_.erase(temprana);
             contestar(ruta, codigo, resultados);
           }));
  }

  // ----------------------------------------------------------- binding

  struct Plan {
    std::vector<PedidoDeAtajo> pedidos;
    std::vector<Resultado<void>> resultados;
    std::vector<std::string> ids;              // per request; empty: not asked for
    std::map<std::string, size_t> a_vincular;  // id -> the first request of it
  };

  void registrar_por_el_portal(std::vector<PedidoDeAtajo> pedidos, AlRegistrar al_terminar) {
    auto plan = std::make_shared<Plan>();
    plan->pedidos = std::move(pedidos);
    size_t n = plan->pedidos.size();
    plan->resultados.resize(n);
    plan->ids.resize(n);
    // One shortcut per distinct combination, named by its text form so that
    // the desktop knows it again at the next apply and keeps what the user
    // chose for it.
    for (size_t i = 0; i < n; ++i) {
      const auto& c = plan->pedidos[i].combinacion;
      std::string nombre(nombre_de_codigo(c.tecla));
      switch (clase_de_tecla(c.tecla)) {
        case ClaseDeTecla::no_registrable:
          plan->resultados[i] = std::unexpected(
              formatear("Unable to register hotkey: Unknown scancode for {}", nombre));
          continue;
        case ClaseDeTecla::multimedia_vigilada:
          if (ya_registrada(c) || plan->a_vincular.contains(texto_de_combinacion(c))) {
            plan->resultados[i] = std::unexpected(
                formatear("HotKey already registered: {}", descripcion_de_depuracion(c)));
            continue;
          }
          break;
        case ClaseDeTecla::registrable: break;
      }
      plan->ids[i] = texto_de_combinacion(c);
      plan->a_vincular.try_emplace(plan->ids[i], i);
    }
    if (plan->a_vincular.empty()) return al_terminar(std::move(plan->resultados));

    registrarse([this, plan, al_terminar = std::move(al_terminar)]() mutable {
      std::string ficha_de_sesion = ficha();
      std::string ficha_de_peticion = ficha();
      pedir("CreateSession",
            g_variant_new("(@a{sv})", opciones_con({{"handle_token", ficha_de_peticion},
                                                    {"session_handle_token", ficha_de_sesion}})),
            ficha_de_peticion, {},
            [this, plan, al_terminar = std::move(al_terminar)](Contestacion c) mutable {
              al_crear_sesion(plan, std::move(al_terminar), std::move(c));
            });
    });
  }

  void al_crear_sesion(std::shared_ptr<Plan> plan, AlRegistrar al_terminar, Contestacion c) {
    if (!c.resultados && c.rehusada) {
      // The portal will not have us: as when there is none, the grabs.
      std::string porque = c.resultados.error();
      if (rechazo_del_registro_)
        porque += formatear(" ({}: {})", app_.identidad().identificador, *rechazo_del_registro_);
      aviso_ = formatear("the desktop portal refused the session: {}", porque);
      via_ = Via::x11;
      en_portal_ = false;
      return al_terminar(x11_->registrar_varias(plan->pedidos));
    }
    if (!c.resultados) return terminar(plan, std::move(al_terminar), c.resultados.error(), {}, {});
    std::string sesion;
    if (GVariant* s = g_variant_lookup_value(c.resultados->get(), "session_handle", nullptr)) {
      if (g_variant_is_of_type(s, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(s, G_VARIANT_TYPE_OBJECT_PATH))
        sesion = g_variant_get_string(s, nullptr);
      g_variant_unref(s);
    }
    if (!g_variant_is_object_path(sesion.c_str()))
      return terminar(plan, std::move(al_terminar), "the portal gave no session", {}, {});
    sesiones_.push_back(sesion);

    Display* x = nullptr;
    GdkDisplay* gd = gdk_display_get_default();
    if (gd && GDK_IS_X11_DISPLAY(gd)) x = gdk_x11_display_get_xdisplay(gd);
    GVariantBuilder atajos;
    g_variant_builder_init(&atajos, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, i] : plan->a_vincular) {
      const auto& pedido = plan->pedidos[i];
      std::string descripcion = pedido.descripcion.empty() ? id : pedido.descripcion;
      g_variant_builder_add(
          &atajos, "(s@a{sv})", id.c_str(),
          opciones_con({{"description", descripcion},
                        {"preferred_trigger", disparador(x, pedido.combinacion)}}));
    }
    std::string ficha_de_vinculo = ficha();
    pedir(
        "BindShortcuts",
        g_variant_new("(o@a(sa{sv})s@a{sv})", sesion.c_str(), g_variant_builder_end(&atajos),
                      ventana_madre().c_str(), opciones_con({{"handle_token", ficha_de_vinculo}})),
        ficha_de_vinculo, sesion,
        [this, plan, sesion, al_terminar = std::move(al_terminar)](Contestacion c) mutable {
          if (!c.resultados) {
            // A desktop that never answered may still bind later: its
            // session goes, so that nothing fires that was not put.
            if (c.resultados.error().starts_with("no answer")) cerrar_sesion(sesion);
            return terminar(plan, std::move(al_terminar), c.resultados.error(), {}, {});
          }
          std::set<std::string> ids;
          if (GVariant* lista = g_variant_lookup_value(c.resultados->get(), "shortcuts",
                                                       G_VARIANT_TYPE("a(sa{sv})"))) {
            GVariantIter it;
            g_variant_iter_init(&it, lista);
            const gchar* id = nullptr;
            while (g_variant_iter_next(&it, "(&s@a{sv})", &id, nullptr)) ids.insert(id);
            g_variant_unref(lista);
          }
          terminar(plan, std::move(al_terminar), {}, sesion, ids);
        });
  }

  void cerrar_sesion(const std::string& sesion) {
    auto it = std::ranges::find(sesiones_, sesion);
    if (it == sesiones_.end()) return;
    sesiones_.erase(it);
    llamar(bus_, sesion, INTERFAZ_DE_SESION, "Close", nullptr, nullptr, [](GVariant*, GError*) {});
  }

  // Each request's outcome: `fallo` when the whole request failed, else the
  // session and the ids the desktop bound.
  void terminar(const std::shared_ptr<Plan>& plan, AlRegistrar al_terminar,
                std::optional<std::string> fallo, const std::string& sesion,
                const std::set<std::string>& vinculados) {
    for (size_t i = 0; i < plan->pedidos.size(); ++i) {
      if (plan->ids[i].empty()) continue;
      if (fallo) {
        plan->resultados[i] = std::unexpected(no_vinculado(plan->pedidos[i].combinacion, *fallo));
      } else if (!vinculados.contains(plan->ids[i])) {
        plan->resultados[i] = std::unexpected(no_vinculado(plan->pedidos[i].combinacion, ""));
      }
    }
    if (!fallo) {
      std::lock_guard l(m_);
      for (const auto& [id, i] : plan->a_vincular) {
        if (!vinculados.contains(id)) continue;
        const auto& c = plan->pedidos[i].combinacion;
        std::erase_if(registro_, [&](const Registrada& r) { return r.combinacion == c; });
        registro_.push_back({c, sesion, id});
      }
    }
    al_terminar(std::move(plan->resultados));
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
  std::shared_ptr<Vida> vida_;
  // On the loop only:
  Via via_ = Via::sin_decidir;
  std::vector<std::function<void()>> al_decidir_;
  std::optional<std::string> aviso_;
  GDBusConnection* bus_ = nullptr;
  guint activado_ = 0, desactivado_ = 0, cerrada_ = 0, respuesta_ = 0, dueno_ = 0;
  bool preguntado_ = false;  // Register asked of this frontend
  std::optional<std::string> rechazo_del_registro_;
  std::vector<std::string> sesiones_;  // open, ours
  std::map<std::string, Pendiente> pendientes_;
  std::map<std::string, std::pair<guint32, Variante>> tempranas_;
  unsigned fichas_ = 0;
  // Set on the loop; read by registradas() from any thread.
  std::atomic<bool> en_portal_ = false;
  // The registry lock; the handler runs under it.
  std::recursive_mutex m_;
  std::vector<Registrada> registro_;
  ManejadorDePulsaciones manejador_;
  ManejadorDeAvisos al_avisar_;
};

}  // namespace

std::unique_ptr<ServicioDeAtajos> servicio_de_atajos(AplicacionGtk& app) {
  return std::make_unique<ServicioDeAtajosDelPortal>(app, servicio_de_atajos_x11(app));
}

void fijar_limite_de_respuesta_del_portal(std::chrono::seconds limite) {
  limite_de_respuesta_s = static_cast<int>(limite.count());
}

}  // namespace kit::gtk

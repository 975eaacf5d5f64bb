// The keychain on Linux: generic password items of the Secret Service
// (gnome-keyring, KWallet...) through libsecret, found by service and
// account.
#include <libsecret/secret.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "kit/base/formato.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/gtk/objetos.hpp"

namespace kit::gtk {

namespace {

// Items written by other programs with the same two attributes (secret-tool,
// for one) are found too, whatever schema name they carry.
const SecretSchema ESQUEMA = {
    "com.brenwick.quillora.Contrasena",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// Not reaching the service (no session bus, no Secret Service, a locked
// collection, a refused or dismissed prompt) is "no access"; the rest is a
// failure of the store itself.
FalloDeLlavero fallo_de(const ErrorDeSalida& e) {
  const GError* g = e.get();
  std::string mensaje = e.mensaje();
  if (g->domain == SECRET_ERROR && g->code == SECRET_ERROR_NO_SUCH_OBJECT)
    return fallo_sin_entrada();
  bool sin_acceso = g->domain == G_DBUS_ERROR || g->domain == G_SPAWN_ERROR ||
                    (g->domain == SECRET_ERROR && g->code == SECRET_ERROR_IS_LOCKED) ||
                    (g->domain == G_IO_ERROR &&
                     (g->code == G_IO_ERROR_CANCELLED || g->code == G_IO_ERROR_TIMED_OUT ||
                      g->code == G_IO_ERROR_DBUS_ERROR || g->code == G_IO_ERROR_NOT_FOUND ||
                      g->code == G_IO_ERROR_CONNECTION_REFUSED ||
                      g->code == G_IO_ERROR_PERMISSION_DENIED || g->code == G_IO_ERROR_CLOSED));
  if (sin_acceso) {
    return {TipoDeFalloDeLlavero::sin_acceso,
            formatear("Couldn't access platform secure storage: {}", mensaje)};
  }
  return {TipoDeFalloDeLlavero::otro, formatear("Platform secure storage failure: {}", mensaje)};
}

struct SoltarValor {
  void operator()(SecretValue* v) const {
    if (v) secret_value_unref(v);
  }
};
using Valor = std::unique_ptr<SecretValue, SoltarValor>;

struct SoltarAtributos {
  void operator()(GHashTable* t) const {
    if (t) g_hash_table_unref(t);
  }
};
using Atributos = std::unique_ptr<GHashTable, SoltarAtributos>;

struct SoltarItems {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using Items = std::unique_ptr<GList, SoltarItems>;

FalloDeLlavero fallo_o_generico(const ErrorDeSalida& e, const char* que) {
  if (e) return fallo_de(e);
  return {TipoDeFalloDeLlavero::otro, formatear("Platform secure storage failure: {}", que)};
}

FalloDeLlavero sin_acceso(std::string_view por_que) {
  return {TipoDeFalloDeLlavero::sin_acceso,
          formatear("Couldn't access platform secure storage: {}", por_que)};
}

// ------------------------------------------------------------- the watch
//
// GDBus gives a call 25 s, and libsecret makes calls that no timeout of ours
// reaches (a proxy's first GetAll, CreateItem on a collection). So the
// session bus is watched instead: every call to the Secret Service's objects
// (and the bus's StartServiceByName for it) is noted when sent and struck
// off when answered, and an operation with a call unanswered for its limit
// is cancelled. Waiting for a prompt's Completed is no call: it is never cut.
// Operations run one at a time, so every pending call is the running one's.

constexpr std::string_view CAMINO_DEL_SERVICIO = "/org/freedesktop/secrets";
constexpr const char* NOMBRE_DEL_SERVICIO = "org.freedesktop.secrets";

using Reloj = std::chrono::steady_clock;

struct Vigia {
  std::mutex m;
  std::condition_variable cv;
  std::map<guint32, Reloj::time_point> pendientes;  // serial -> sent
  GCancellable* operacion = nullptr;                // the running one, if any
  Reloj::time_point desde;
  std::chrono::milliseconds limite{};
  bool agotada = false;
  bool vigilando = false;          // the watch thread runs
  GDBusConnection* bus = nullptr;  // the one carrying the filter (a reference)
};

// Never destroyed: the watch thread and the bus's filter outlive any caller.
Vigia& vigia() {
  static Vigia* v = new Vigia;
  return *v;
}

std::mutex& turno() {
  static std::mutex* m = new std::mutex;
  return *m;
}

bool es_del_servicio(GDBusMessage* m) {
  const gchar* camino = g_dbus_message_get_path(m);
  std::string_view c = camino ? camino : "";
  if (c.starts_with(CAMINO_DEL_SERVICIO) &&
      (c.size() == CAMINO_DEL_SERVICIO.size() || c[CAMINO_DEL_SERVICIO.size()] == '/'))
    return true;
  const gchar* miembro = g_dbus_message_get_member(m);
  if (!miembro || std::string_view(miembro) != "StartServiceByName") return false;
  GVariant* cuerpo = g_dbus_message_get_body(m);
  if (!cuerpo || !g_variant_is_of_type(cuerpo, G_VARIANT_TYPE("(su)"))) return false;
  const gchar* nombre = nullptr;
  g_variant_get(cuerpo, "(&su)", &nombre, nullptr);
  return nombre && std::string_view(nombre) == NOMBRE_DEL_SERVICIO;
}

// On GDBus's worker thread, for every message of the session bus.
GDBusMessage* filtrar(GDBusConnection*, GDBusMessage* m, gboolean entrante, gpointer) {
  auto tipo = g_dbus_message_get_message_type(m);
  if (!entrante && tipo == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    if ((g_dbus_message_get_flags(m) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0 &&
        es_del_servicio(m)) {
      auto& v = vigia();
      std::lock_guard l(v.m);
      v.pendientes[g_dbus_message_get_serial(m)] = Reloj::now();
    }
  } else if (entrante &&
             (tipo == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || tipo == G_DBUS_MESSAGE_TYPE_ERROR)) {
    auto& v = vigia();
    std::lock_guard l(v.m);
    v.pendientes.erase(g_dbus_message_get_reply_serial(m));
  }
  return m;
}

void vigilar() {
  auto& v = vigia();
  std::unique_lock l(v.m);
  for (;;) {
    v.cv.wait(l, [&] { return v.operacion != nullptr && !v.agotada; });
    auto tope = Reloj::now() - v.limite;
    bool vencida = false;
    for (const auto& [serial, enviada] : v.pendientes)
      if (enviada >= v.desde && enviada <= tope) vencida = true;
    if (vencida) {
      v.agotada = true;
      // Cancelled without the lock: GDBus's handlers take locks of their own,
      // and its worker takes this one in the filter.
      Objeto<GCancellable> c(G_CANCELLABLE(g_object_ref(v.operacion)));
      l.unlock();
      g_cancellable_cancel(c.get());
      l.lock();
      continue;
    }
    v.cv.wait_for(l, std::chrono::milliseconds(100));
  }
}

// The filter on the session bus libsecret uses (GLib's shared one), put
// there once per connection. Without a bus there is nothing to watch:
// libsecret then fails at once.
void vigilar_el_bus() {
  ErrorDeSalida e;
  Objeto<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, e.salida()));
  auto& v = vigia();
  std::lock_guard l(v.m);
  if (bus && bus.get() != v.bus) {
    g_dbus_connection_add_filter(bus.get(), filtrar, nullptr, nullptr);
    if (v.bus) g_object_unref(v.bus);
    v.bus = bus.release();
  }
  if (!v.vigilando) {
    v.vigilando = true;
    std::thread(vigilar).detach();
  }
}

// Runs one operation under the watch, one at a time. An operation given up
// answers "no access" whatever libsecret made of the cancellation.
template <class F>
auto vigilada(std::chrono::milliseconds limite, F operacion) -> decltype(operacion(nullptr)) {
  std::lock_guard t(turno());
  vigilar_el_bus();
  Objeto<GCancellable> cancelable(g_cancellable_new());
  auto& v = vigia();
  {
    std::lock_guard l(v.m);
    v.pendientes.clear();
    v.operacion = cancelable.get();
    v.desde = Reloj::now();
    v.limite = limite;
    v.agotada = false;
  }
  v.cv.notify_all();
  auto r = operacion(cancelable.get());
  bool agotada;
  {
    std::lock_guard l(v.m);
    v.operacion = nullptr;
    agotada = v.agotada;
  }
  if (agotada && !r) return std::unexpected(sin_acceso("Timeout was reached"));
  return r;
}

// ------------------------------------------------------------ unlocking

std::expected<Objeto<SecretService>, FalloDeLlavero> servicio(GCancellable* c) {
  ErrorDeSalida e;
  Objeto<SecretService> s(secret_service_get_sync(SECRET_SERVICE_NONE, c, e.salida()));
  if (!s) return std::unexpected(fallo_o_generico(e, "no Secret Service"));
  return s;
}

// Asks the keychain to unlock what is locked among `objetos` (items or
// collections): the desktop's prompt, which may wait for the user. A prompt
// that is dismissed or fails unlocks nothing, and that is "no access":
// a locked keychain is never taken for an empty one.
std::expected<void, FalloDeLlavero> desbloquear(SecretService* s, GList* objetos, GCancellable* c) {
  GList* cerrados = nullptr;
  guint cuantos = 0;
  for (GList* i = objetos; i; i = i->next) {
    bool cerrado = SECRET_IS_ITEM(i->data)
                       ? secret_item_get_locked(SECRET_ITEM(i->data))
                       : secret_collection_get_locked(SECRET_COLLECTION(i->data));
    if (cerrado) {
      cerrados = g_list_prepend(cerrados, i->data);
      ++cuantos;
    }
  }
  if (!cerrados) return {};
  GList* abiertos = nullptr;
  ErrorDeSalida e;
  gint n = secret_service_unlock_sync(s, cerrados, c, &abiertos, e.salida());
  g_list_free(cerrados);
  g_list_free_full(abiertos, g_object_unref);
  if (e) return std::unexpected(fallo_de(e));
  if (n < 0 || static_cast<guint>(n) < cuantos)
    return std::unexpected(sin_acceso("the keychain was not unlocked"));
  return {};
}

}  // namespace

// The item of this service and account is found by those two attributes
// alone, whatever schema wrote it (secret-tool, an older build), and its
// data replaced in place; copies beside it are removed first, so one item
// is left and a failure leaves the kept item's data as it was. A store
// would replace only an item of its own schema and add a second one.
// Locked items, or a locked collection for a new one, are unlocked first.
std::expected<void, FalloDeLlavero> LlaveroSecret::fijar(const std::string& servicio_,
                                                         const std::string& cuenta,
                                                         const std::string& texto) {
  return vigilada(limite_, [&](GCancellable* c) -> std::expected<void, FalloDeLlavero> {
    Valor valor(secret_value_new(texto.data(), static_cast<gssize>(texto.size()), "text/plain"));
    auto s = servicio(c);
    if (!s) return std::unexpected(s.error());

    Atributos atributos(secret_attributes_build(&ESQUEMA, "service", servicio_.c_str(), "account",
                                                cuenta.c_str(), nullptr));
    ErrorDeSalida busqueda;
    Items items(secret_service_search_sync(s->get(), &ESQUEMA, atributos.get(), SECRET_SEARCH_ALL,
                                           c, busqueda.salida()));
    if (!busqueda && items) {
      if (auto d = desbloquear(s->get(), items.get(), c); !d) return d;
      // Ours is kept where there is one, so that later stores find it too.
      SecretItem* elegido = SECRET_ITEM(items->data);
      for (GList* i = items.get(); i; i = i->next) {
        TextoG nombre(secret_item_get_schema_name(SECRET_ITEM(i->data)));
        if (nombre && std::string_view(nombre.get()) == ESQUEMA.name)
          elegido = SECRET_ITEM(i->data);
      }
      for (GList* i = items.get(); i; i = i->next) {
        if (SECRET_ITEM(i->data) == elegido) continue;
        ErrorDeSalida e;
        if (!secret_item_delete_sync(SECRET_ITEM(i->data), c, e.salida()) || e) {
          return std::unexpected(fallo_o_generico(e, "a second item was not removed"));
        }
      }
      ErrorDeSalida e;
      if (!secret_item_set_secret_sync(elegido, valor.get(), c, e.salida()) || e) {
        return std::unexpected(fallo_o_generico(e, "the item was not changed"));
      }
      return {};
    }

    // None found, or the search failed: a new item in the default
    // collection, unlocked first if it is locked (the store reports why it
    // cannot be made, if it cannot; a collection not made yet is made by it).
    ErrorDeSalida e;
    Objeto<SecretCollection> coleccion(secret_collection_for_alias_sync(
        s->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, e.salida()));
    if (coleccion) {
      GList uno = {coleccion.get(), nullptr, nullptr};
      if (auto d = desbloquear(s->get(), &uno, c); !d) return d;
    }
    std::string etiqueta = formatear("{} ({})", servicio_, cuenta);
    ErrorDeSalida guardado;
    gboolean ok = secret_password_store_binary_sync(
        &ESQUEMA, SECRET_COLLECTION_DEFAULT, etiqueta.c_str(), valor.get(), c, guardado.salida(),
        "service", servicio_.c_str(), "account", cuenta.c_str(), nullptr);
    if (!ok || guardado)
      return std::unexpected(fallo_o_generico(guardado, "the item was not stored"));
    return {};
  });
}

// A lookup unlocks a locked item itself (the desktop's prompt); a dismissed
// prompt reads as no entry, which the readers take as nothing stored.
std::expected<std::string, FalloDeLlavero> LlaveroSecret::leer(const std::string& servicio_,
                                                               const std::string& cuenta) {
  return vigilada(limite_, [&](GCancellable* c) -> std::expected<std::string, FalloDeLlavero> {
    ErrorDeSalida e;
    Valor valor(secret_password_lookup_binary_sync(
        &ESQUEMA, c, e.salida(), "service", servicio_.c_str(), "account", cuenta.c_str(), nullptr));
    if (e) return std::unexpected(fallo_de(e));
    if (!valor) return std::unexpected(fallo_sin_entrada());
    gsize largo = 0;
    const gchar* datos = secret_value_get(valor.get(), &largo);
    if (largo > 0 && !g_utf8_validate_len(datos, largo, nullptr))
      return std::unexpected(fallo_no_es_utf8());
    return std::string(datos, largo);
  });
}

// libsecret's clear skips locked items and then answers as if nothing were
// stored; so the items are found locked or not, unlocked, then deleted.
std::expected<void, FalloDeLlavero> LlaveroSecret::borrar(const std::string& servicio_,
                                                          const std::string& cuenta) {
  return vigilada(limite_, [&](GCancellable* c) -> std::expected<void, FalloDeLlavero> {
    auto s = servicio(c);
    if (!s) return std::unexpected(s.error());
    Atributos atributos(secret_attributes_build(&ESQUEMA, "service", servicio_.c_str(), "account",
                                                cuenta.c_str(), nullptr));
    ErrorDeSalida e;
    Items items(secret_service_search_sync(s->get(), &ESQUEMA, atributos.get(), SECRET_SEARCH_ALL,
                                           c, e.salida()));
    if (e) return std::unexpected(fallo_de(e));
    if (!items) return std::unexpected(fallo_sin_entrada());
    if (auto d = desbloquear(s->get(), items.get(), c); !d) return d;
    for (GList* i = items.get(); i; i = i->next) {
      ErrorDeSalida b;
      if (!secret_item_delete_sync(SECRET_ITEM(i->data), c, b.salida()) || b)
        return std::unexpected(fallo_o_generico(b, "the item was not removed"));
    }
    return {};
  });
}

}  // namespace kit::gtk

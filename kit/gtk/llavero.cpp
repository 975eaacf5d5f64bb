// The keychain on Linux: generic password items of the Secret Service
// (gnome-keyring, KWallet...) through libsecret, found by service and
// account.
#include <libsecret/secret.h>

#include <string_view>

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
                     (g->code == G_IO_ERROR_CANCELLED || g->code == G_IO_ERROR_DBUS_ERROR ||
                      g->code == G_IO_ERROR_NOT_FOUND || g->code == G_IO_ERROR_CONNECTION_REFUSED ||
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

}  // namespace

// The item of this service and account is found by those two attributes
// alone, whatever schema wrote it (secret-tool, an older build), and its
// data replaced in place; copies beside it are removed first, so one item
// is left and a failure leaves the kept item's data as it was. A store
// would replace only an item of its own schema and add a second one.
std::expected<void, FalloDeLlavero> LlaveroSecret::fijar(const std::string& servicio,
                                                         const std::string& cuenta,
                                                         const std::string& texto) {
  Valor valor(secret_value_new(texto.data(), static_cast<gssize>(texto.size()), "text/plain"));

  Atributos atributos(secret_attributes_build(&ESQUEMA, "service", servicio.c_str(), "account",
                                              cuenta.c_str(), nullptr));
  ErrorDeSalida busqueda;
  Items items(secret_service_search_sync(
      nullptr, &ESQUEMA, atributos.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
      busqueda.salida()));
  if (!busqueda && items) {
    // Ours is kept where there is one, so that later stores find it too.
    SecretItem* elegido = SECRET_ITEM(items->data);
    for (GList* i = items.get(); i; i = i->next) {
      TextoG nombre(secret_item_get_schema_name(SECRET_ITEM(i->data)));
      if (nombre && std::string_view(nombre.get()) == ESQUEMA.name) elegido = SECRET_ITEM(i->data);
    }
    for (GList* i = items.get(); i; i = i->next) {
      if (SECRET_ITEM(i->data) == elegido) continue;
      ErrorDeSalida e;
      if (!secret_item_delete_sync(SECRET_ITEM(i->data), nullptr, e.salida()) || e) {
        return std::unexpected(fallo_o_generico(e, "a second item was not removed"));
      }
    }
    ErrorDeSalida e;
    if (!secret_item_set_secret_sync(elegido, valor.get(), nullptr, e.salida()) || e) {
      return std::unexpected(fallo_o_generico(e, "the item was not changed"));
    }
    return {};
  }

  // None found, or the search failed: a new item (the store reports why it
  // cannot be made, if it cannot).
  std::string etiqueta = formatear("{} ({})", servicio, cuenta);
  ErrorDeSalida e;
  gboolean ok = secret_password_store_binary_sync(
      &ESQUEMA, SECRET_COLLECTION_DEFAULT, etiqueta.c_str(), valor.get(), nullptr, e.salida(),
      "service", servicio.c_str(), "account", cuenta.c_str(), nullptr);
  if (!ok || e) return std::unexpected(fallo_o_generico(e, "the item was not stored"));
  return {};
}

std::expected<std::string, FalloDeLlavero> LlaveroSecret::leer(const std::string& servicio,
                                                               const std::string& cuenta) {
  ErrorDeSalida e;
  Valor valor(secret_password_lookup_binary_sync(&ESQUEMA, nullptr, e.salida(), "service",
                                                 servicio.c_str(), "account", cuenta.c_str(),
                                                 nullptr));
  if (e) return std::unexpected(fallo_de(e));
  if (!valor) return std::unexpected(fallo_sin_entrada());
  gsize largo = 0;
  const gchar* datos = secret_value_get(valor.get(), &largo);
  if (largo > 0 && !g_utf8_validate_len(datos, largo, nullptr))
    return std::unexpected(fallo_no_es_utf8());
  return std::string(datos, largo);
}

std::expected<void, FalloDeLlavero> LlaveroSecret::borrar(const std::string& servicio,
                                                          const std::string& cuenta) {
  ErrorDeSalida e;
  gboolean borrado =
      secret_password_clear_sync(&ESQUEMA, nullptr, e.salida(), "service", servicio.c_str(),
                                 "account", cuenta.c_str(), nullptr);
  if (e) return std::unexpected(fallo_de(e));
  if (!borrado) return std::unexpected(fallo_sin_entrada());
  return {};
}

}  // namespace kit::gtk

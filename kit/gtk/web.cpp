// The web side shared by every window: one persistent WebKit context whose
// cookies and storage live in the program's data folder, an ephemeral one
// for incognito windows, and the user content (the page script).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "kit/formato.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/gtk/objetos.hpp"

#if defined(QUILLORA_SUSTITUTO)
#include "sustituto.hpp"
#endif

namespace kit::gtk {

namespace fs = std::filesystem;

namespace {

#if defined(QUILLORA_SUSTITUTO)
// Only a build for the local stand-in service trusts its test certificate,
// and only for the loopback host names it is made for.
void confiar_en_el_sustituto(WebKitWebContext* ctx) {
  ErrorDeSalida e;
  const char* ruta = sustituto::certificado;
  GTlsCertificate* c = g_tls_certificate_new_from_file(ruta, e.salida());
  if (!c) {
    std::fprintf(stderr, "[kit] the stand-in's certificate %s cannot be read: %s\n", ruta, e.mensaje().c_str());
    return;
  }
  for (const char* anfitrion : {"127.0.0.1", "localhost"}) {
    webkit_web_context_allow_tls_certificate_for_host(ctx, c, anfitrion);
  }
  g_object_unref(c);
}
#endif

}  // namespace

Resultado<void> AplicacionGtk::preparar_web() {
  auto datos = carpeta_de_datos();
  if (!datos) return std::unexpected(datos.error());
  auto cache = carpeta_xdg("XDG_CACHE_HOME", ".cache", contexto_.identidad.identificador);
  if (!cache) return std::unexpected(cache.error());
  fs::path base = *datos / "webview";
  fs::path base_cache = *cache / "webview";
  std::error_code ec;
  fs::create_directories(base, ec);
  WebKitWebsiteDataManager* gestor = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", base_cache.c_str(), nullptr);
  contexto_web_ = webkit_web_context_new_with_website_data_manager(gestor);
  // Cookies are not kept by the data manager alone: they need a file.
  fs::path cookies = base / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(gestor),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(gestor);
  contexto_efimero_ = webkit_web_context_new_ephemeral();
  contenido_ = webkit_user_content_manager_new();
#if defined(QUILLORA_SUSTITUTO)
  confiar_en_el_sustituto(contexto_web_);
  confiar_en_el_sustituto(contexto_efimero_);
#endif
  return {};
}

Resultado<void> AplicacionGtk::emitir(const std::string&, const std::string&) {
  return std::unexpected(std::string("events are not available: the page channel is not set up"));
}

}  // namespace kit::gtk

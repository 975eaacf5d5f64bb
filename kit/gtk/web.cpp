// The web side shared by every window: one persistent WebKit context whose
// cookies and storage live in the program's data folder, an ephemeral one
// for incognito windows, and the user content (the page script).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "kit/canal.hpp"
#include "kit/formato.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/gtk/instalaciones_gtk.hpp"
#include "kit/gtk/objetos.hpp"
#include "kit/guion_de_pagina.hpp"
#include "kit/recursos.hpp"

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

// ------------------------------------------------------------ answers

GBytes* bytes_de(std::string&& texto) {
  auto* propio = new std::string(std::move(texto));
  return g_bytes_new_with_free_func(propio->data(), propio->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, propio);
}

void terminar_con(WebKitURISchemeRequest* peticion, int estado, const char* tipo,
                  const std::vector<std::pair<std::string, std::string>>& cabeceras, std::string&& cuerpo) {
  gsize largo = cuerpo.size();
  Bytes datos(bytes_de(std::move(cuerpo)));
  Objeto<GInputStream> flujo(g_memory_input_stream_new_from_bytes(datos.get()));
  Objeto<WebKitURISchemeResponse> r(webkit_uri_scheme_response_new(flujo.get(), static_cast<gint64>(largo)));
  webkit_uri_scheme_response_set_status(r.get(), estado, nullptr);
  if (tipo) webkit_uri_scheme_response_set_content_type(r.get(), tipo);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [nombre, valor] : cabeceras) soup_message_headers_append(h, nombre.c_str(), valor.c_str());
  webkit_uri_scheme_response_set_http_headers(r.get(), h);  // takes h
  webkit_uri_scheme_request_finish_with_response(peticion, r.get());
}

void terminar_sin_respuesta(WebKitURISchemeRequest* peticion) {
  Error e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the call was dropped"));
  webkit_uri_scheme_request_finish_error(peticion, e.get());
}

// Finishes the page's request once, on the loop, from whichever thread the
// command answers. A call nobody answered ends as a dropped connection
// rather than a request left pending for ever.
class RespondedorDePeticion : public Respondedor {
 public:
  RespondedorDePeticion(std::weak_ptr<AplicacionGtk> app, WebKitURISchemeRequest* peticion, std::string origen)
      : app_(std::move(app)), peticion_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(peticion))), origen_(std::move(origen)) {}

  ~RespondedorDePeticion() override {
    if (!peticion_) return;
    WebKitURISchemeRequest* p = peticion_;
    en_el_bucle([p] {
      terminar_sin_respuesta(p);
      g_object_unref(p);
    });
  }

 protected:
  void enviar(bool exito, std::string contenido) override {
    WebKitURISchemeRequest* p = std::exchange(peticion_, nullptr);
    if (!p) return;
    auto http = std::make_shared<canal::RespuestaHttp>(canal::respuesta_http(exito, std::move(contenido), origen_));
    en_el_bucle([p, http] {
      terminar_con(p, http->estado, nullptr, http->cabeceras, std::move(http->cuerpo));
      g_object_unref(p);
    });
  }

 private:
  void en_el_bucle(std::function<void()> f) {
    auto app = app_.lock();
    if (app && app->en_hilo_del_bucle()) {
      f();
    } else if (app) {
      app->en_el_bucle(std::move(f));
    } else {
      // No application: the loop is gone with it; let the request go.
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      }, new std::function<void()>(std::move(f)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
    }
  }

  std::weak_ptr<AplicacionGtk> app_;
  WebKitURISchemeRequest* peticion_;
  std::string origen_;
};

std::string cabecera(SoupMessageHeaders* h, const char* nombre) {
  const char* v = h ? soup_message_headers_get_one(h, nombre) : nullptr;
  return v ? v : "";
}

std::string etiqueta_de(WebKitWebView* vista) {
  const char* e = vista ? static_cast<const char*>(g_object_get_data(G_OBJECT(vista), "kit-etiqueta")) : nullptr;
  return e ? e : "";
}

// The whole body in one buffer. WebKit gives no length and a stream that
// cannot seek, so the body is read in pieces that grow with it and joined
// once at the end: one copy, whatever the size.
std::string leer_cuerpo(WebKitURISchemeRequest* peticion) {
  GInputStream* flujo = webkit_uri_scheme_request_get_http_body(peticion);
  if (!flujo) return {};
  Objeto<GInputStream> propio(flujo);
  struct Pieza {
    std::unique_ptr<char[]> datos;  // left uninitialised: only what is read is touched
    size_t largo;
  };
  std::vector<Pieza> piezas;
  size_t total = 0;
  for (;;) {
    size_t pedido = std::max<size_t>(1 << 20, total);
    Pieza p{std::unique_ptr<char[]>(new char[pedido]), 0};
    gsize n = 0;
    ErrorDeSalida e;
    bool ok = g_input_stream_read_all(flujo, p.datos.get(), pedido, &n, nullptr, e.salida());
    if (!ok) std::fprintf(stderr, "[kit] a page call's body could not be read: %s\n", e.mensaje().c_str());
    p.largo = n;
    total += n;
    if (n > 0) piezas.push_back(std::move(p));
    if (!ok || n < pedido) break;  // read_all stops short only at the end
  }
  std::string cuerpo;
  cuerpo.reserve(total);
  for (auto& p : piezas) {
    cuerpo.append(p.datos.get(), p.largo);
    p.datos.reset();
  }
  return cuerpo;
}

void al_llamar(WebKitURISchemeRequest* peticion, gpointer datos) {
  static_cast<AplicacionGtk*>(datos)->atender_llamada(peticion);
}

void al_pedir_recurso(WebKitURISchemeRequest* peticion, gpointer datos) {
  static_cast<AplicacionGtk*>(datos)->servir_recurso_propio(peticion);
}

}  // namespace

void AplicacionGtk::atender_llamada(WebKitURISchemeRequest* peticion) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(peticion);
  // The web view sets Origin; nothing the page puts in the body stands for it.
  std::string origen = cabecera(h, "Origin");
  const char* metodo = webkit_uri_scheme_request_get_http_method(peticion);
  if (metodo && std::string_view(metodo) == "OPTIONS") {
    terminar_con(peticion, 204, nullptr, canal::cabeceras_de_preflight(origen), std::string());
    return;
  }
  auto comando = canal::comando_de_url(webkit_uri_scheme_request_get_uri(peticion));
  if (!comando || !canal_ || !metodo || std::string_view(metodo) != "POST") {
    terminar_sin_respuesta(peticion);
    return;
  }
  canal::PeticionDeCanal p;
  p.comando = std::move(*comando);
  p.tipo_de_contenido = cabecera(h, "Content-Type");
  if (h && soup_message_headers_get_one(h, std::string(canal::cabecera_de_clave).c_str())) {
    p.clave = cabecera(h, std::string(canal::cabecera_de_clave).c_str());
  }
  p.origen = origen;
  WebKitWebView* vista = webkit_uri_scheme_request_get_web_view(peticion);
  p.etiqueta_de_vista = etiqueta_de(vista);
  p.etiqueta_de_ventana = p.etiqueta_de_vista;  // one web view per window, under the window's label
  p.cuerpo = leer_cuerpo(peticion);
  auto yo = std::static_pointer_cast<AplicacionGtk>(shared_from_this());
  auto respuesta = std::make_shared<RespondedorDePeticion>(yo, peticion, origen);
  canal_->recibir(yo, std::move(p), respuesta);
  // A dropped call is finished without an answer when the last holder of
  // its respondedor lets go (here, for a dropped or synchronous call).
}

void AplicacionGtk::servir_recurso_propio(WebKitURISchemeRequest* peticion) {
  if (!contexto_.recursos) {
    terminar_sin_respuesta(peticion);
    return;
  }
  auto r = servir_recurso(*contexto_.recursos, contexto_.seguridad, webkit_uri_scheme_request_get_uri(peticion));
  if (!r || !*r) {
    Error e(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s",
                        r ? "not found" : r.error().c_str()));
    webkit_uri_scheme_request_finish_error(peticion, e.get());
    return;
  }
  auto& recurso = **r;
  std::string cuerpo(recurso.cuerpo.begin(), recurso.cuerpo.end());
  terminar_con(peticion, 200, recurso.tipo_de_contenido.c_str(),
               {{"Content-Type", recurso.tipo_de_contenido}, {"Content-Security-Policy", recurso.politica}},
               std::move(cuerpo));
}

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

  // The command channel and the program's own pages.
  std::shared_ptr<const ReglasDeAcceso> reglas = contexto_.reglas;
  if (!reglas) reglas = std::make_shared<ReglasDeAcceso>();  // nothing allowed
  instalaciones_ = std::make_shared<Instalaciones>();
  retenidos_ = instalar_instalaciones_comunes(*instalaciones_, extension_gtk());
  auto canal = canal::crear_canal(reglas, comandos_, instalaciones_);
  if (!canal) return std::unexpected(canal.error());
  canal_ = std::make_unique<canal::Canal>(std::move(*canal));
  std::string guion = guion_de_pagina(canal_->clave().texto(), contexto_.seguridad.congelar_prototipo);
  WebKitUserScript* s = webkit_user_script_new(guion.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contenido_, s);
  webkit_user_script_unref(s);
  for (WebKitWebContext* ctx : {contexto_web_, contexto_efimero_}) {
    std::string ipc(canal::esquema_del_canal), propio(canal::esquema_de_recursos);
    webkit_web_context_register_uri_scheme(ctx, ipc.c_str(), al_llamar, this, nullptr);
    webkit_web_context_register_uri_scheme(ctx, propio.c_str(), al_pedir_recurso, this, nullptr);
    WebKitSecurityManager* seguridad = webkit_web_context_get_security_manager(ctx);
    for (const std::string& e : {ipc, propio}) {
      webkit_security_manager_register_uri_scheme_as_secure(seguridad, e.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(seguridad, e.c_str());
    }
  }
#if defined(QUILLORA_SUSTITUTO)
  confiar_en_el_sustituto(contexto_web_);
  confiar_en_el_sustituto(contexto_efimero_);
#endif
  return {};
}

// Events stay small: each is one short statement run in every page.
Resultado<void> AplicacionGtk::emitir(const std::string& evento, const std::string& carga_json) {
  auto guion = guion_de_entrega(evento, carga_json);
  if (!guion) return std::unexpected(formatear("the payload of event {} is not valid JSON", evento));
  auto yo = shared_from_this();
  auto texto = std::make_shared<std::string>(std::move(*guion));
  auto entregar = [this, yo, texto] {
    std::vector<WebKitWebView*> vistas;
    {
      std::lock_guard l(m_);
      for (const auto& [etiqueta, v] : ventanas_) {
        if (v->vista()) vistas.push_back(v->vista());
      }
    }
    for (WebKitWebView* v : vistas) {
      webkit_web_view_evaluate_javascript(v, texto->c_str(), static_cast<gssize>(texto->size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  };
  if (en_hilo_del_bucle()) {
    entregar();
  } else {
    en_el_bucle(entregar);
  }
  return {};
}

}  // namespace kit::gtk

// The web side shared by every window: one persistent WebKit context whose
// cookies and storage live in the program's data folder, an ephemeral one
// for incognito windows, and the user content (the page script).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>

#include "kit/base/archivos.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/acceso.hpp"
#include "kit/canal/canal.hpp"
#include "kit/canal/guion_de_pagina.hpp"
#include "kit/canal/recursos.hpp"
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
    std::fprintf(stderr, "[kit] the stand-in's certificate %s cannot be read: %s\n", ruta,
                 e.mensaje().c_str());
    return;
  }
  for (const char* anfitrion : {"127.0.0.1", "localhost"}) {
    webkit_web_context_allow_tls_certificate_for_host(ctx, c, anfitrion);
  }
  g_object_unref(c);
}
#endif

// ---------------------------------------------------------- downloads

// Whatever starts a download (an <a download>, a blob, a response that got
// past the policy of ventana.cpp), it ends before a destination is chosen,
// so no file is created and none that exists is removed.
gboolean al_decidir_destino(WebKitDownload* descarga, gchar*, gpointer) {
  webkit_download_cancel(descarga);
  return TRUE;  // handled: the default, which picks a file in Downloads, never runs
}

void al_empezar_descarga(WebKitWebContext*, WebKitDownload* descarga, gpointer) {
  g_signal_connect(descarga, "decide-destination", G_CALLBACK(al_decidir_destino), nullptr);
  webkit_download_cancel(descarga);
}

// ------------------------------------------------------------ answers

GBytes* bytes_de(std::string&& texto) {
  auto* propio = new std::string(std::move(texto));
  return g_bytes_new_with_free_func(
      propio->data(), propio->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      propio);
}

void terminar_con(WebKitURISchemeRequest* peticion, int estado, const char* tipo,
                  const std::vector<std::pair<std::string, std::string>>& cabeceras,
                  std::string&& cuerpo) {
  gsize largo = cuerpo.size();
  Bytes datos(bytes_de(std::move(cuerpo)));
  Objeto<GInputStream> flujo(g_memory_input_stream_new_from_bytes(datos.get()));
  Objeto<WebKitURISchemeResponse> r(
      webkit_uri_scheme_response_new(flujo.get(), static_cast<gint64>(largo)));
  webkit_uri_scheme_response_set_status(r.get(), estado, nullptr);
  if (tipo) webkit_uri_scheme_response_set_content_type(r.get(), tipo);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [nombre, valor] : cabeceras)
    soup_message_headers_append(h, nombre.c_str(), valor.c_str());
  webkit_uri_scheme_response_set_http_headers(r.get(), h);  // takes h
  webkit_uri_scheme_request_finish_with_response(peticion, r.get());
}

void terminar_sin_respuesta(WebKitURISchemeRequest* peticion) {
  Error e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the call was dropped"));
  webkit_uri_scheme_request_finish_error(peticion, e.get());
}

// Runs `f` on the application's loop (at once when already there).
void en_el_bucle_de(const std::weak_ptr<AplicacionGtk>& app_debil, std::function<void()> f) {
  auto app = app_debil.lock();
  if (app && app->en_hilo_del_bucle()) {
    f();
  } else if (app) {
    app->en_el_bucle(std::move(f));
  } else {
    // No application: the loop is gone with it; let the answer go.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(f)),
        [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }
}

// Finishes the page's request once, on the loop, from whichever thread the
// command answers. A call nobody answered ends as a dropped connection
// rather than a request left pending for ever.
class RespondedorDePeticion : public Respondedor {
 public:
  RespondedorDePeticion(std::weak_ptr<AplicacionGtk> app, WebKitURISchemeRequest* peticion,
                        std::string origen, AplicacionGtk::MedidaDeLlamada medida = nullptr,
                        std::chrono::steady_clock::time_point llegada = {})
      : app_(std::move(app)),
        peticion_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(peticion))),
        origen_(std::move(origen)),
        medida_(std::move(medida)),
        llegada_(llegada) {}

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
    auto http = std::make_shared<canal::RespuestaHttp>(
        canal::respuesta_http(exito, std::move(contenido), origen_));
    en_el_bucle([p, http, medida = std::move(medida_), llegada = llegada_] {
      terminar_con(p, http->estado, nullptr, http->cabeceras, std::move(http->cuerpo));
      g_object_unref(p);
      if (medida) medida(std::chrono::steady_clock::now() - llegada);
    });
  }

 private:
  void en_el_bucle(std::function<void()> f) { en_el_bucle_de(app_, std::move(f)); }

  std::weak_ptr<AplicacionGtk> app_;
  WebKitURISchemeRequest* peticion_;
  std::string origen_;
  AplicacionGtk::MedidaDeLlamada medida_;
  std::chrono::steady_clock::time_point llegada_;
};

// Answers a relayed call once, on the loop: "+" and the JSON value, or "-"
// and the error text (what the relay expects). A call nobody answered is
// rejected as dropped, with no text of the program.
class RespondedorDeMensaje : public Respondedor {
 public:
  RespondedorDeMensaje(std::weak_ptr<AplicacionGtk> app, WebKitScriptMessageReply* respuesta,
                       JSCContext* contexto, AplicacionGtk::MedidaDeLlamada medida,
                       std::chrono::steady_clock::time_point llegada)
      : app_(std::move(app)),
        respuesta_(webkit_script_message_reply_ref(respuesta)),
        contexto_(JSC_CONTEXT(g_object_ref(contexto))),
        medida_(std::move(medida)),
        llegada_(llegada) {}

  ~RespondedorDeMensaje() override {
    if (!respuesta_) return;
    WebKitScriptMessageReply* r = respuesta_;
    JSCContext* c = contexto_;
    en_el_bucle_de(app_, [r, c] {
      webkit_script_message_reply_return_error_message(r, "the call was dropped");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

 protected:
  void enviar(bool exito, std::string contenido) override {
    WebKitScriptMessageReply* r = std::exchange(respuesta_, nullptr);
    if (!r) return;
    JSCContext* c = contexto_;
    contenido.insert(contenido.begin(), exito ? '+' : '-');
    auto texto = std::make_shared<std::string>(std::move(contenido));
    en_el_bucle_de(app_, [r, c, texto, medida = std::move(medida_), llegada = llegada_] {
      Bytes b(bytes_de(std::move(*texto)));
      JSCValue* v = jsc_value_new_string_from_bytes(c, b.get());
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
      if (medida) medida(std::chrono::steady_clock::now() - llegada);
    });
  }

 private:
  std::weak_ptr<AplicacionGtk> app_;
  WebKitScriptMessageReply* respuesta_;
  JSCContext* contexto_;
  AplicacionGtk::MedidaDeLlamada medida_;
  std::chrono::steady_clock::time_point llegada_;
};

gboolean al_recibir_mensaje(WebKitUserContentManager* contenido, JSCValue* valor,
                            WebKitScriptMessageReply* respuesta, gpointer datos) {
  static_cast<AplicacionGtk*>(datos)->atender_mensaje(contenido, valor, respuesta);
  return TRUE;
}

std::string cabecera(SoupMessageHeaders* h, const char* nombre) {
  const char* v = h ? soup_message_headers_get_one(h, nombre) : nullptr;
  return v ? v : "";
}

std::string etiqueta_de(WebKitWebView* vista) {
  const char* e = vista
                      ? static_cast<const char*>(g_object_get_data(G_OBJECT(vista), "kit-etiqueta"))
                      : nullptr;
  return e ? e : "";
}

// A page call's body. WebKit gives a stream that cannot seek, and no
// length unless the request says it. It stays in its request until the
// channel has admitted the call, which then reads it through the reader
// below (a small body on the loop, a big one or a piece on a thread of the
// blocking pool, so that the loop draws, takes shortcuts and answers other
// calls meanwhile), and no more of it than it allowed.

// Reads up to `cuanto` bytes at `destino`: how many (fewer only at the end
// of the stream), or nothing on an error.
std::optional<size_t> leer_en(GInputStream* flujo, char* destino, size_t cuanto) {
  gsize n = 0;
  ErrorDeSalida e;
  if (!g_input_stream_read_all(flujo, destino, cuanto, &n, nullptr, e.salida())) {
    std::fprintf(stderr, "[kit] a page call's body could not be read: %s\n", e.mensaje().c_str());
    return std::nullopt;
  }
  return n;
}

// A body's stream: read wherever the channel reads it, closed and let go on
// the loop, to which WebKit's objects belong, as soon as the reader goes
// (at once for a refused call).
struct FlujoDeCuerpo {
  explicit FlujoDeCuerpo(GInputStream* f) : flujo(f) {}
  FlujoDeCuerpo(const FlujoDeCuerpo&) = delete;
  FlujoDeCuerpo& operator=(const FlujoDeCuerpo&) = delete;
  ~FlujoDeCuerpo() {
    auto cerrar = [](gpointer f) -> gboolean {
      g_input_stream_close(G_INPUT_STREAM(f), nullptr, nullptr);
      g_object_unref(f);
      return G_SOURCE_REMOVE;
    };
    if (g_main_context_is_owner(g_main_context_default()))
      cerrar(flujo);
    else
      g_idle_add_full(G_PRIORITY_DEFAULT, cerrar, flujo, nullptr);
  }
  GInputStream* flujo;
};

std::optional<size_t> largo_declarado(SoupMessageHeaders* h) {
  if (!h || soup_message_headers_get_encoding(h) != SOUP_ENCODING_CONTENT_LENGTH)
    return std::nullopt;
  goffset n = soup_message_headers_get_content_length(h);
  if (n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

void al_llamar(WebKitURISchemeRequest* peticion, gpointer datos) {
  static_cast<AplicacionGtk*>(datos)->contar_peticion_del_canal();
  static_cast<AplicacionGtk*>(datos)->atender_llamada(peticion);
}

void al_pedir_recurso(WebKitURISchemeRequest* peticion, gpointer datos) {
  static_cast<AplicacionGtk*>(datos)->contar_peticion_propia();
  static_cast<AplicacionGtk*>(datos)->servir_recurso_propio(peticion);
}

}  // namespace

void AplicacionGtk::atender_llamada(WebKitURISchemeRequest* peticion) {
  auto llegada =
      medida_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(peticion);
  // The web view sets Origin; nothing the page puts in the body stands for it.
  std::string origen = cabecera(h, "Origin");
  const char* metodo = webkit_uri_scheme_request_get_http_method(peticion);
  if (metodo && std::string_view(metodo) == "OPTIONS") {
    terminar_con(peticion, 204, nullptr, canal::cabeceras_de_preflight(origen), std::string());
    return;
  }
  auto comando = canal::comando_de_url(webkit_uri_scheme_request_get_uri(peticion), segmento_);
  if (!comando || !metodo || std::string_view(metodo) != "POST") {
    terminar_sin_respuesta(peticion);
    return;
  }
  canal::PeticionDeCanal p;
  p.comando = std::move(*comando);
  p.tipo_de_contenido = cabecera(h, "Content-Type");
  if (h && soup_message_headers_get_one(h, std::string(canal::CABECERA_DE_CLAVE).c_str())) {
    p.clave = cabecera(h, std::string(canal::CABECERA_DE_CLAVE).c_str());
  }
  if (h && soup_message_headers_get_one(h, std::string(canal::CABECERA_DE_TROZO).c_str()))
    p.trozo = cabecera(h, std::string(canal::CABECERA_DE_TROZO).c_str());
  p.origen = origen;
  WebKitWebView* vista = webkit_uri_scheme_request_get_web_view(peticion);
  p.etiqueta_de_vista = etiqueta_de(vista);
  p.etiqueta_de_ventana = p.etiqueta_de_vista;  // one web view per window, under the window's label
  // The body is read only once the channel has admitted the call.
  p.largo_declarado = largo_declarado(h);
  if (GInputStream* flujo = webkit_uri_scheme_request_get_http_body(peticion)) {
    p.lector = [f = std::make_shared<FlujoDeCuerpo>(flujo)](char* destino, size_t capacidad) {
      return leer_en(f->flujo, destino, capacidad);
    };
  }
  seguir_llamada(peticion, std::move(p), llegada);
}

// The call with its headers, on the loop; its body still in the request.
void AplicacionGtk::seguir_llamada(WebKitURISchemeRequest* peticion, canal::PeticionDeCanal p,
                                   std::chrono::steady_clock::time_point llegada) {
  auto yo = std::static_pointer_cast<AplicacionGtk>(shared_from_this());
  auto respuesta =
      std::make_shared<RespondedorDePeticion>(yo, peticion, p.origen, medida_, llegada);
  canal().recibir(yo, std::move(p), respuesta);
  // A dropped call is finished without an answer when the last holder of
  // its respondedor lets go (here, for a dropped or synchronous call).
}

void AplicacionGtk::atender_mensaje(WebKitUserContentManager* contenido, JSCValue* valor,
                                    WebKitScriptMessageReply* respuesta) {
  auto llegada =
      medida_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  auto yo = std::static_pointer_cast<AplicacionGtk>(shared_from_this());
  auto r = std::make_shared<RespondedorDeMensaje>(yo, respuesta, jsc_value_get_context(valor),
                                                  medida_, llegada);
  // Only the relay posts here (the handler exists in its world alone), and
  // it sends the origin its frame has in the browser.
  if (!jsc_value_is_string(valor)) return;  // dropped: r rejects the call as it goes
  Bytes texto(jsc_value_to_string_as_bytes(valor));
  gsize n = 0;
  const char* d = static_cast<const char*>(g_bytes_get_data(texto.get(), &n));
  auto m = leer_mensaje_del_relevo(std::string_view(d ? d : "", n));
  if (!m) return;
  canal::PeticionDeCanal p;
  p.comando = std::move(m->comando);
  p.tipo_de_contenido = canal::TIPO_JSON;
  p.cuerpo = m->cuerpo;
  p.clave = std::string(m->clave);
  p.origen = m->origen;
  const char* e = static_cast<const char*>(g_object_get_data(G_OBJECT(contenido), "kit-etiqueta"));
  p.etiqueta_de_vista = e ? e : "";
  p.etiqueta_de_ventana = p.etiqueta_de_vista;  // one web view per window, under the window's label
  canal().recibir(yo, std::move(p), std::move(r));
}

// ------------------------------------------------- who may call where

namespace {

// What the pages of one window may reach: local pages, and remote pages of
// these origins. Nothing: the window's pages may call nothing at all.
struct AlcanceDeVentana {
  bool local = false;
  std::vector<PatronDeUrl> remotos;
  bool nada() const { return !local && remotos.empty(); }
};

AlcanceDeVentana alcance_de(const ReglasDeAcceso* reglas, std::string_view etiqueta) {
  AlcanceDeVentana a;
  // Without permissions of its own the table does not bind the program's
  // own commands from local pages.
  if (!reglas || !reglas->permisos_propios) a.local = true;
  if (!reglas) return a;
  std::lock_guard candado(reglas->candado);
  for (const auto& [comando, entradas] : reglas->permitidos) {
    for (const auto& e : entradas) {
      // One web view per window, under the window's label.
      bool aqui =
          std::ranges::any_of(e.ventanas, [&](const auto& g) { return g.coincide(etiqueta); }) ||
          std::ranges::any_of(e.vistas, [&](const auto& g) { return g.coincide(etiqueta); });
      if (!aqui) continue;
      if (const auto* r = std::get_if<Remoto>(&e.contexto)) {
        if (std::ranges::find(a.remotos, r->patron) == a.remotos.end())
          a.remotos.push_back(r->patron);
      } else {
        a.local = true;
      }
    }
  }
  return a;
}

std::string minusculas(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A literal piece of a content rule's regular expression.
std::string literal_de_regla(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (std::string_view(".*+?^$[](){}|\\").find(c) != std::string_view::npos) r.push_back('\\');
    r.push_back(c);
  }
  return r;
}

// Frame addresses (as WebKit writes them) of the pages that may call.
std::vector<std::string> marcos_que_llaman(const AlcanceDeVentana& a) {
  std::vector<std::string> v;
  if (a.local) v.push_back(formatear("^{}://localhost/", canal::ESQUEMA_DE_RECURSOS));
  for (const auto& p : a.remotos) {
    std::string anfitrion =
        literal_de_regla(minusculas(p.esquema)) + "://" + literal_de_regla(minusculas(p.anfitrion));
    if (!p.puerto.empty()) anfitrion += ":" + literal_de_regla(p.puerto);
    v.push_back("^" + anfitrion + "/");
  }
  return v;
}

// The content rules of a window, applied in its web process before any
// request leaves it: the channel's scheme only from frames whose pages may
// call (none at all in a window that may call nothing), and there only at
// the launch's path segment, which only the relay knows (a sandboxed frame
// at an allowed address has that address as its frame URL, so the frame
// rule alone lets it through); the program's own pages only as a window's
// main frame. Rules apply in order: the segment's exception undoes the
// first block, not the one after it.
std::string reglas_de_contenido(const AlcanceDeVentana& a, std::string_view segmento) {
  auto bloquear = [](const std::string& filtro, const std::string& mas) {
    return "{\"trigger\":{\"url-filter\":" + json::cadena(filtro) + mas +
           "},\"action\":{\"type\":\"block\"}}";
  };
  std::string del_canal = std::string("^") + std::string(canal::ESQUEMA_DEL_CANAL) + ":";
  std::string reglas = "[" + bloquear(del_canal, "");
  auto marcos = marcos_que_llaman(a);
  if (!marcos.empty() && !segmento.empty()) {
    std::string su_ruta = "^" + literal_de_regla(canal::URL_DEL_CANAL) +
                          literal_de_regla(segmento) + "/" + literal_de_regla("?");
    reglas += ",{\"trigger\":{\"url-filter\":" + json::cadena(su_ruta) +
              ",\"url-filter-is-case-sensitive\":true},"
              "\"action\":{\"type\":\"ignore-previous-rules\"}}";
    std::string excepto = ",\"unless-frame-url\":[";
    for (size_t i = 0; i < marcos.size(); ++i) {
      if (i) excepto += ",";
      excepto += json::cadena(marcos[i]);
    }
    reglas += "," + bloquear(del_canal, excepto + "]");
  }
  std::string propio = std::string("^") + std::string(canal::ESQUEMA_DE_RECURSOS) + ":";
  return reglas + "," + bloquear(propio, ",\"load-context\":[\"child-frame\"]") + "]";
}

// The origins (as a frame reads its own) of the pages that may call.
std::vector<std::string> origenes_que_llaman(const AlcanceDeVentana& a) {
  std::vector<std::string> v;
  if (a.local) v.push_back(formatear("{}://localhost", canal::ESQUEMA_DE_RECURSOS));
  for (const auto& p : a.remotos) {
    std::string esquema = minusculas(p.esquema);
    std::string o = esquema + "://" + minusculas(p.anfitrion);
    bool por_defecto =
        (esquema == "https" && p.puerto == "443") || (esquema == "http" && p.puerto == "80");
    if (!p.puerto.empty() && !por_defecto) o += ":" + p.puerto;
    if (std::ranges::find(v, o) == v.end()) v.push_back(o);
  }
  return v;
}

// The same pages as user-script URL patterns (which match scheme and host;
// the port is left to the content rules and the access check).
std::vector<std::string> patrones_de_guion(const AlcanceDeVentana& a) {
  std::vector<std::string> v;
  if (a.local) v.push_back(formatear("{}://localhost/*", canal::ESQUEMA_DE_RECURSOS));
  for (const auto& p : a.remotos) {
    std::string patron = minusculas(p.esquema) + "://" + minusculas(p.anfitrion) + "/*";
    if (std::ranges::find(v, patron) == v.end()) v.push_back(patron);
  }
  return v;
}

struct ListaDePatrones {
  explicit ListaDePatrones(const std::vector<std::string>& v) : textos(v) {
    for (const auto& t : textos) punteros.push_back(t.c_str());
    punteros.push_back(nullptr);
  }
  const gchar* const* get() const { return punteros.data(); }
  std::vector<std::string> textos;
  std::vector<const gchar*> punteros;
};

struct CompilacionDeReglas {
  WebKitUserContentFilter* filtro = nullptr;
  std::string error;
  bool hecha = false;
};

void al_compilar_reglas(GObject* almacen, GAsyncResult* resultado, gpointer datos) {
  auto* c = static_cast<CompilacionDeReglas*>(datos);
  ErrorDeSalida e;
  c->filtro = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(almacen), resultado, e.salida());
  if (!c->filtro) c->error = e.mensaje();
  c->hecha = true;
}

}  // namespace

// WebKit compiles rules asynchronously and answers on the main loop; the
// few lists there are compile at start-up, before the loop runs.
Resultado<WebKitUserContentFilter*> AplicacionGtk::filtro_para(const std::string& reglas) {
  if (auto i = filtros_.find(reglas); i != filtros_.end()) return i->second;
  CompilacionDeReglas c;
  Bytes texto(g_bytes_new(reglas.data(), reglas.size()));
  std::string nombre = formatear("ventanas-{}", filtros_.size());
  webkit_user_content_filter_store_save(almacen_de_reglas_, nombre.c_str(), texto.get(), nullptr,
                                        al_compilar_reglas, &c);
  while (!c.hecha) g_main_context_iteration(nullptr, TRUE);
  if (!c.filtro)
    return std::unexpected(formatear("the content rules cannot be compiled: {}", c.error));
  filtros_.emplace(reglas, c.filtro);
  return c.filtro;
}

// Each window has a content manager of its own, because a script message
// says nothing of the web view it came from: the manager's label does. Its
// frames that may call get the page script that hands calls to the relay
// and the relay (which holds the key); every other frame, and every frame
// of a window that may call nothing, the script that refuses every call,
// with the channel's scheme shut to it.
WebKitUserContentManager* AplicacionGtk::contenido_para(const std::string& etiqueta) {
  WebKitUserContentManager* m = webkit_user_content_manager_new();
  g_object_set_data_full(G_OBJECT(m), "kit-etiqueta", g_strdup(etiqueta.c_str()), g_free);
  AlcanceDeVentana alcance = alcance_de(contexto()->reglas.get(), etiqueta);
  auto filtro = filtro_para(reglas_de_contenido(alcance, segmento_));
  if (!filtro) {
    // Nothing of ours may then post from this window.
    std::fprintf(stderr, "[kit] window %s: %s\n", etiqueta.c_str(), filtro.error().c_str());
    alcance = {};
  } else {
    webkit_user_content_manager_add_filter(m, *filtro);
  }
  auto poner = [m](const std::string& texto, const char* mundo, const gchar* const* si,
                   const gchar* const* no) {
    WebKitUserScript* s =
        mundo ? webkit_user_script_new_for_world(
                    texto.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, mundo, si, no)
              : webkit_user_script_new(texto.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, si, no);
    webkit_user_content_manager_add_script(m, s);
    webkit_user_script_unref(s);
  };
  if (alcance.nada() || !filtro) {
    poner(guion_sin_llamadas_, nullptr, nullptr, nullptr);
    return m;
  }
  ListaDePatrones patrones(patrones_de_guion(alcance));
  std::string mundo(MUNDO_DEL_RELEVO);
  poner(guion_con_relevo_, nullptr, patrones.get(), nullptr);
  poner(guion_sin_llamadas_, nullptr, nullptr, patrones.get());
  std::string relevo =
      guion_del_relevo(canal().clave().texto(), saludo_, segmento_, origenes_que_llaman(alcance));
  poner(relevo, mundo.c_str(), patrones.get(), nullptr);
  std::string senal = formatear("script-message-with-reply-received::{}", MANEJADOR_DEL_RELEVO);
  g_signal_connect(m, senal.c_str(), G_CALLBACK(al_recibir_mensaje), this);
  std::string nombre(MANEJADOR_DEL_RELEVO);
  webkit_user_content_manager_register_script_message_handler_with_reply(m, nombre.c_str(),
                                                                         mundo.c_str());
  return m;
}

void AplicacionGtk::servir_recurso_propio(WebKitURISchemeRequest* peticion) {
  const Contexto& contexto = *this->contexto();
  if (!contexto.recursos) {
    terminar_sin_respuesta(peticion);
    return;
  }
  auto r = servir_recurso(*contexto.recursos, contexto.seguridad,
                          webkit_uri_scheme_request_get_uri(peticion));
  if (!r || !*r) {
    Error e(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", r ? "not found" : r.error().c_str()));
    webkit_uri_scheme_request_finish_error(peticion, e.get());
    return;
  }
  auto& recurso = **r;
  std::string cuerpo(recurso.cuerpo.begin(), recurso.cuerpo.end());
  terminar_con(
      peticion, 200, recurso.tipo_de_contenido.c_str(),
      {{"Content-Type", recurso.tipo_de_contenido}, {"Content-Security-Policy", recurso.politica}},
      std::move(cuerpo));
}

Resultado<void> AplicacionGtk::preparar_web() {
  auto datos = carpeta_de_datos();
  if (!datos) return pasar_error(datos);
  auto cache = carpeta_xdg("XDG_CACHE_HOME", ".cache", identidad().identificador);
  if (!cache) return pasar_error(cache);
  fs::path base = *datos / "webview";
  fs::path base_cache = *cache / "webview";
  // Cookies and local storage live here: the folders are the owner's alone
  // (WebKit would make any that are missing readable by everyone).
  crear_carpetas(base, 0700);
  crear_carpetas(base_cache, 0700);
  WebKitWebsiteDataManager* gestor = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", base_cache.c_str(), nullptr);
  contexto_web_ = webkit_web_context_new_with_website_data_manager(gestor);
  // Cookies are not kept by the data manager alone: they need a file.
  fs::path cookies = base / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(gestor), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(gestor);
  contexto_efimero_ = webkit_web_context_new_ephemeral();

  // The relay's greeting and the channel's path segment: like the key, new
  // for each launch.
  auto azar = ClaveDeInvocacion::nueva();
  if (!azar) return pasar_error(azar);
  saludo_ = azar->texto();
  auto segmento = ClaveDeInvocacion::nueva();
  if (!segmento) return pasar_error(segmento);
  segmento_ = segmento->texto();
  bool congelar = contexto()->seguridad.congelar_prototipo;
  guion_con_relevo_ = guion_de_pagina_con_relevo(saludo_, congelar);
  guion_sin_llamadas_ = guion_de_pagina_sin_llamadas(congelar);

  // The content rules of the windows the rules name, and of those that may
  // call nothing, compiled now (a window of another label compiles its own).
  fs::path reglas = base_cache / "reglas-de-contenido";
  crear_carpetas(reglas, 0700);
  almacen_de_reglas_ = webkit_user_content_filter_store_new(reglas.c_str());
  std::vector<std::string> etiquetas = {std::string()};
  if (const auto* r = contexto()->reglas.get()) {
    std::lock_guard candado(r->candado);
    for (const auto& [comando, entradas] : r->permitidos)
      for (const auto& e : entradas)
        for (const auto& g : e.ventanas)
          if (g.texto().find_first_of("*?[") == std::string::npos &&
              std::ranges::find(etiquetas, g.texto()) == etiquetas.end())
            etiquetas.push_back(g.texto());
  }
  for (const auto& e : etiquetas) {
    auto f = filtro_para(reglas_de_contenido(alcance_de(contexto()->reglas.get(), e), segmento_));
    if (!f) return pasar_error(f);
  }
  for (WebKitWebContext* ctx : {contexto_web_, contexto_efimero_}) {
    std::string ipc(canal::ESQUEMA_DEL_CANAL), propio(canal::ESQUEMA_DE_RECURSOS);
    webkit_web_context_register_uri_scheme(ctx, ipc.c_str(), al_llamar, this, nullptr);
    webkit_web_context_register_uri_scheme(ctx, propio.c_str(), al_pedir_recurso, this, nullptr);
    g_signal_connect(ctx, "download-started", G_CALLBACK(al_empezar_descarga), nullptr);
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
  if (!guion)
    return std::unexpected(formatear("the payload of event {} is not valid JSON", evento));
  auto yo = shared_from_this();
  auto texto = std::make_shared<std::string>(std::move(*guion));
  auto entregar = [this, yo, texto] {
    std::vector<WebKitWebView*> vistas;
    for (const auto& v : ventanas()) {
      if (auto* w = static_cast<VentanaGtk*>(v.get())->vista()) vistas.push_back(w);
    }
    for (WebKitWebView* v : vistas) {
      webkit_web_view_evaluate_javascript(v, texto->c_str(), static_cast<gssize>(texto->size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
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

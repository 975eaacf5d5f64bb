#include "kit/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <optional>

#include "kit/direccion.hpp"
#include "kit/formato.hpp"

namespace kit::http {

namespace detalle {
// Generated at build time from kit/raices/raices-web.pem.
extern const std::string_view raices_web[];
extern const size_t cantidad_de_raices_web;
}  // namespace detalle

namespace pruebas {
// Defined only by the test helper library (tests/ayuda), never in the
// program: extra PEM roots for the tests' own server. Unresolved, it is null.
[[gnu::weak]] std::string raices_adicionales();
}  // namespace pruebas

namespace {

const std::string& raices_integradas() {
  static const std::string pem = [] {
    std::string s;
    for (size_t i = 0; i < detalle::cantidad_de_raices_web; ++i) s.append(detalle::raices_web[i]);
    return s;
  }();
  return pem;
}

// The trust store of the built-in roots (and the tests' extra ones): reading
// some 140 certificates from PEM text takes tens of milliseconds, far more
// than the rest of a call to a near server, so each thread keeps the store
// it made for its next calls (the runtime's workers live as long as the
// program). OpenSSL fills caches inside certificates as it uses them, so a
// store is never shared between threads. Made again when the tests' extra
// roots change.
struct AlmacenDelHilo {
  X509_STORE* almacen = nullptr;
  std::string adicionales;
  ~AlmacenDelHilo() {
    if (almacen) X509_STORE_free(almacen);
  }
};

X509_STORE* almacen_de_raices() {
  thread_local AlmacenDelHilo propio;
  std::string adicionales = pruebas::raices_adicionales ? pruebas::raices_adicionales() : std::string();
  if (!propio.almacen || adicionales != propio.adicionales) {
    X509_STORE* nuevo = X509_STORE_new();
    if (!nuevo) return nullptr;
    size_t cuantas = 0;
    const std::string* textos[] = {&raices_integradas(), &adicionales};
    for (const std::string* pem : textos) {
      BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
      if (!bio) break;
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        cuantas += X509_STORE_add_cert(nuevo, x) == 1;
        X509_free(x);
      }
      BIO_free(bio);
    }
    ERR_clear_error();  // the end of the text reads as an error
    if (cuantas == 0) {
      X509_STORE_free(nuevo);
      return nullptr;
    }
    if (propio.almacen) X509_STORE_free(propio.almacen);  // a context that uses it holds its own reference
    propio.almacen = nuevo;
    propio.adicionales = std::move(adicionales);
  }
  X509_STORE_up_ref(propio.almacen);
  return propio.almacen;
}

// Gives each connection's TLS context this thread's store, in place of the
// one libcurl made (which holds nothing: no file, folder or text of roots is
// set). libcurl calls it on the thread that makes the call.
CURLcode al_preparar_tls(CURL*, void* contexto, void*) {
  X509_STORE* almacen = almacen_de_raices();
  if (!almacen) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(contexto), almacen);
  X509_STORE_free(almacen);
  return CURLE_OK;
}

void iniciar_curl() {
  static std::once_flag una_vez;
  std::call_once(una_vez, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

uint64_t ms_desde(std::chrono::steady_clock::time_point inicio) {
  auto d = std::chrono::steady_clock::now() - inicio;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool valor_de_encabezado_valido(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool nombre_de_encabezado_valido(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool igual_sin_caja(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What the header callback learns while the exchange runs.
struct Intercambio {
  std::chrono::steady_clock::time_point inicio;
  uint16_t estado = 0;
  bool hay_ubicacion = false;
  std::vector<Encabezado> encabezados;
  // Set at the end of the headers of an answer that is not informational.
  bool encabezados_finales = false;
  bool redireccion = false;
  uint64_t milisegundos = 0;
  std::string cuerpo;
};

size_t al_recibir_encabezado(char* datos, size_t tamano, size_t cuantos, void* p) {
  auto& x = *static_cast<Intercambio*>(p);
  size_t largo = tamano * cuantos;
  std::string_view linea(datos, largo);
  if (linea.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an informational one).
    x.estado = 0;
    x.hay_ubicacion = false;
    x.encabezados.clear();
    x.encabezados_finales = false;
    x.redireccion = false;
    x.cuerpo.clear();
    auto blanco = linea.find(' ');
    if (blanco != std::string_view::npos && blanco + 4 <= linea.size()) {
      unsigned v = 0;
      bool ok = true;
      for (size_t i = blanco + 1; i < blanco + 4; ++i) {
        if (linea[i] < '0' || linea[i] > '9') ok = false;
        v = v * 10 + static_cast<unsigned>(linea[i] - '0');
      }
      if (ok) x.estado = static_cast<uint16_t>(v);
    }
    return largo;
  }
  if (linea == "\r\n" || linea == "\n") {
    if (x.estado >= 200) {
      x.encabezados_finales = true;
      x.redireccion = x.estado >= 300 && x.estado < 400 && x.hay_ubicacion;
      x.milisegundos = ms_desde(x.inicio);
    }
    return largo;
  }
  auto dos_puntos = linea.find(':');
  if (dos_puntos != std::string_view::npos) {
    std::string_view nombre = linea.substr(0, dos_puntos);
    std::string_view valor = linea.substr(dos_puntos + 1);
    while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.remove_prefix(1);
    while (!valor.empty() && (valor.back() == '\n' || valor.back() == '\r' || valor.back() == ' ' ||
                              valor.back() == '\t'))
      valor.remove_suffix(1);
    if (igual_sin_caja(nombre, "location")) x.hay_ubicacion = true;
    x.encabezados.push_back({std::string(nombre), std::string(valor)});
  }
  return largo;
}

size_t al_recibir_cuerpo(char* datos, size_t tamano, size_t cuantos, void* p) {
  auto& x = *static_cast<Intercambio*>(p);
  x.cuerpo.append(datos, tamano * cuantos);
  return tamano * cuantos;
}

std::string error_de_envio(std::string_view url) {
  return formatear("error sending request for url ({})", url);
}

}  // namespace

std::expected<std::string, std::string> preparar_url(std::string_view entrada) {
  auto d = Direccion::analizar(entrada);
  if (!d) return std::unexpected(std::string("builder error"));
  // A browser-valid http or https address always has a host; other schemes
  // are formed URLs this client will not speak.
  if (d->esquema() != "http" && d->esquema() != "https")
    return std::unexpected(formatear("builder error for url ({})", d->texto()));
  d->quitar_fragmento();  // never sent
  return d->texto();
}

std::string decodificar_utf8(std::string_view b) {
  std::string s;
  s.reserve(b.size());
  constexpr std::string_view reemplazo = "\xEF\xBF\xBD";
  size_t i = 0;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (k >= b.size()) return false;
    auto c = static_cast<unsigned char>(b[k]);
    return c >= lo && c <= hi;
  };
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i]);
    size_t largo = 0;  // bytes of a whole valid sequence
    size_t valido = 1; // bytes of the valid prefix consumed on failure
    if (c < 0x80) {
      largo = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (cont(i + 1)) largo = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (cont(i + 1, lo, hi)) {
        valido = 2;
        if (cont(i + 2)) largo = 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (cont(i + 1, lo, hi)) {
        valido = 2;
        if (cont(i + 2)) {
          valido = 3;
          if (cont(i + 3)) largo = 4;
        }
      }
    }
    if (largo) {
      s.append(b.substr(i, largo));
      i += largo;
    } else {
      s.append(reemplazo);
      i += valido;
    }
  }
  return s;
}

size_t cantidad_de_raices() { return detalle::cantidad_de_raices_web; }

std::expected<Cliente, std::string> Cliente::crear() {
  iniciar_curl();
  CURL* c = curl_easy_init();
  if (!c) return std::unexpected(std::string("builder error"));
  Cliente cliente(c);

  // The roots come from the thread's store (al_preparar_tls); no file or
  // folder of the system's is read.
  bool ok = curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &al_preparar_tls) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, maximo_de_redirecciones) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limite_de_tiempo.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &al_recibir_encabezado) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &al_recibir_cuerpo) == CURLE_OK;
  if (!ok) return std::unexpected(std::string("builder error"));
  return cliente;
}

Cliente::Cliente(Cliente&& otro) noexcept : manejador_(otro.manejador_) { otro.manejador_ = nullptr; }

Cliente& Cliente::operator=(Cliente&& otro) noexcept {
  if (this != &otro) {
    if (manejador_) curl_easy_cleanup(static_cast<CURL*>(manejador_));
    manejador_ = otro.manejador_;
    otro.manejador_ = nullptr;
  }
  return *this;
}

Cliente::~Cliente() {
  if (manejador_) curl_easy_cleanup(static_cast<CURL*>(manejador_));
}

std::expected<Respuesta, Fallo> Cliente::enviar(const Peticion& peticion,
                                                std::chrono::steady_clock::time_point inicio) {
  auto fallo = [&](std::string d) { return std::unexpected(Fallo{std::move(d), ms_desde(inicio)}); };
  CURL* c = static_cast<CURL*>(manejador_);
  if (!c) return fallo("builder error");

  auto url = preparar_url(peticion.url);
  if (!url) return fallo(url.error());

  // Header values that HTTP cannot carry refuse the request before anything
  // is sent; the value itself is never quoted.
  if (!valor_de_encabezado_valido(peticion.token_portador)) return fallo("builder error");
  for (const auto& e : peticion.encabezados)
    if (!nombre_de_encabezado_valido(e.nombre) || !valor_de_encabezado_valido(e.valor))
      return fallo("builder error");

  struct Lista {
    curl_slist* l = nullptr;
    ~Lista() { curl_slist_free_all(l); }
    bool poner(const std::string& s) {
      auto n = curl_slist_append(l, s.c_str());
      if (!n) return false;
      l = n;
      return true;
    }
  } lista;
  bool ok = true;
  if (!peticion.token_portador.empty()) ok = ok && lista.poner("Authorization: Bearer " + peticion.token_portador);
  for (const auto& e : peticion.encabezados) ok = ok && lista.poner(e.nombre + ": " + e.valor);
  ok = ok && lista.poner("Accept: */*") && lista.poner("Expect:");
  if (!ok) return fallo("builder error");

  Intercambio x;
  x.inicio = inicio;
  ok = curl_easy_setopt(c, CURLOPT_URL, url->c_str()) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_HTTPHEADER, lista.l) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_WRITEDATA, &x) == CURLE_OK;
  if (peticion.metodo == "GET") {
    ok = ok && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(peticion.cuerpo.size())) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDS, peticion.cuerpo.data()) == CURLE_OK;
    if (peticion.metodo != "POST")
      ok = ok && curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, peticion.metodo.c_str()) == CURLE_OK;
  }
  if (!ok) return fallo("builder error");

  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

  auto url_del_momento = [&](CURLINFO que) -> std::string {
    char* u = nullptr;
    if (curl_easy_getinfo(c, que, &u) == CURLE_OK && u) return u;
    return *url;
  };

  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    char* siguiente = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &siguiente);
    std::string u = siguiente ? std::string(siguiente) : url_del_momento(CURLINFO_EFFECTIVE_URL);
    return fallo(formatear("error following redirect for url ({})", u));
  }
  if (rc == CURLE_URL_MALFORMAT)
    return fallo(formatear("builder error for url ({})", url_del_momento(CURLINFO_EFFECTIVE_URL)));
  if (rc != CURLE_OK && !(x.encabezados_finales && !x.redireccion))
    return fallo(error_de_envio(url_del_momento(CURLINFO_EFFECTIVE_URL)));

  Respuesta r;
  long estado = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &estado) == CURLE_OK && estado > 0)
    r.estado = static_cast<uint16_t>(estado);
  else
    r.estado = x.estado;
  r.milisegundos = x.encabezados_finales ? x.milisegundos : ms_desde(inicio);
  r.encabezados = std::move(x.encabezados);
  if (rc == CURLE_OK) {
    r.cuerpo = std::move(x.cuerpo);
  } else {
    r.cuerpo_completo = false;  // the status stands; what came of the body is dropped
  }
  return r;
}

}  // namespace kit::http

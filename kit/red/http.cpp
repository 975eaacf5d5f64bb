#include "kit/red/http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/base/direccion.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/openssl.hpp"
#include "kit/red/intermediario.hpp"

namespace kit::http {

namespace detalle {
// Generated at build time from kit/red/raices/raices-web.pem.
extern const std::string_view raices_web[];
extern const size_t cantidad_de_raices_web;
}  // namespace detalle

namespace {

// Calls may still be in flight on other threads while the process exits:
// what they read is never destroyed.
std::mutex& m_adicionales = *new std::mutex;
std::string& adicionales_fijadas = *new std::string;  // PEM text; empty in the program

std::string raices_adicionales() {
  std::lock_guard l(m_adicionales);
  return adicionales_fijadas;
}

const std::string& raices_integradas() {
  static const std::string& pem = *new std::string([] {
    std::string s;
    for (size_t i = 0; i < detalle::cantidad_de_raices_web; ++i) s.append(detalle::raices_web[i]);
    return s;
  }());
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
  std::string adicionales = raices_adicionales();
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
    if (propio.almacen)
      X509_STORE_free(propio.almacen);  // a context that uses it holds its own reference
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
  std::call_once(una_vez, [] {
    preparar_openssl();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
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
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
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
  size_t limite = SIZE_MAX;
  bool cortado = false;  // the body passed the limit: the exchange was ended there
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
    while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t'))
      valor.remove_prefix(1);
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
  size_t largo = tamano * cuantos, cabe = x.limite - std::min(x.limite, x.cuerpo.size());
  if (largo > cabe) {
    // Nothing past the limit is read: ending the transfer here keeps a huge
    // answer from being downloaded at all.
    x.cuerpo.append(datos, cabe);
    x.cortado = true;
    return 0;
  }
  x.cuerpo.append(datos, largo);
  return largo;
}

bool hay_hilo_de_red();  // below, with the network thread

std::string error_de_envio(std::string_view url) {
  return formatear("error sending request for url ({})", url);
}

}  // namespace

void fijar_raices_adicionales(std::string pem) {
  std::lock_guard l(m_adicionales);
  adicionales_fijadas = std::move(pem);
}

Resultado<std::string> preparar_url(std::string_view entrada) {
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
  constexpr std::string_view REEMPLAZO = "\xEF\xBF\xBD";
  size_t i = 0;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (k >= b.size()) return false;
    auto c = static_cast<unsigned char>(b[k]);
    return c >= lo && c <= hi;
  };
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i]);
    size_t largo = 0;   // bytes of a whole valid sequence
    size_t valido = 1;  // bytes of the valid prefix consumed on failure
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
      s.append(REEMPLAZO);
      i += valido;
    }
  }
  return s;
}

size_t cantidad_de_raices() { return detalle::cantidad_de_raices_web; }

Resultado<Cliente> Cliente::crear() {
  iniciar_curl();
  if (!hay_hilo_de_red()) return std::unexpected(std::string("builder error"));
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
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAXIMO_DE_REDIRECCIONES) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(LIMITE_DE_TIEMPO.count())) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // The network thread's multi handle would keep connections, TLS
            // sessions, names and the CA store for later calls: none of it
            // outlives a call (the store comes from al_preparar_tls each time).
            curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_DNS_CACHE_TIMEOUT, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &al_recibir_encabezado) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &al_recibir_cuerpo) == CURLE_OK;
  if (!ok) return std::unexpected(std::string("builder error"));
  return cliente;
}

Cliente::Cliente(Cliente&& otro) noexcept : manejador_(otro.manejador_) {
  otro.manejador_ = nullptr;
}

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

namespace {

struct ListaDeEncabezados {
  curl_slist* l = nullptr;
  ListaDeEncabezados() = default;
  ListaDeEncabezados(const ListaDeEncabezados&) = delete;
  ListaDeEncabezados& operator=(const ListaDeEncabezados&) = delete;
  ~ListaDeEncabezados() { curl_slist_free_all(l); }
  bool poner(const std::string& s) {
    auto n = curl_slist_append(l, s.c_str());
    if (!n) return false;
    l = n;
    return true;
  }
};

// One exchange in flight: everything libcurl points into lives here, on
// the heap, until the exchange ends.
struct Operacion {
  CURL* c = nullptr;
  bool propio = false;  // the handle is cleaned up with the exchange
  Peticion peticion;
  std::string url;
  ListaDeEncabezados lista;
  Intercambio x;
  Cliente::AlTerminar al_terminar;
  ~Operacion() {
    if (c && propio) curl_easy_cleanup(c);
  }
};

std::unexpected<Fallo> fallo_de(std::string d, std::chrono::steady_clock::time_point inicio) {
  return std::unexpected(Fallo{std::move(d), ms_desde(inicio)});
}

// Sets up the handle for the request; a failure is the error text.
std::optional<std::string> preparar(Operacion& op) {
  CURL* c = op.c;
  const Peticion& peticion = op.peticion;
  if (!c) return "builder error";
  auto url = preparar_url(peticion.url);
  if (!url) return url.error();
  op.url = std::move(*url);

  // Header values that HTTP cannot carry refuse the request before anything
  // is sent; the value itself is never quoted.
  if (!valor_de_encabezado_valido(peticion.token_portador)) return "builder error";
  for (const auto& e : peticion.encabezados)
    if (!nombre_de_encabezado_valido(e.nombre) || !valor_de_encabezado_valido(e.valor))
      return "builder error";

  bool ok = true;
  if (!peticion.token_portador.empty())
    ok = ok && op.lista.poner("Authorization: Bearer " + peticion.token_portador);
  for (const auto& e : peticion.encabezados) ok = ok && op.lista.poner(e.nombre + ": " + e.valor);
  ok = ok && op.lista.poner("Accept: */*") && op.lista.poner("Expect:");
  if (!ok) return "builder error";

  op.x.limite = peticion.limite_del_cuerpo;
  // Asked here, on the caller's thread: the lookup may take a while and
  // must not hold the network thread.
  auto intermediario = intermediario_para(op.url);  // none: curl reads the environment itself
  // The one limit counts from the press, as the elapsed time does: a call
  // that waited for its set-up has only what is left of it.
  auto pasado = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - op.x.inicio);
  long queda = std::max<long>(1, static_cast<long>((LIMITE_DE_TIEMPO - pasado).count()));
  ok = curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::min<long>(queda, LIMITE_DE_TIEMPO.count())) ==
           CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_URL, op.url.c_str()) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_PROXY, intermediario ? intermediario->c_str() : nullptr) ==
           CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_HTTPHEADER, op.lista.l) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_HEADERDATA, &op.x) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_WRITEDATA, &op.x) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_PRIVATE, &op) == CURLE_OK;
  if (peticion.metodo == "GET") {
    ok = ok && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    ok = ok &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(peticion.cuerpo.size())) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDS, peticion.cuerpo.data()) == CURLE_OK;
    if (peticion.metodo != "POST")
      ok = ok && curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, peticion.metodo.c_str()) == CURLE_OK;
  }
  if (!ok) return "builder error";
  return std::nullopt;
}

// What came of an ended exchange.
Cliente::Desenlace concluir(Operacion& op, CURLcode rc) {
  CURL* c = op.c;
  Intercambio& x = op.x;
  auto inicio = x.inicio;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

  auto url_del_momento = [&](CURLINFO que) -> std::string {
    char* u = nullptr;
    if (curl_easy_getinfo(c, que, &u) == CURLE_OK && u) return u;
    return op.url;
  };

  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    char* siguiente = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &siguiente);
    std::string u = siguiente ? std::string(siguiente) : url_del_momento(CURLINFO_EFFECTIVE_URL);
    return fallo_de(formatear("error following redirect for url ({})", u), inicio);
  }
  if (rc == CURLE_URL_MALFORMAT)
    return fallo_de(
        formatear("builder error for url ({})", url_del_momento(CURLINFO_EFFECTIVE_URL)), inicio);
  bool cortado = rc == CURLE_WRITE_ERROR && x.cortado;
  if (rc != CURLE_OK && !cortado && !(x.encabezados_finales && !x.redireccion))
    return fallo_de(error_de_envio(url_del_momento(CURLINFO_EFFECTIVE_URL)), inicio);

  Respuesta r;
  long estado = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &estado) == CURLE_OK && estado > 0)
    r.estado = static_cast<uint16_t>(estado);
  else
    r.estado = x.estado;
  r.milisegundos = x.encabezados_finales ? x.milisegundos : ms_desde(inicio);
  r.encabezados = std::move(x.encabezados);
  if (rc == CURLE_OK || cortado) {
    r.cuerpo = std::move(x.cuerpo);
    r.cuerpo_cortado = cortado;
  } else {
    r.cuerpo_completo = false;  // the status stands; what came of the body is dropped
  }
  return r;
}

// The network thread: one multi handle drives every exchange in flight,
// through libcurl's socket interface on an epoll set of its own. Only the
// sockets that are ready and the timers that are due are handled, so a
// hundred exchanges waiting on a silent server cost nothing while another
// one connects (curl_multi_perform would walk every handle, each time).
// Requests come in through a queue and an eventfd; an ended exchange is
// reported from this thread, and its handle cleaned up here. At exit the
// thread is stopped and joined before OpenSSL's own clean-up runs (which
// registered earlier), so no exchange uses OpenSSL while it is torn down.
class Motor {
 public:
  static Motor& el() {
    static Motor motor;
    return motor;
  }

  // Whether the thread and the multi handle are there.
  bool disponible() const { return multi_ != nullptr; }

  // Gives the operation back when there is no network thread.
  std::unique_ptr<Operacion> entregar(std::unique_ptr<Operacion> op) {
    if (!multi_) return op;
    {
      std::lock_guard l(m_);
      entrantes_.push_back(std::move(op));
    }
    despertar();
    return nullptr;
  }

  ~Motor() {
    if (!multi_) return;
    {
      std::lock_guard l(m_);
      parar_ = true;
    }
    despertar();
    if (hilo_.joinable()) hilo_.join();
    for (auto& op : en_curso_) curl_multi_remove_handle(multi_, op->c);
    en_curso_.clear();
    entrantes_.clear();
    curl_multi_cleanup(multi_);
    close(despertador_);
    close(epoll_);
  }

 private:
  Motor() {
    iniciar_curl();
    int e = epoll_create1(EPOLL_CLOEXEC);
    int d = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    CURLM* m = e >= 0 && d >= 0 ? curl_multi_init() : nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = d;
    if (!m || epoll_ctl(e, EPOLL_CTL_ADD, d, &ev) != 0) {
      if (m) curl_multi_cleanup(m);
      if (d >= 0) close(d);
      if (e >= 0) close(e);
      return;
    }
    // No multiplexing: each exchange has its connection to itself.
    curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &al_cambiar_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    epoll_ = e;
    despertador_ = d;
    multi_ = m;
    try {
      hilo_ = std::thread([this] { correr(); });
    } catch (const std::system_error&) {
      curl_multi_cleanup(m);
      close(d);
      close(e);
      multi_ = nullptr;
    }
  }

  void despertar() {
    uint64_t uno = 1;
    // A full counter already wakes the thread; nothing else can fail here.
    [[maybe_unused]] auto n = write(despertador_, &uno, sizeof uno);
  }

  // libcurl tells which sockets to watch for what (on the network thread).
  static int al_cambiar_socket(CURL*, curl_socket_t s, int que, void* yo, void*) {
    int epoll = static_cast<Motor*>(yo)->epoll_;
    if (que == CURL_POLL_REMOVE) {
      epoll_ctl(epoll, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((que & CURL_POLL_IN) ? EPOLLIN : 0u) | ((que & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (epoll_ctl(epoll, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
      epoll_ctl(epoll, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }

  // How long epoll may wait: until libcurl's next timer, or for ever. Asked
  // of libcurl each time rather than kept from its timer callback: that
  // callback only tells of changes, and a wake-up a little early (libcurl
  // counts whole milliseconds) would lose the timer for good.
  static int espera_ms(CURLM* m) {
    long ms = -1;
    if (curl_multi_timeout(m, &ms) != CURLM_OK || ms < 0) return -1;
    return static_cast<int>(std::min(ms, 60'000L));
  }

  void correr() {
    CURLM* m = multi_;
    constexpr int CUANTOS = 64;
    epoll_event eventos[CUANTOS];
    int corriendo = 0;
    for (;;) {
      std::vector<std::unique_ptr<Operacion>> nuevas;
      {
        std::lock_guard l(m_);
        if (parar_) return;
        nuevas.swap(entrantes_);
      }
      for (auto& op : nuevas) {
        // Adding sets libcurl's timer to start the new exchange at once.
        if (curl_multi_add_handle(m, op->c) != CURLM_OK) {
          terminar(std::move(op), CURLE_FAILED_INIT);
          continue;
        }
        en_curso_.push_back(std::move(op));
      }
      int n = epoll_wait(epoll_, eventos, CUANTOS, espera_ms(m));
      for (int i = 0; i < n; ++i) {
        int fd = eventos[i].data.fd;
        if (fd == despertador_) {
          uint64_t cuenta;
          [[maybe_unused]] auto r = read(despertador_, &cuenta, sizeof cuenta);
          continue;
        }
        uint32_t e = eventos[i].events;
        int accion = ((e & (EPOLLIN | EPOLLHUP | EPOLLERR)) ? CURL_CSELECT_IN : 0) |
                     ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                     ((e & EPOLLERR) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(m, fd, accion, &corriendo);
      }
      if (espera_ms(m) == 0) curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &corriendo);
      recoger();
    }
  }

  // Reports the exchanges that ended.
  void recoger() {
    int quedan = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &quedan)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* c = msg->easy_handle;
      CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi_, c);
      auto it = std::find_if(en_curso_.begin(), en_curso_.end(),
                             [c](const auto& op) { return op->c == c; });
      if (it == en_curso_.end()) continue;
      auto op = std::move(*it);
      *it = std::move(en_curso_.back());
      en_curso_.pop_back();
      terminar(std::move(op), rc);
    }
  }

  static void terminar(std::unique_ptr<Operacion> op, CURLcode rc) {
    auto desenlace = concluir(*op, rc);
    auto al_terminar = std::move(op->al_terminar);
    op.reset();  // the client ends with the exchange, before it is reported
    if (al_terminar) al_terminar(std::move(desenlace));
  }

  std::mutex m_;
  // Set before the thread starts, never changed.
  CURLM* multi_ = nullptr;
  int epoll_ = -1;
  int despertador_ = -1;  // eventfd: new requests, or stop
  bool parar_ = false;
  std::vector<std::unique_ptr<Operacion>> entrantes_;
  // The network thread's alone.
  std::vector<std::unique_ptr<Operacion>> en_curso_;
  std::thread hilo_;
};

bool hay_hilo_de_red() { return Motor::el().disponible(); }

void comenzar(std::unique_ptr<Operacion> op) {
  auto inicio = op->x.inicio;
  if (auto error = preparar(*op)) {
    auto al_terminar = std::move(op->al_terminar);
    op.reset();
    al_terminar(fallo_de(std::move(*error), inicio));
    return;
  }
  if (auto devuelta = Motor::el().entregar(std::move(op))) {
    auto al_terminar = std::move(devuelta->al_terminar);
    devuelta.reset();
    al_terminar(fallo_de("builder error", inicio));
  }
}

}  // namespace

void Cliente::lanzar(Cliente cliente, Peticion peticion,
                     std::chrono::steady_clock::time_point inicio, AlTerminar al_terminar) {
  auto op = std::make_unique<Operacion>();
  op->c = static_cast<CURL*>(std::exchange(cliente.manejador_, nullptr));
  op->propio = true;
  op->peticion = std::move(peticion);
  op->x.inicio = inicio;
  op->al_terminar = std::move(al_terminar);
  comenzar(std::move(op));
}

Cliente::Desenlace Cliente::enviar(const Peticion& peticion,
                                   std::chrono::steady_clock::time_point inicio) {
  std::promise<Desenlace> prometido;
  auto futuro = prometido.get_future();
  auto op = std::make_unique<Operacion>();
  op->c = static_cast<CURL*>(manejador_);  // stays this client's
  op->peticion = peticion;
  op->x.inicio = inicio;
  op->al_terminar = [&prometido](Desenlace d) { prometido.set_value(std::move(d)); };
  comenzar(std::move(op));
  return futuro.get();
}

}  // namespace kit::http

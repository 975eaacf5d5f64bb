/*
 * Serves HTTPS on a loopback port for the tests. Certificates are made once per process, and
 * routes are set by path. Each connection is handled on its own thread, which reads one request,
 * records it, waits if its route says so, writes the route's answer and closes. One mutex guards
 * the routes, requests, byte counts, connections, pending queue, waiting count and stop flag.
 * Three condition variables wake request waiters, delayed handlers and idle threads. The
 * destructor stops everything, joins the accepting thread first and then the rest.
 */
#include "ayuda/servidor_https.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "kit/base/openssl.hpp"
#include "kit/red/http.hpp"

namespace ayuda {

namespace {

std::mutex m_raices;
// Every trusted root PEM, each after a newline. The whole text is handed to the HTTP layer on each
// change.
std::string raices;

// Lets unique_ptr call an OpenSSL free function without storing a function pointer.
template <class T, void (*F)(T*)>
struct Borrar {
  void operator()(T* p) const { F(p); }
};
using Clave = std::unique_ptr<EVP_PKEY, Borrar<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Borrar<X509, X509_free>>;

void exigir(bool ok, const char* que) {
  if (!ok) throw std::runtime_error(std::string("certificado de prueba: ") + que);
}

void extension(X509* cert, X509* emisor, int nid, const char* valor) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, emisor, cert, nullptr, nullptr, 0);
  // The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The issuer is set
  // so key-identifier extensions can refer to the authority's key.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
  exigir(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert nuevo_certificado(EVP_PKEY* clave, const char* nombre, long serie) {
  Cert c(X509_new());
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serie);
  // Valid from one day before now until 30 days after.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  X509_set_pubkey(c.get(), clave);
  X509_NAME* n = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(nombre),
                             -1, -1, 0);
  return c;
}

std::string pem_de_cert(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem_de_clave(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

Certificados fabricar(const char* nombre_ca, long serie) {
  kit::preparar_openssl();
  Clave clave_ca(EVP_EC_gen("P-256"));
  Clave clave(EVP_EC_gen("P-256"));
  exigir(clave_ca && clave, "claves");

  Cert ca = nuevo_certificado(clave_ca.get(), nombre_ca, serie);
  // Setting the issuer to the certificate's own subject makes the authority self-signed.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  exigir(X509_sign(ca.get(), clave_ca.get(), EVP_sha256()) > 0, "firma de la autoridad");

  Cert hoja = nuevo_certificado(clave.get(), "127.0.0.1", serie + 1);
  X509_set_issuer_name(hoja.get(), X509_get_subject_name(ca.get()));
  extension(hoja.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  extension(hoja.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  extension(hoja.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // The leaf names both the IP address and the host name, so a client may reach the server by
  // either.
  extension(hoja.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  extension(hoja.get(), ca.get(), NID_authority_key_identifier, "keyid");
  exigir(X509_sign(hoja.get(), clave_ca.get(), EVP_sha256()) > 0, "firma del servidor");

  return {pem_de_cert(ca.get()), pem_de_cert(hoja.get()), pem_de_clave(clave.get())};
}

std::string razon(uint16_t estado) {
  switch (estado) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Every code not listed above gets the reason text "Estado".
    default: return "Estado";
  }
}

// Compares header names without regard to ASCII case.
bool igual_sin_caja(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool escribir_todo(SSL* ssl, std::string_view s) {
  while (!s.empty()) {
    int n = SSL_write(ssl, s.data(), static_cast<int>(s.size()));
    // SSL_write may take only part of the text, so this loops; any result of 0 or less fails.
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const Certificados& certificados_de_prueba() {
  // Made on first use and shared by every server in the process. The serials are 1000 and 1001
  // here, and 2000 and 2001 for the other authority.
  static const Certificados c = fabricar("Autoridad de pruebas de Quillora", 1000);
  return c;
}

const Certificados& certificados_ajenos() {
  static const Certificados c = fabricar("Autoridad ajena", 2000);
  return c;
}

void confiar_en_raiz(const std::string& pem) {
  std::lock_guard l(m_raices);
  // A PEM that is already present is not added again.
  if (raices.find(pem) == std::string::npos) raices += "\n" + pem;
  kit::http::fijar_raices_adicionales(raices);
}

void olvidar_raices_de_prueba() {
  std::lock_guard l(m_raices);
  raices.clear();
  // An empty text removes the added roots.
  kit::http::fijar_raices_adicionales({});
}

std::optional<std::string> PeticionRecibida::encabezado(std::string_view nombre) const {
  for (const auto& [n, v] : encabezados)
    if (igual_sin_caja(n, nombre)) return v;
  return std::nullopt;
}

size_t PeticionRecibida::veces(std::string_view nombre) const {
  return static_cast<size_t>(
      std::count_if(encabezados.begin(), encabezados.end(),
                    [&](const auto& e) { return igual_sin_caja(e.first, nombre); }));
}

ServidorHttps::ServidorHttps(bool de_confianza) {
  // Requests to this server never go through a proxy of the environment.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // A client that hangs up mid-answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);

  const Certificados& c = de_confianza ? certificados_de_prueba() : certificados_ajenos();
  // Only the trusted server's authority is added to the roots. The other authority is never
  // trusted, so clients should refuse that server.
  if (de_confianza) confiar_en_raiz(c.ca_pem);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  exigir(ctx != nullptr, "contexto");
  contexto_ = ctx;
  // TLS 1.2 is the lowest version accepted.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* bc = BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bc, nullptr, nullptr, nullptr);
  BIO_free(bc);
  BIO* bk = BIO_new_mem_buf(c.clave_pem.data(), static_cast<int>(c.clave_pem.size()));
  EVP_PKEY* clave = PEM_read_bio_PrivateKey(bk, nullptr, nullptr, nullptr);
  BIO_free(bk);
  exigir(cert && clave && SSL_CTX_use_certificate(ctx, cert) == 1 &&
             SSL_CTX_use_PrivateKey(ctx, clave) == 1,
         "certificado del servidor");
  // The context holds references of its own to the certificate and key, so the local copies are
  // freed here.
  X509_free(cert);
  EVP_PKEY_free(clave);

  escucha_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  exigir(escucha_ >= 0, "socket");
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dir.sin_port = 0;
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  exigir(bind(escucha_, reinterpret_cast<sockaddr*>(&dir), sizeof dir) == 0, "bind");
  // Room for a burst of connections: tests keep a hundred calls hanging at once.
  exigir(listen(escucha_, 256) == 0, "listen");
  socklen_t largo = sizeof dir;
  getsockname(escucha_, reinterpret_cast<sockaddr*>(&dir), &largo);
  puerto_ = ntohs(dir.sin_port);
  aceptador_ = std::thread([this] { aceptar(); });
}

ServidorHttps::~ServidorHttps() {
  {
    std::lock_guard l(m_);
    parar_ = true;
    // Shutting each connection down wakes a handler that is blocked reading.
    for (int fd : conexiones_) shutdown(fd, SHUT_RDWR);
  }
  cambio_.notify_all();
  parada_.notify_all();
  hay_conexion_.notify_all();
  // Shutting the listener down makes accept4 fail, so the accepting thread sees parar_ and
  // returns.
  shutdown(escucha_, SHUT_RDWR);
  aceptador_.join();
  close(escucha_);
  // The threads are swapped out under the lock and joined outside it, because handlers take the
  // lock when they close.
  std::vector<std::thread> hilos;
  {
    std::lock_guard l(m_);
    hilos.swap(hilos_);
  }
  for (auto& h : hilos) h.join();
  // The context is freed last, after every handler has freed its SSL object.
  SSL_CTX_free(static_cast<SSL_CTX*>(contexto_));
}

std::string ServidorHttps::base() const { return "https://127.0.0.1:" + std::to_string(puerto_); }

void ServidorHttps::ruta(const std::string& camino, Ruta r) {
  std::lock_guard l(m_);
  // Replaces any earlier route at the same path. A handler reads the route when its request
  // arrives.
  rutas_[camino] = std::move(r);
}

void ServidorHttps::redirecciones(const std::string& prefijo, int cuantas,
                                  const std::string& destino) {
  for (int i = 0; i < cuantas; ++i) {
    // Builds a chain. For example, prefix "/r", 3 and "/fin" give /r/0 → /r/1, /r/1 → /r/2 and
    // /r/2 → /fin. With 0, no route is made.
    std::string siguiente = i + 1 == cuantas ? destino : prefijo + "/" + std::to_string(i + 1);
    ruta(prefijo + "/" + std::to_string(i),
         Ruta{302, {{"Location", siguiente}}, "", {}, false, false});
  }
}

uint64_t ServidorHttps::enviados(const std::string& camino) const {
  std::lock_guard l(m_);
  auto it = enviados_.find(camino);
  // A path never served gives 0.
  return it == enviados_.end() ? 0 : it->second;
}

std::vector<PeticionRecibida> ServidorHttps::peticiones() const {
  std::lock_guard l(m_);
  return peticiones_;
}

bool ServidorHttps::esperar_peticiones(size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(m_);
  // Counts requests to every path. The result is false when the limit passes before n requests are
  // recorded.
  return cambio_.wait_for(l, limite, [&] { return peticiones_.size() >= n; });
}

// One thread accepts. Each connection goes to a thread made beforehand and
// waiting for one, or, when none waits (a burst), to a new thread; then a
// new waiting thread is made for the next connection. Making a thread with a
// hundred connections open took a millisecond or more: this way it happens
// between connections, not while one waits.
void ServidorHttps::aceptar() {
  while (true) {
    int fd = accept4(escucha_, nullptr, nullptr, SOCK_CLOEXEC);
    bool a_uno_nuevo = false, otro_que_espere = false;
    {
      std::lock_guard l(m_);
      if (parar_) {
        if (fd >= 0) close(fd);
        return;
      }
      // A failed accept is retried unless the server is stopping.
      if (fd < 0) continue;
      conexiones_.push_back(fd);
      // When a thread waits, the connection is queued for it. Otherwise a new thread will serve
      // it.
      if (esperando_ > 0) {
        --esperando_;
        pendientes_.push_back(fd);
        hay_conexion_.notify_one();
      } else {
        a_uno_nuevo = true;
      }
      // The waiting count is raised before the spare thread exists, so the next connection does
      // not start a second one. For example, with 1 waiting, a connection takes it down to 0, and
      // one new waiter brings it back to 1.
      if (esperando_ == 0) {
        ++esperando_;
        otro_que_espere = true;
      }
    }
    // Only this thread adds threads, and the destructor joins it first.
    std::vector<std::thread> nuevos;
    // The threads are created outside the lock.
    if (a_uno_nuevo) nuevos.emplace_back([this, fd] { atender(fd); });
    if (otro_que_espere) nuevos.emplace_back([this] { esperar_conexion(); });
    std::lock_guard l(m_);
    for (auto& h : nuevos) hilos_.push_back(std::move(h));
  }
}

void ServidorHttps::esperar_conexion() {
  int fd;
  {
    std::unique_lock l(m_);
    hay_conexion_.wait(l, [&] { return parar_ || !pendientes_.empty(); });
    // Woken by the stop with nothing queued, the thread ends without serving.
    if (pendientes_.empty()) return;
    fd = pendientes_.front();
    pendientes_.pop_front();
  }
  atender(fd);
}

void ServidorHttps::atender(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(contexto_));
  SSL_set_fd(ssl, fd);
  auto cerrar = [&] {
    SSL_free(ssl);
    std::lock_guard l(m_);
    conexiones_.erase(std::remove(conexiones_.begin(), conexiones_.end(), fd), conexiones_.end());
    close(fd);
  };
  // A failed handshake, such as a client refusing the certificate, closes the connection without
  // an answer.
  if (SSL_accept(ssl) != 1) {
    cerrar();
    return;
  }

  std::string entrada;
  char buf[4096];
  size_t fin_cabecera;
  // Reads until the blank line; any bytes read past it are the start of the body.
  while ((fin_cabecera = entrada.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      cerrar();
      return;
    }
    entrada.append(buf, static_cast<size_t>(n));
  }
  PeticionRecibida p;
  std::string_view cabecera = std::string_view(entrada).substr(0, fin_cabecera);
  size_t fin_linea = cabecera.find("\r\n");
  std::string_view primera = cabecera.substr(0, fin_linea);
  // The method is the text before the first space, and the path is the text between the first and
  // last spaces. For example, "GET /a HTTP/1.1" gives "GET" and "/a".
  size_t b1 = primera.find(' '), b2 = primera.rfind(' ');
  p.metodo = std::string(primera.substr(0, b1));
  p.camino = std::string(primera.substr(b1 + 1, b2 - b1 - 1));
  size_t largo = 0;
  while (fin_linea != std::string_view::npos) {
    size_t inicio = fin_linea + 2;
    fin_linea = cabecera.find("\r\n", inicio);
    std::string_view linea = cabecera.substr(
        inicio, fin_linea == std::string_view::npos ? cabecera.npos : fin_linea - inicio);
    size_t dp = linea.find(':');
    // A header line without a colon is skipped.
    if (dp == std::string_view::npos) continue;
    std::string_view valor = linea.substr(dp + 1);
    while (!valor.empty() && valor.front() == ' ') valor.remove_prefix(1);
    p.encabezados.emplace_back(std::string(linea.substr(0, dp)), std::string(valor));
    if (igual_sin_caja(linea.substr(0, dp), "content-length"))
      largo = std::stoul(std::string(valor));
  }
  p.cuerpo = entrada.substr(fin_cabecera + 4);
  // Reads until Content-Length bytes have come or the connection ends. Without that header, the
  // body is only what arrived with the header.
  while (p.cuerpo.size() < largo) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    p.cuerpo.append(buf, static_cast<size_t>(n));
  }

  // A path with no route gets 404 with an empty body.
  Ruta r{404, {}, "", {}, false, false};
  {
    std::lock_guard l(m_);
    if (auto it = rutas_.find(p.camino); it != rutas_.end()) r = it->second;
    // The request is recorded before any wait or answer, so tests see it even for routes that
    // never answer.
    peticiones_.push_back(p);
  }
  cambio_.notify_all();

  auto esperar = [&](std::optional<std::chrono::milliseconds> cuanto) {
    std::unique_lock l(m_);
    if (cuanto)
      parada_.wait_for(l, *cuanto, [&] { return parar_; });
    else
      parada_.wait(l, [&] { return parar_; });
    // True when the full delay passed; false when the server is stopping.
    return !parar_;
  };

  // A route with sin_respuesta holds the connection open, unanswered, until the server stops.
  if (r.sin_respuesta) {
    esperar(std::nullopt);
    cerrar();
    return;
  }
  // A stop during the delay closes the connection without an answer.
  if (r.espera.count() > 0 && !esperar(r.espera)) {
    cerrar();
    return;
  }
  std::string salida = "HTTP/1.1 " + std::to_string(r.estado) + " " + razon(r.estado) + "\r\n";
  for (const auto& [n, v] : r.encabezados) salida += n + ": " + v + "\r\n";
  // 204 and 304 get no Content-Length. Otherwise the length counts the fixed body, the generated
  // bytes, and 100 more when cuerpo_detenido is set. For example, body "abc" with cuerpo_detenido
  // announces 103 bytes but sends 3.
  if (r.estado != 204 && r.estado != 304)
    salida += "Content-Length: " +
              std::to_string(r.cuerpo.size() + r.bytes_generados + (r.cuerpo_detenido ? 100 : 0)) +
              "\r\n";
  salida += "Connection: close\r\n\r\n";
  salida += r.cuerpo;
  bool bien = escribir_todo(ssl, salida);
  // Counts only body bytes, never the header, and zero if the header write failed.
  uint64_t enviados = bien ? r.cuerpo.size() : 0;
  // Generated bytes are 'x', sent in 64 KiB pieces. For example, 150000 bytes go out as 65536,
  // 65536 and 18928.
  const std::string bloque(64 * 1024, 'x');
  for (uint64_t falta = r.bytes_generados; bien && falta > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(falta, bloque.size()));
    bien = escribir_todo(ssl, std::string_view(bloque).substr(0, n));
    if (bien) {
      enviados += n;
      falta -= n;
    }
  }
  {
    std::lock_guard l(m_);
    // Counts add up across requests to the same path.
    enviados_[p.camino] += enviados;
  }
  // A stalled body keeps the connection open, short of its announced length, until the server
  // stops.
  if (bien && r.cuerpo_detenido) esperar(std::nullopt);
  SSL_shutdown(ssl);
  cerrar();
}

}  // namespace ayuda

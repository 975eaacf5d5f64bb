// The HTTPS client of the effects calls, on libcurl.
//
// One client per call, nothing shared between calls (no connection pool, TLS
// session, DNS entry or cookie outlives it). Every exchange runs on one
// network thread of its own (libcurl's multi interface), so a call in flight
// holds no thread of the caller's and any number can be in flight at once.
// TLS trusts only the built-in list of public web roots
// (kit/red/raices/raices-web.pem); the system's trust store is never
// consulted. One 5 s limit covers the whole exchange, redirects are followed
// up to 10 in a row, proxies come from the desktop's settings and the usual
// environment variables (kit/red/intermediario.hpp), and only http and https
// are spoken.
//
// Failures are one-line descriptions that carry the URL at most, never a
// header value:
//   "builder error"                         client or request cannot be made
//   "builder error for url ({url})"         formed URL without host / other scheme
//   "error sending request for url ({url})" no answer (connection, TLS, time limit)
//   "error following redirect for url ({url})"  more than 10 redirects
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/resultado.hpp"

namespace kit::http {

inline constexpr std::chrono::milliseconds LIMITE_DE_TIEMPO{5000};
inline constexpr long MAXIMO_DE_REDIRECCIONES = 10;

struct Encabezado {
  std::string nombre;
  std::string valor;
  bool operator==(const Encabezado&) const = default;
};

struct Peticion {
  std::string metodo = "POST";
  std::string url;
  // Sent as "Authorization: Bearer {token}" when not empty. Kept out of every
  // diagnostic; HTTP/1.1 only, so it never enters an HTTP/2 header table.
  std::string token_portador;
  // The program's own headers; the client adds "Accept: */*" and what HTTP
  // itself needs (Host, Content-Length), and no User-Agent.
  std::vector<Encabezado> encabezados;
  std::string cuerpo;
  // At most this many bytes of the answer's body are read; the exchange
  // ends there and the status stands (Respuesta::cuerpo_cortado).
  size_t limite_del_cuerpo = SIZE_MAX;
};

struct Respuesta {
  uint16_t estado = 0;
  // From the caller's start instant to the arrival of the status and headers.
  uint64_t milisegundos = 0;
  std::vector<Encabezado> encabezados;  // of the final answer, as received
  std::string cuerpo;                   // raw bytes, empty when unreadable
  bool cuerpo_completo = true;          // false: reading the body failed
  bool cuerpo_cortado = false;          // true: the body went past the request's limit
};

struct Fallo {
  std::string descripcion;
  uint64_t milisegundos = 0;  // from the start instant to the failure
};

class Cliente {
 public:
  // Sets up a new client with the built-in roots. Error: "builder error".
  static Resultado<Cliente> crear();

  Cliente(Cliente&& otro) noexcept;
  Cliente& operator=(Cliente&& otro) noexcept;
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;
  ~Cliente();

  using Desenlace = std::expected<Respuesta, Fallo>;
  using AlTerminar = std::function<void(Desenlace)>;

  // Hands the request to the network thread and returns at once. The client
  // goes with it and lives exactly as long as the exchange. `al_terminar`
  // runs once, on the network thread (keep it short: hand real work on), or
  // at once on the calling thread when the request cannot even be formed.
  static void lanzar(Cliente cliente, Peticion peticion,
                     std::chrono::steady_clock::time_point inicio, AlTerminar al_terminar);

  // Sends the request and waits for the whole answer (or the failure).
  Desenlace enviar(const Peticion& peticion, std::chrono::steady_clock::time_point inicio);

 private:
  explicit Cliente(void* manejador) : manejador_(manejador) {}
  void* manejador_ = nullptr;  // CURL*
};

// The request URL as it will be sent: read as a browser reads an absolute
// URL (kit/direccion), the fragment dropped. Errors: "builder error" (no
// absolute URL) or "builder error for url ({url})" (a scheme other than
// http or https).
Resultado<std::string> preparar_url(std::string_view url);

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decodificar_utf8(std::string_view bytes);

// How many roots the built-in list holds.
size_t cantidad_de_raices();

// PEM roots trusted beside the built-in ones, for a test's own server;
// empty (the program never sets it) trusts the built-in list alone.
void fijar_raices_adicionales(std::string pem);

}  // namespace kit::http

// A real HTTPS server on 127.0.0.1 for the tests, on OpenSSL, with a test
// certificate authority made in memory the first time it is needed.
//
// Each path answers as programmed (status, headers, body, a delay before
// the status line, no answer at all, or headers followed by a stalled body);
// every request is recorded with its method, path, headers and body. One
// thread per connection, so a stalled exchange never holds up another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ayuda {

struct Certificados {
  std::string ca_pem;     // the authority, to trust
  std::string cert_pem;   // the server's, for 127.0.0.1 and localhost
  std::string clave_pem;  // the server's private key
};

// Made once per process. `ajenos` is a second authority that nobody trusts.
const Certificados& certificados_de_prueba();
const Certificados& certificados_ajenos();

// Roots that kit::http trusts in this process besides its built-in list.
// Exists only in the test helper library; the program has no such hook.
void confiar_en_raiz(const std::string& pem);
void olvidar_raices_de_prueba();

struct Ruta {
  uint16_t estado = 200;
  std::vector<std::pair<std::string, std::string>> encabezados;
  std::string cuerpo;
  std::chrono::milliseconds espera{0};  // before the status line
  bool sin_respuesta = false;           // reads the request, then never answers
  bool cuerpo_detenido = false;         // headers and part of the body, then silence
  // After `cuerpo`, this many bytes of "x", made while they are sent (never
  // held whole), until the client hangs up.
  uint64_t bytes_generados = 0;
};

struct PeticionRecibida {
  std::string metodo;
  std::string camino;  // as on the request line, query included
  std::vector<std::pair<std::string, std::string>> encabezados;  // as received, in order
  std::string cuerpo;
  // The first header of that name (any case), if any.
  std::optional<std::string> encabezado(std::string_view nombre) const;
  size_t veces(std::string_view nombre) const;
};

class ServidorHttps {
 public:
  // de_confianza: serve the test authority's certificate and trust that
  // authority; otherwise serve one of the untrusted authority.
  explicit ServidorHttps(bool de_confianza = true);
  ~ServidorHttps();
  ServidorHttps(const ServidorHttps&) = delete;
  ServidorHttps& operator=(const ServidorHttps&) = delete;

  uint16_t puerto() const { return puerto_; }
  // "https://127.0.0.1:{puerto}"
  std::string base() const;

  // Unknown paths answer 404 with an empty body.
  void ruta(const std::string& camino, Ruta r);
  // prefijo + "/0" redirects (302) to prefijo + "/1" and so on; the last of
  // `cuantas` redirects to `destino`.
  void redirecciones(const std::string& prefijo, int cuantas, const std::string& destino);

  std::vector<PeticionRecibida> peticiones() const;
  // How many bytes of answer bodies the server managed to send on that path.
  uint64_t enviados(const std::string& camino) const;
  // Waits until at least `n` requests have been recorded.
  bool esperar_peticiones(size_t n,
                          std::chrono::milliseconds limite = std::chrono::seconds(10)) const;

 private:
  void aceptar();
  void esperar_conexion();
  void atender(int fd);

  void* contexto_ = nullptr;  // SSL_CTX*
  int escucha_ = -1;
  uint16_t puerto_ = 0;
  std::thread aceptador_;
  mutable std::mutex m_;
  mutable std::condition_variable cambio_;  // a request was recorded
  // Stopping, for the exchanges that wait: a hundred hanging ones must not
  // all wake at every request recorded.
  std::condition_variable parada_;
  // Connections accepted for the threads that wait for one.
  std::condition_variable hay_conexion_;
  std::deque<int> pendientes_;
  unsigned esperando_ = 0;  // threads waiting for a connection, not yet given one
  bool parar_ = false;
  std::map<std::string, Ruta> rutas_;
  std::vector<PeticionRecibida> peticiones_;
  std::map<std::string, uint64_t> enviados_;
  std::vector<int> conexiones_;
  std::vector<std::thread> hilos_;
};

}  // namespace ayuda

// A proxy stand-in on 127.0.0.1 for the tests: HTTP CONNECT tunnels and
// SOCKS 5 (no authentication, host names or IPv4 addresses), each tunnel
// relayed to its destination and recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ayuda {

struct Tunel {
  std::string protocolo;  // "connect" or "socks5"
  std::string destino;    // "host:port" as the client asked for it
};

class IntermediarioDePrueba {
 public:
  IntermediarioDePrueba();
  ~IntermediarioDePrueba();
  IntermediarioDePrueba(const IntermediarioDePrueba&) = delete;
  IntermediarioDePrueba& operator=(const IntermediarioDePrueba&) = delete;

  uint16_t puerto() const { return puerto_; }
  std::vector<Tunel> tuneles() const;

 private:
  void aceptar();
  void atender(int fd);

  int escucha_ = -1;
  uint16_t puerto_ = 0;
  std::thread aceptador_;
  mutable std::mutex m_;
  bool parar_ = false;
  std::vector<Tunel> tuneles_;
  std::vector<int> conexiones_;
  std::vector<std::thread> hilos_;
};

}  // namespace ayuda

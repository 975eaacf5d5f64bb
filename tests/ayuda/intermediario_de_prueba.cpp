/*
 * Runs a proxy on a loopback port chosen by the system. One thread accepts connections, and each
 * connection gets its own thread. That thread reads the first byte to choose SOCKS 5 (byte 5) or
 * HTTP CONNECT, records the tunnel, answers, and relays bytes both ways until both directions end.
 * One mutex guards the stop flag, the tunnel record, the list of open connections and the thread
 * list. The destructor sets the flag, shuts down every connection and the listener, and joins
 * every thread.
 */
#include "ayuda/intermediario_de_prueba.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace ayuda {

namespace {

bool leer_exacto(int fd, void* datos, size_t n) {
  auto* p = static_cast<char*>(datos);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    // Both end of stream (0) and an error fail; a short read just loops for the rest.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool escribir_todo(int fd, const void* datos, size_t n) {
  auto* p = static_cast<const char*>(datos);
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of a SIGPIPE that would end the test
    // program.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int conectar(const std::string& host, const std::string& puerto) {
  addrinfo pista{}, *lista = nullptr;
  pista.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), puerto.c_str(), &pista, &lista) != 0) return -1;
  int fd = -1;
  // Tries each resolved address in turn until one connects. The result is -1 if resolution fails
  // or no address connects.
  for (auto* a = lista; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(lista);
  return fd;
}

// Each direction ends on its own (a half close passed on), so closing
// never drops bytes the other side has not read yet.
void relevar(int a, int b) {
  char bufer[16384];
  bool abierto[2] = {true, true};
  while (abierto[0] || abierto[1]) {
    // A direction that has ended is given descriptor -1, which poll skips, so only open sides are
    // watched.
    pollfd p[2] = {{abierto[0] ? a : -1, POLLIN, 0}, {abierto[1] ? b : -1, POLLIN, 0}};
    // Ten seconds with no traffic, or a poll error, ends the whole relay.
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!abierto[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, bufer, sizeof bufer);
      if (n <= 0) {
        abierto[i] = false;
        ::shutdown(i == 0 ? b : a, SHUT_WR);
        continue;
      }
      // A failed write ends the relay in both directions.
      if (!escribir_todo(i == 0 ? b : a, bufer, static_cast<size_t>(n))) return;
    }
  }
}

// "CONNECT host:port HTTP/1.1" and its headers; the destination.
std::optional<std::string> leer_connect(int fd, char primero) {
  std::string cabecera(1, primero);
  char c;
  // Reads one byte at a time so no byte after the blank line is taken, since those belong to the
  // tunnel. A header over 8192 bytes, or a closed connection, gives nullopt.
  while (!cabecera.ends_with("\r\n\r\n")) {
    if (cabecera.size() > 8192 || ::read(fd, &c, 1) != 1) return std::nullopt;
    cabecera.push_back(c);
  }
  if (!cabecera.starts_with("CONNECT ")) return std::nullopt;
  auto fin = cabecera.find(' ', 8);
  if (fin == std::string::npos) return std::nullopt;
  // The destination is the text between "CONNECT " and the next space. For example, "CONNECT
  // host.test:443 HTTP/1.1" gives "host.test:443".
  return cabecera.substr(8, fin - 8);
}

// A SOCKS 5 greeting (its first byte already read) and request; the destination.
std::optional<std::string> leer_socks5(int fd) {
  unsigned char n;
  unsigned char metodos[255];
  // The offered methods are read and ignored; the reply always picks method 0, no authentication.
  if (!leer_exacto(fd, &n, 1) || !leer_exacto(fd, metodos, n)) return std::nullopt;
  const unsigned char sin_autenticacion[] = {5, 0};
  if (!escribir_todo(fd, sin_autenticacion, 2)) return std::nullopt;
  unsigned char pedido[4];
  // Only version 5 with command 1 (connect) is accepted.
  if (!leer_exacto(fd, pedido, 4) || pedido[0] != 5 || pedido[1] != 1) return std::nullopt;
  std::string host;
  // Address type 1 is IPv4 and type 3 is a length-prefixed name. Every other type is refused.
  if (pedido[3] == 1) {
    unsigned char ip[4];
    if (!leer_exacto(fd, ip, 4)) return std::nullopt;
    char texto[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip, texto, sizeof texto);
    host = texto;
  } else if (pedido[3] == 3) {
    unsigned char largo;
    if (!leer_exacto(fd, &largo, 1)) return std::nullopt;
    host.resize(largo);
    if (!leer_exacto(fd, host.data(), largo)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  unsigned char p[2];
  if (!leer_exacto(fd, p, 2)) return std::nullopt;
  // The port comes high byte first. For example, the bytes 1 and 187 give 443.
  return host + ":" + std::to_string(p[0] << 8 | p[1]);
}

}  // namespace

IntermediarioDePrueba::IntermediarioDePrueba() {
  escucha_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t largo = sizeof dir;
  // Binding to port 0 lets the system pick a port, which getsockname reads back. Any failure
  // aborts, since no test can use the proxy without a listener.
  if (::bind(escucha_, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 ||
      ::listen(escucha_, 16) != 0 ||
      ::getsockname(escucha_, reinterpret_cast<sockaddr*>(&dir), &largo) != 0) {
    std::abort();
  }
  puerto_ = ntohs(dir.sin_port);
  aceptador_ = std::thread([this] { aceptar(); });
}

IntermediarioDePrueba::~IntermediarioDePrueba() {
  {
    std::lock_guard l(m_);
    parar_ = true;
    // Shutting each connection down wakes its handler's blocked read or poll, so that thread ends
    // and can be joined.
    for (int fd : conexiones_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(escucha_, SHUT_RDWR);
  // Shutting the listener down makes accept4 fail, so aceptar returns and this join ends. The
  // handler threads are joined only after it, because aceptar is the only code that adds them.
  aceptador_.join();
  for (auto& h : hilos_) h.join();
  ::close(escucha_);
}

std::vector<Tunel> IntermediarioDePrueba::tuneles() const {
  std::lock_guard l(m_);
  return tuneles_;
}

void IntermediarioDePrueba::aceptar() {
  for (;;) {
    int fd = ::accept4(escucha_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard l(m_);
    // A connection accepted after the stop flag is set is closed at once.
    if (parar_ || fd < 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    conexiones_.push_back(fd);
    // The descriptor is listed under the same lock as the stop check, so the destructor's shutdown
    // loop always sees it.
    hilos_.emplace_back([this, fd] { atender(fd); });
  }
}

void IntermediarioDePrueba::atender(int fd) {
  char primero;
  std::optional<std::string> destino;
  std::string protocolo;
  if (::read(fd, &primero, 1) == 1) {
    // Every first byte other than 5 is treated as the start of a CONNECT header and is passed on
    // as its first character.
    protocolo = primero == 5 ? "socks5" : "connect";
    destino = primero == 5 ? leer_socks5(fd) : leer_connect(fd, primero);
  }
  int otro = -1;
  if (destino) {
    auto dos_puntos = destino->rfind(':');
    // Splitting at the last colon keeps any colons in the host part and takes the port from after
    // it.
    otro = conectar(destino->substr(0, dos_puntos), destino->substr(dos_puntos + 1));
    {
      std::lock_guard l(m_);
      // The tunnel is recorded even when the connection to the destination failed.
      tuneles_.push_back({protocolo, *destino});
    }
    if (protocolo == "socks5") {
      // The success reply is version 5, status 0, a reserved byte, IPv4 type, and a zero address
      // and port. On failure the status byte becomes 5.
      const unsigned char hecho[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      unsigned char respuesta[10];
      std::memcpy(respuesta, hecho, sizeof hecho);
      if (otro < 0) respuesta[1] = 5;  // connection refused
      escribir_todo(fd, respuesta, sizeof respuesta);
    } else {
      // After a 502 no relay follows, and the connection is closed.
      std::string r = otro >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      escribir_todo(fd, r.data(), r.size());
    }
  }
  if (otro >= 0) {
    relevar(fd, otro);
    ::close(otro);
  }
  std::lock_guard l(m_);
  // The descriptor leaves the list, under the lock, before it is closed, so the destructor shuts
  // down only descriptors that are still open.
  std::erase(conexiones_, fd);
  ::close(fd);
}

}  // namespace ayuda

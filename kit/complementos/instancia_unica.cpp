/*
 * Keeps one running instance per user and application identifier on Linux. Under a lock file in a
 * private per-user folder, a launch either connects to a listening socket and hands over its
 * working folder and command line, or binds that socket itself. Once the application exists, a
 * blocking job accepts connections from the same user only. It reads each message under a time and
 * size limit, parses it and calls the handler on that job's thread. The socket file is removed by
 * the guard's destructor, by a handler run at exit, or by retirar_sockets_de_instancia, and only
 * while it is still the file this process bound.
 */
#include "kit/complementos/instancia_unica.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "kit/base/formato.hpp"

namespace kit {

namespace fs = std::filesystem;

// For example, "a.b-c" becomes "a_b_c_si.sock".
std::string nombre_de_socket_de_instancia(std::string_view identificador) {
  std::string nombre(identificador);
  for (char& c : nombre) {
    if (c == '.' || c == '-') c = '_';
  }
  return nombre + "_si.sock";
}

// The layout is the folder, two NULs, then the arguments joined by single NULs with none after the
// last. For example, "/h" with {"q", "-x"} gives "/h\0\0q\0-x". The folder may be empty.
std::string componer_mensaje_de_instancia(std::string_view carpeta,
                                          const std::vector<std::string>& argumentos) {
  std::string m(carpeta);
  m.append(2, '\0');
  for (size_t i = 0; i < argumentos.size(); ++i) {
    if (i > 0) m.push_back('\0');
    m += argumentos[i];
  }
  return m;
}

std::optional<MensajeDeInstancia> leer_mensaje_de_instancia(std::string_view bytes) {
  if (bytes.size() > MAXIMO_MENSAJE_DE_INSTANCIA) return std::nullopt;
  // A folder holds no NUL, so the first NUL starts the separator.
  auto corte = bytes.find('\0');
  // The second byte after the folder must also be a NUL. A message of just "/h\0" is refused.
  if (corte == std::string_view::npos || corte + 1 >= bytes.size() || bytes[corte + 1] != '\0') {
    return std::nullopt;
  }
  MensajeDeInstancia m;
  m.carpeta = std::string(bytes.substr(0, corte));
  std::string_view resto = bytes.substr(corte + 2);
  // Each NUL ends one argument, and the last argument runs to the end. An empty argument list
  // therefore reads back as one empty argument.
  for (;;) {
    auto fin = resto.find('\0');
    m.argumentos.emplace_back(resto.substr(0, fin));
    if (fin == std::string_view::npos) break;
    resto = resto.substr(fin + 1);
  }
  return m;
}

// lstat is used so that a symbolic link is reported instead of followed. Any group or other
// permission bit fails the check: 0700 passes and 0750 does not.
Resultado<void> comprobar_carpeta_privada(const fs::path& carpeta, uid_t dueno) {
  struct stat st {};
  if (::lstat(carpeta.c_str(), &st) != 0) {
    return std::unexpected(
        formatear("cannot inspect {}: {}", carpeta.string(), std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(formatear("{} is a symbolic link", carpeta.string()));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(formatear("{} is not a directory", carpeta.string()));
  if (st.st_uid != dueno) {
    return std::unexpected(formatear("{} belongs to user {}, not {}", carpeta.string(),
                                     static_cast<unsigned long>(st.st_uid),
                                     static_cast<unsigned long>(dueno)));
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(formatear("{} is open to other users (mode {})", carpeta.string(),
                                     static_cast<unsigned>(st.st_mode & 0777)));
  }
  return {};
}

Resultado<fs::path> carpeta_de_instancia() {
  const uid_t yo = ::geteuid();
  // XDG_RUNTIME_DIR is used only when it is absolute and passes the privacy check; any failure is
  // silent and falls back to the folder under /tmp.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    if (comprobar_carpeta_privada(xdg, yo)) return fs::path(xdg);
  }
  fs::path carpeta = formatear("/tmp/quillora-{}", static_cast<unsigned long>(yo));
  // EEXIST is accepted because the check that follows still requires a real directory owned by
  // this user with mode bits only for the owner.
  if (::mkdir(carpeta.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        formatear("cannot create {}: {}", carpeta.string(), std::strerror(errno)));
  }
  auto bien = comprobar_carpeta_privada(carpeta, yo);
  if (!bien) return pasar_error(bien);
  return carpeta;
}

// SO_PEERCRED gives the user of the process at the other end of a connected Unix socket.
Resultado<uid_t> usuario_del_par(int descriptor) {
  struct ucred cred {};
  socklen_t largo = sizeof cred;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &cred, &largo) != 0) {
    return std::unexpected(
        formatear("cannot read the peer's credentials: {}", std::strerror(errno)));
  }
  return cred.uid;
}

namespace {

// Owns at most one file descriptor, with -1 meaning none. It is move-only: moving leaves the
// source at -1, and cerrar can be called any number of times.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept {
    if (this != &o) {
      cerrar();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { cerrar(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void cerrar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Strict UTF-8. It refuses overlong forms, surrogates, values above 0x10FFFF and cut-off
// sequences. For example, "\xC0\x80" decodes to 0, which is below MINIMO[1] and so is refused.
bool es_utf8(std::string_view s) {
  static constexpr uint32_t MINIMO[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      n = 0, cp = c;
    } else if ((c >> 5) == 0x6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // This needs n more bytes after position i. With size 2, i = 1 and n = 1, only 1 byte is left
    // counting the lead, so the input is refused.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < MINIMO[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string carpeta_de_trabajo() {
  std::error_code ec;
  auto actual = fs::current_path(ec);
  if (ec) return {};
  std::string s = actual.string();
  // A folder that cannot be read, or whose name is not valid UTF-8, is sent as "".
  return es_utf8(s) ? s : std::string();
}

// This process's own command line, as the kernel keeps it.
std::vector<std::string> linea_de_ordenes() {
  // Each entry ends in a NUL, and the first entry is the program's argv[0]. The final NUL moves
  // inicio to the end, so it adds no empty argument. Empty arguments in the middle are kept.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string todo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t inicio = 0;
  while (inicio < todo.size()) {
    size_t fin = todo.find('\0', inicio);
    if (fin == std::string::npos) fin = todo.size();
    args.push_back(todo.substr(inicio, fin - inicio));
    inicio = fin + 1;
  }
  return args;
}

// Device and inode identify the file, so a socket that another instance later binds at the same
// path is not mistaken for this one.
bool misma_entrada(const fs::path& ruta, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::lstat(ruta.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// One listening socket and the thread that serves it.
struct Oyente {
  Descriptor escucha;
  Descriptor despertar;
  fs::path ruta;
  dev_t dev = 0;
  ino_t ino = 0;
  // Set once by retirar. servir checks it after each wake-up.
  std::atomic<bool> retirado{false};
  ManejadorDeSegundaInstancia manejador;
  // A weak reference, so the listener does not keep the application alive; servir stops once it
  // has expired.
  std::weak_ptr<Aplicacion> app;
  std::chrono::milliseconds espera{2000};

  // Removes the socket file, but only while it is still the one we bound.
  void retirar() {
    // exchange makes removal happen at most once, whether it comes from the destructor, the exit
    // handler or an explicit call.
    if (retirado.exchange(true)) return;
    if (misma_entrada(ruta, dev, ino)) ::unlink(ruta.c_str());
    // Writing to the eventfd makes despertar readable, which wakes the poll in servir so that its
    // thread returns.
    uint64_t uno = 1;
    [[maybe_unused]] auto r = ::write(despertar.get(), &uno, sizeof uno);
  }

  std::optional<std::string> leer_entero(int fd) const {
    std::string datos;
    char bufer[4096];
    // One deadline covers the whole message. Each poll waits only for what remains of the 2000 ms
    // default, so a slow sender cannot stretch it out piece by piece.
    auto limite = std::chrono::steady_clock::now() + espera;
    for (;;) {
      auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(
          limite - std::chrono::steady_clock::now());
      if (queda.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(queda.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      ssize_t n = ::read(fd, bufer, sizeof bufer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      // End of stream: the sender shut down its writing side, so the message is complete.
      if (n == 0) return datos;
      datos.append(bufer, static_cast<size_t>(n));
      if (datos.size() > MAXIMO_MENSAJE_DE_INSTANCIA) return std::nullopt;
    }
  }

  void servir() {
    const uid_t yo = ::geteuid();
    for (;;) {
      pollfd p[2] = {{escucha.get(), POLLIN, 0}, {despertar.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // Wake-ups, removal and any poll error other than EINTR all end the thread.
      if (r < 0 || (p[1].revents & POLLIN) || retirado.load()) return;
      if (!(p[0].revents & POLLIN)) continue;
      Descriptor conexion(::accept4(escucha.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conexion) continue;
      auto par = usuario_del_par(conexion.get());
      if (!par || *par != yo) continue;  // someone else's process: not heard
      auto datos = leer_entero(conexion.get());
      // The connection is closed before the handler runs, so a long handler does not hold the
      // descriptor open.
      conexion.cerrar();
      if (!datos) continue;
      auto mensaje = leer_mensaje_de_instancia(*datos);
      if (!mensaje) continue;
      auto a = app.lock();
      if (!a) return;
      // The handler runs on this blocking job's thread, and it takes ownership of the arguments
      // and the folder.
      if (manejador) manejador(*a, std::move(mensaje->argumentos), std::move(mensaje->carpeta));
    }
  }
};

// Socket files still ours are removed when the process exits normally.
std::mutex m_oyentes;
// Weak entries, so a listener whose guard is gone is not kept alive here; expired entries are
// pruned whenever a new listener is added.
std::vector<std::weak_ptr<Oyente>> oyentes;

void retirar_todos() {
  std::lock_guard l(m_oyentes);
  for (auto& w : oyentes) {
    if (auto o = w.lock()) o->retirar();
  }
}

void recordar_oyente(const std::shared_ptr<Oyente>& o) {
  static std::once_flag una_vez;
  // std::atexit is called only once, however many listeners are added.
  std::call_once(una_vez, [] { std::atexit(retirar_todos); });
  std::lock_guard l(m_oyentes);
  std::erase_if(oyentes, [](const auto& w) { return w.expired(); });
  oyentes.push_back(o);
}

Resultado<sockaddr_un> direccion_de(const fs::path& ruta) {
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  const std::string& s = ruta.native();
  // sun_path must also hold the terminating NUL, so the path must be shorter than the array.
  if (s.size() >= sizeof dir.sun_path) {
    return std::unexpected(formatear("socket path too long: {}", s));
  }
  std::memcpy(dir.sun_path, s.c_str(), s.size() + 1);
  return dir;
}

bool enviar_todo(int fd, std::string_view datos) {
  while (!datos.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A send timeout
    // fails the same way, and the loop stops at the first failure.
    ssize_t n = ::send(fd, datos.data(), datos.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    datos.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class GuardiaDeInstancia : public Complemento {
 public:
  GuardiaDeInstancia(ManejadorDeSegundaInstancia m, OpcionesDeInstanciaUnica o)
      : manejador_(std::move(m)), opciones_(std::move(o)) {}

  ~GuardiaDeInstancia() override {
    if (oyente_) oyente_->retirar();
  }

  std::string nombre() const override { return "single-instance"; }

  // The check and the bind, before any display or folder work, so that a
  // second launch from a shell with no display still hands over and ends.
  Resultado<void> antes_de_la_pantalla(const Contexto& contexto) override {
    // intentar runs once, whichever hook calls it first; preparar calls this hook again for the
    // case where it was never called.
    if (comprobado_) return {};
    comprobado_ = true;
    auto r = intentar(contexto);
    // Without a guard the program still runs; only this launch's check is lost.
    if (!r) std::fprintf(stderr, "single instance guard disabled: %s\n", r.error().c_str());
    return {};
  }

  // The first instance starts listening once the application exists.
  Resultado<void> preparar(Aplicacion& app, const Contexto& contexto) override {
    (void)antes_de_la_pantalla(contexto);
    // sin_servir_ is set only when this launch bound the socket, and the exchange starts its
    // listener only once.
    if (auto o = std::exchange(sin_servir_, nullptr)) {
      o->manejador = manejador_;
      o->app = app.weak_from_this();
      // A job of the runtime's blocking pool: it waits on the socket for the
      // whole life of the program. Hand-overs made meanwhile wait in the
      // socket's queue.
      app.ejecutor().lanzar_bloqueante([o] { o->servir(); });
    }
    return {};
  }

 private:
  Resultado<void> intentar(const Contexto& contexto) {
    const uid_t yo = ::geteuid();
    fs::path carpeta;
    // A folder given in the options is checked but never created.
    if (opciones_.carpeta) {
      carpeta = *opciones_.carpeta;
      auto bien = comprobar_carpeta_privada(carpeta, yo);
      if (!bien) return pasar_error(bien);
    } else {
      auto c = carpeta_de_instancia();
      if (!c) return pasar_error(c);
      carpeta = *c;
    }
    std::string nombre = nombre_de_socket_de_instancia(contexto.identidad.identificador);
    fs::path ruta = carpeta / nombre;
    auto dir = direccion_de(ruta);
    if (!dir) return pasar_error(dir);

    // Two launches at once must not both find the socket missing and then
    // replace each other's: the check and the bind happen under one lock.
    fs::path ruta_cerrojo = carpeta / (nombre.substr(0, nombre.size() - 5) + ".lock");
    Descriptor cerrojo(
        ::open(ruta_cerrojo.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!cerrojo) {
      return std::unexpected(
          formatear("cannot open {}: {}", ruta_cerrojo.string(), std::strerror(errno)));
    }
    while (::flock(cerrojo.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        return std::unexpected(
            formatear("cannot lock {}: {}", ruta_cerrojo.string(), std::strerror(errno)));
      }
    }

    struct stat st {};
    if (::lstat(ruta.c_str(), &st) == 0) {
      // Anything at the path that is not this user's socket stops the check without touching the
      // file.
      if (!S_ISSOCK(st.st_mode) || st.st_uid != yo) {
        return std::unexpected(
            formatear("{} is not a socket of this user; left alone", ruta.string()));
      }
      Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!s) return std::unexpected(formatear("socket: {}", std::strerror(errno)));
      if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*dir), sizeof *dir) == 0) {
        return entregar(s.get());
      }
      // ECONNREFUSED means nobody listens on the file, and ENOENT means it vanished in the
      // meantime. Only these two lead on to removing the file and binding afresh.
      if (errno != ECONNREFUSED && errno != ENOENT) {
        return std::unexpected(formatear("connect {}: {}", ruta.string(), std::strerror(errno)));
      }
      // Left behind by an instance that ended without cleaning up.
      if (::unlink(ruta.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(
            formatear("cannot remove stale {}: {}", ruta.string(), std::strerror(errno)));
      }
    } else if (errno != ENOENT) {
      return std::unexpected(
          formatear("cannot inspect {}: {}", ruta.string(), std::strerror(errno)));
    }
    return escuchar(ruta, *dir);
  }

  // This launch is the second: hand over and end.
  Resultado<void> entregar(int s) {
    auto par = usuario_del_par(s);
    if (!par) return pasar_error(par);
    if (*par != ::geteuid()) {
      return std::unexpected(
          formatear("the running instance belongs to user {}; nothing handed over",
                    static_cast<unsigned long>(*par)));
    }
    // A 2 second send timeout, so a running instance that stops reading cannot hold this launch
    // forever. The send result is not checked.
    timeval limite{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
    enviar_todo(s, componer_mensaje_de_instancia(carpeta_de_trabajo(), linea_de_ordenes()));
    ::shutdown(s, SHUT_WR);
    if (opciones_.al_entregar) {
      opciones_.al_entregar();
      return {};
    }
    std::fflush(nullptr);
    // std::_Exit ends the process at once, without exit handlers or destructors. Only the stdio
    // buffers are flushed, just above.
    std::_Exit(0);
  }

  Resultado<void> escuchar(const fs::path& ruta, const sockaddr_un& dir) {
    auto o = std::make_shared<Oyente>();
    o->escucha = Descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!o->escucha) return std::unexpected(formatear("socket: {}", std::strerror(errno)));
    if (::bind(o->escucha.get(), reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0) {
      return std::unexpected(formatear("bind {}: {}", ruta.string(), std::strerror(errno)));
    }
    struct stat st {};
    // The lstat right after bind records the device and inode of the file just created. If that or
    // listen fails, the file is removed, since this launch created it. A failed bind creates no
    // file, so there is nothing to remove.
    if (::lstat(ruta.c_str(), &st) != 0 || ::listen(o->escucha.get(), 16) != 0) {
      int e = errno;
      ::unlink(ruta.c_str());
      return std::unexpected(formatear("listen {}: {}", ruta.string(), std::strerror(e)));
    }
    o->despertar = Descriptor(::eventfd(0, EFD_CLOEXEC));
    if (!o->despertar) {
      int e = errno;
      ::unlink(ruta.c_str());
      return std::unexpected(formatear("eventfd: {}", std::strerror(e)));
    }
    o->ruta = ruta;
    o->dev = st.st_dev;
    o->ino = st.st_ino;
    o->espera = opciones_.espera_de_lectura;
    // The listener goes on the exit list and is held both by oyente_, for the destructor, and by
    // sin_servir_, until preparar starts it.
    recordar_oyente(o);
    oyente_ = o;
    sin_servir_ = o;
    return {};
  }

  ManejadorDeSegundaInstancia manejador_;
  OpcionesDeInstanciaUnica opciones_;
  bool comprobado_ = false;
  std::shared_ptr<Oyente> oyente_;
  std::shared_ptr<Oyente> sin_servir_;  // bound, its listener not yet started
};

}  // namespace

// Removes every socket file this process still owns, the same work the exit handler does.
void retirar_sockets_de_instancia() { retirar_todos(); }

std::unique_ptr<Complemento> complemento_de_instancia_unica(ManejadorDeSegundaInstancia m,
                                                            OpcionesDeInstanciaUnica opciones) {
  return std::make_unique<GuardiaDeInstancia>(std::move(m), std::move(opciones));
}

std::unique_ptr<Complemento> complemento_de_instancia_unica(ManejadorDeSegundaInstancia m) {
  return complemento_de_instancia_unica(std::move(m), {});
}

}  // namespace kit

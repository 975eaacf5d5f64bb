#include "src/maquina/proceso.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillora::proceso {

namespace {

std::string descripcion(int e) {
  char b[256];
  return strerror_r(e, b, sizeof b);
}

void cerrar(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ruta_de_busqueda() {
  if (const char* p = std::getenv("PATH")) return p;
  size_t n = confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/usr/bin:/bin";
  std::string r(n, '\0');
  confstr(_CS_PATH, r.data(), n);
  r.resize(n - 1);
  return r;
}

std::optional<std::filesystem::path> buscar_en_ruta(std::string_view nombre,
                                                    std::string_view ruta) {
  if (nombre.empty() || nombre.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    size_t fin = ruta.find(':');
    std::string_view entrada = ruta.substr(0, fin);
    if (!entrada.empty() && entrada.front() == '/') {
      std::filesystem::path candidato = std::filesystem::path(entrada) / nombre;
      struct stat st;
      if (::stat(candidato.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidato.c_str(), X_OK) == 0) {
        return candidato;
      }
    }
    if (fin == std::string_view::npos) return std::nullopt;
    ruta.remove_prefix(fin + 1);
  }
}

std::expected<Hijo, std::string> lanzar(const std::filesystem::path& programa,
                                        const std::vector<std::string>& argumentos,
                                        Flujo salida, Flujo errores) {
  int tubo_salida[2] = {-1, -1}, tubo_errores[2] = {-1, -1};
  auto limpiar = [&] {
    cerrar(tubo_salida[0]);
    cerrar(tubo_salida[1]);
    cerrar(tubo_errores[0]);
    cerrar(tubo_errores[1]);
  };
  if (salida == Flujo::tuberia && ::pipe2(tubo_salida, O_CLOEXEC) != 0) {
    int e = errno;
    limpiar();
    return std::unexpected(descripcion(e));
  }
  if (errores == Flujo::tuberia && ::pipe2(tubo_errores, O_CLOEXEC) != 0) {
    int e = errno;
    limpiar();
    return std::unexpected(descripcion(e));
  }

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  auto dirigir = [&](Flujo f, int destino, int (&tubo)[2]) {
    if (f == Flujo::nada) {
      posix_spawn_file_actions_addopen(&acciones, destino, "/dev/null", O_WRONLY, 0);
    } else if (f == Flujo::tuberia) {
      // dup2 onto the standard stream clears close-on-exec there only.
      posix_spawn_file_actions_adddup2(&acciones, tubo[1], destino);
    }
  };
  dirigir(salida, 1, tubo_salida);
  dirigir(errores, 2, tubo_errores);

  // A child starts with default signal dispositions and an empty mask, so a
  // signal this process ignores or blocks does not leak into it.
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t todas, ninguna;
  sigfillset(&todas);
  sigemptyset(&ninguna);
  posix_spawnattr_setsigdefault(&atributos, &todas);
  posix_spawnattr_setsigmask(&atributos, &ninguna);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> textos;
  textos.reserve(argumentos.size() + 1);
  textos.push_back(programa.string());
  for (const auto& a : argumentos) textos.push_back(a);
  std::vector<char*> argv;
  for (auto& t : textos) argv.push_back(t.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int r = posix_spawn(&pid, programa.c_str(), &acciones, &atributos, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  cerrar(tubo_salida[1]);
  cerrar(tubo_errores[1]);
  if (r != 0) {
    limpiar();
    return std::unexpected(descripcion(r));
  }
  return Hijo{pid, tubo_salida[0], tubo_errores[0]};
}

std::optional<int> esperar(pid_t pid) {
  int estado = 0;
  while (::waitpid(pid, &estado, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return estado;
}

void matar_y_esperar(pid_t pid) {
  ::kill(pid, SIGKILL);
  esperar(pid);
}

std::string leer_todo(int fd) {
  std::string r;
  char b[16384];
  for (;;) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n > 0) {
      r.append(b, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return r;
}

std::optional<std::string> ejecutar_y_leer(const std::filesystem::path& programa,
                                           const std::vector<std::string>& argumentos,
                                           std::chrono::milliseconds limite) {
  using reloj = std::chrono::steady_clock;
  const auto plazo = reloj::now() + limite;
  auto hijo = lanzar(programa, argumentos, Flujo::tuberia, Flujo::tuberia);
  if (!hijo) return std::nullopt;

  std::string salida;
  int fds[2] = {hijo->salida, hijo->errores};
  bool a_tiempo = true;
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(plazo - reloj::now());
    if (queda.count() <= 0) {
      a_tiempo = false;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    for (int fd : fds) {
      if (fd >= 0) p[n++] = pollfd{fd, POLLIN, 0};
    }
    int r = ::poll(p, n, static_cast<int>(queda.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      a_tiempo = false;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      char b[16384];
      ssize_t leidos = ::read(p[i].fd, b, sizeof b);
      if (leidos < 0 && errno == EINTR) continue;
      if (leidos > 0) {
        // Standard error is drained so the child never stalls on it; only
        // standard output is kept.
        if (p[i].fd == fds[0]) salida.append(b, static_cast<size_t>(leidos));
        continue;
      }
      for (int& fd : fds) {
        if (fd == p[i].fd) cerrar(fd);
      }
    }
  }
  cerrar(fds[0]);
  cerrar(fds[1]);

  // Its output is closed; it normally ends right away, but a child that
  // lingers is still bound by the same limit.
  while (a_tiempo) {
    int estado;
    pid_t r = ::waitpid(hijo->pid, &estado, WNOHANG);
    if (r == hijo->pid) return salida;
    if (r < 0 && errno != EINTR) return salida;
    if (reloj::now() >= plazo) {
      a_tiempo = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  matar_y_esperar(hijo->pid);
  return std::nullopt;
}

}  // namespace quillora::proceso

/*
 * Finds programs on the search path, starts them with posix_spawn with standard output and error
 * sent to a pipe, to /dev/null or left as this process's own, and reaps them. A caller takes a
 * path from buscar_en_ruta (usually over ruta_de_busqueda) and passes it to lanzar. It then reads
 * the returned pipe ends until end of file, closes them itself, and finally hands the pid to
 * esperar. Failures travel as the system's message text.
 */
#include "src/maquina/proceso.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quillora::proceso {

namespace {

std::string descripcion(int e) {
  char b[256];
  return strerror_r(e, b, sizeof b);
}

// The descriptor is reset to -1, so a second call, or a call on an end never opened, does nothing.
void cerrar(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ruta_de_busqueda() {
  if (const char* p = std::getenv("PATH")) return p;
  // confstr's count includes the terminating null, which the resize below drops; zero means the
  // system has no default to give.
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
  // Each pass takes the text up to the next colon: "/usr/bin::bin" yields "/usr/bin", "" and
  // "bin", and only the first is tried; a trailing colon yields a final empty entry, skipped too.
  while (true) {
    size_t fin = ruta.find(':');
    std::string_view entrada = ruta.substr(0, fin);
    if (!entrada.empty() && entrada.front() == '/') {
      std::filesystem::path candidato = std::filesystem::path(entrada) / nombre;
      struct stat st;
      // Only a regular file that this process's real ids may execute counts, so a folder or a
      // non-executable file with that name is passed over.
      if (::stat(candidato.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidato.c_str(), X_OK) == 0) {
        return candidato;
      }
    }
    if (fin == std::string_view::npos) return std::nullopt;
    ruta.remove_prefix(fin + 1);
  }
}

kit::Resultado<Hijo> lanzar(const std::filesystem::path& programa,
                            const std::vector<std::string>& argumentos, Flujo salida,
                            Flujo errores) {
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
  // Standard input is always /dev/null; heredado adds no action, so that stream stays this
  // process's own.
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  auto dirigir = [&](Flujo f, int destino, int(&tubo)[2]) {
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
  // The write ends are dropped here so that the reader sees end of file once the child has closed
  // its copies; on failure the read ends go too.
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
  // The raw status goes to the caller unchanged, to be taken apart with WIFEXITED and the like.
  while (::waitpid(pid, &estado, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return estado;
}

}  // namespace quillora::proceso

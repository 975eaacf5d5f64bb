/*
 * File helpers over POSIX calls: writing a buffer fully, replacing a file through a flushed
 * temporary file renamed over it, naming and recognising those temporary files, removing the ones
 * whose writer died, reading a regular file whole and creating nested folders. The temporary name
 * carries the writer's process id and a per-process counter. quitar_temporales_huerfanos reads
 * that id back through proceso_del_temporal to decide which files are orphaned.
 */
#include "kit/base/archivos.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>

#include "kit/base/formato.hpp"

namespace kit {

bool escribir_todo(int fd, std::string_view datos) {
  while (!datos.empty()) {
    ssize_t n = ::write(fd, datos.data(), datos.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would repeat forever, so it fails like any error other than EINTR.
    if (n <= 0) return false;
    datos.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool reemplazar_archivo(const std::filesystem::path& ruta, std::string_view contenido,
                        mode_t modo) {
  static std::atomic<unsigned> contador{0};
  auto temporal = ruta.parent_path() /
                  nombre_temporal(ruta.filename().string(), ::getpid(), contador.fetch_add(1));
  // O_EXCL refuses a name that already exists, so a leftover file or link of that name is not
  // written through.
  int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modo);
  if (fd < 0) return false;
  bool bien = escribir_todo(fd, contenido) && ::fsync(fd) == 0;
  // close runs whatever the write gave, and its own error also fails the call.
  bien = ::close(fd) == 0 && bien;
  if (bien) bien = ::rename(temporal.c_str(), ruta.c_str()) == 0;
  if (!bien) {
    ::unlink(temporal.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  auto carpeta = ruta.parent_path().empty() ? std::filesystem::path(".") : ruta.parent_path();
  if (int dir = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::string nombre_temporal(std::string_view base, pid_t pid, unsigned n) {
  return formatear(".{}.{}-{}.tmp", base, static_cast<long>(pid), n);
}

std::optional<pid_t> proceso_del_temporal(std::string_view nombre, std::string_view base) {
  // "." base "." at the front and ".tmp" at the end, apart.
  if (nombre.size() < base.size() + 6 || nombre[0] != '.' || !nombre.ends_with(".tmp"))
    return std::nullopt;
  nombre = nombre.substr(1, nombre.size() - 5);
  if (!nombre.starts_with(base) || nombre[base.size()] != '.') return std::nullopt;
  nombre.remove_prefix(base.size() + 1);
  // Plain decimal digits on both sides of the one "-".
  auto cifras = [](std::string_view v) {
    return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  };
  size_t guion = nombre.find('-');
  if (guion == std::string_view::npos || !cifras(nombre.substr(0, guion)) ||
      !cifras(nombre.substr(guion + 1)))
    return std::nullopt;
  long long pid = 0;
  auto [fin, e] = std::from_chars(nombre.data(), nombre.data() + guion, pid);
  // Zero and negative ids are refused, so the kill below probes one process.
  if (e != std::errc() || pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

size_t quitar_temporales_huerfanos(const std::filesystem::path& carpeta, std::string_view base) {
  int dir = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  // fdopendir takes over the descriptor and closedir closes it later; dir stays usable for fstatat
  // and unlinkat until then.
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return 0;
  }
  const pid_t yo = ::getpid();
  size_t quitados = 0;
  while (dirent* e = ::readdir(d)) {
    auto pid = proceso_del_temporal(e->d_name, base);
    // A process that still runs may be writing it; one we may not signal
    // runs too. A reused number only delays the removal to a later start.
    if (!pid || *pid == yo || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // Links are not followed, so only a regular file itself is removed, not what a link points to.
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir, e->d_name, 0) == 0) ++quitados;
  }
  ::closedir(d);
  return quitados;
}

std::optional<std::string> leer_archivo_regular(const std::filesystem::path& ruta) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat on the open
  // descriptor checks the very object that was opened.
  int fd = ::open(ruta.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string texto;
  // st_size is only a hint for the buffer; reading goes on to end of file.
  if (st.st_size > 0) texto.reserve(static_cast<size_t>(st.st_size));
  char bloque[8192];
  for (;;) {
    ssize_t n = ::read(fd, bloque, sizeof bloque);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    texto.append(bloque, static_cast<size_t>(n));
  }
  ::close(fd);
  return texto;
}

bool crear_carpetas(const std::filesystem::path& ruta, mode_t modo) {
  struct stat st {};
  if (ruta.empty()) return false;
  if (::stat(ruta.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Parents first, each with the same mode, so none of them is left wider
  // than the folder it leads to.
  auto padre = ruta.parent_path();
  // The root is its own parent, which ends the recursion.
  if (!padre.empty() && padre != ruta && !crear_carpetas(padre, modo)) return false;
  if (::mkdir(ruta.c_str(), modo) == 0) return true;
  // EEXIST means another process made it in between; the call succeeds only if what is there is a
  // folder.
  return errno == EEXIST && ::stat(ruta.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kit

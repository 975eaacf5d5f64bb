/*
 * Writes a buffer fully and replaces a file by writing a new file beside it, flushing it and
 * renaming it over the target, removing the new file on failure. The process id plus a static
 * counter keep the temporary names distinct across processes and across threads.
 */
#include "kit/archivos.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kit/formato.hpp"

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

bool reemplazar_archivo(const std::filesystem::path& ruta, std::string_view contenido, mode_t modo) {
  static std::atomic<unsigned> contador{0};
  auto temporal = ruta.parent_path() /
                  formatear(".{}.{}-{}.tmp", ruta.filename().string(), static_cast<long>(::getpid()),
                            contador.fetch_add(1));
  int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, modo);
  if (fd < 0) return false;
  bool bien = escribir_todo(fd, contenido) && ::fsync(fd) == 0;
  // close runs whatever the write gave, and its own error fails the call too.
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

}  // namespace kit

// Child processes for the Downloads module. Every child that is started is
// waited for by its caller.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/resultado.hpp"

namespace quillora::proceso {

// The process's search path (PATH, or the system default when unset).
std::string ruta_de_busqueda();

// Looks `nombre` up in the colon-separated `ruta`, the way a shell does,
// except that empty and relative entries are skipped: they would resolve
// against whatever the working folder happens to be.
std::optional<std::filesystem::path> buscar_en_ruta(std::string_view nombre, std::string_view ruta);

enum class Flujo { nada, tuberia, heredado };

struct Hijo {
  pid_t pid = -1;
  int salida = -1;   // read end, when stdout is a pipe
  int errores = -1;  // read end, when stderr is a pipe
};

// Starts `programa` with `argumentos` (without argv[0]), standard input
// connected to nothing. Pipe ends are close-on-exec in this process, so
// other children never inherit them. Error: the system's description.
kit::Resultado<Hijo> lanzar(const std::filesystem::path& programa,
                            const std::vector<std::string>& argumentos, Flujo salida,
                            Flujo errores);

// Waits for the child's end (retrying on interruptions); gives its raw
// wait status, or nothing when the wait failed.
std::optional<int> esperar(pid_t pid);

}  // namespace quillora::proceso

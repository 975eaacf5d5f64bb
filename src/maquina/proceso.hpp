// Child processes for the machine and Downloads modules. Every child that is
// started is waited for: the helpers below either wait themselves or hand
// the child to a caller that does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::proceso {

// The process's search path (PATH, or the system default when unset).
std::string ruta_de_busqueda();

// Looks `nombre` up in the colon-separated `ruta`, the way a shell does,
// except that empty and relative entries are skipped: they would resolve
// against whatever the working folder happens to be.
std::optional<std::filesystem::path> buscar_en_ruta(std::string_view nombre,
                                                    std::string_view ruta);

enum class Flujo { nada, tuberia, heredado };

struct Hijo {
  pid_t pid = -1;
  int salida = -1;   // read end, when stdout is a pipe
  int errores = -1;  // read end, when stderr is a pipe
};

// Starts `programa` with `argumentos` (without argv[0]), standard input
// connected to nothing. Pipe ends are close-on-exec in this process, so
// other children never inherit them. Error: the system's description.
std::expected<Hijo, std::string> lanzar(const std::filesystem::path& programa,
                                        const std::vector<std::string>& argumentos,
                                        Flujo salida, Flujo errores);

// Waits for the child's end (retrying on interruptions); gives its raw
// wait status, or nothing when the wait failed.
std::optional<int> esperar(pid_t pid);
void matar_y_esperar(pid_t pid);

// Reads everything `fd` gives until its end or a read error, then closes it.
std::string leer_todo(int fd);

// Runs the program with stdout and stderr captured, reads both to their end
// and waits for it, all within `limite`. Past the limit the child is killed
// and waited for, and the answer is nothing. The exit status is not looked at.
std::optional<std::string> ejecutar_y_leer(const std::filesystem::path& programa,
                                           const std::vector<std::string>& argumentos,
                                           std::chrono::milliseconds limite);

}  // namespace quillora::proceso

// Reading and writing files whole, and the program's private folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

// Writes every byte to the descriptor, going on after interruptions.
bool escribir_todo(int fd, std::string_view datos);

// Replaces the file's content in one step: the new text goes to a file of its
// own in the same folder, created with `modo` (before the umask), is flushed
// and then takes the old one's name. A crash or a full disk mid-write leaves
// the old file whole, and no temporary file is left behind on failure.
bool reemplazar_archivo(const std::filesystem::path& ruta, std::string_view contenido, mode_t modo);

// The name of a temporary file of this program for `base` (a file name):
// "." base "." pid "-" n ".tmp", the writer's process id and a number of its
// own. reemplazar_archivo names its file so, with the target's name.
std::string nombre_temporal(std::string_view base, pid_t pid, unsigned n);
// The writer's process id when `nombre` is such a name for `base`.
std::optional<pid_t> proceso_del_temporal(std::string_view nombre, std::string_view base);
// Removes from `carpeta` the temporary files named for `base` that a killed
// or crashed writer left: regular files only, and only those whose writer
// is neither this process nor any process still running. Gives how many went.
size_t quitar_temporales_huerfanos(const std::filesystem::path& carpeta, std::string_view base);

// The whole content of a regular file (a link to one is followed). The open
// never blocks: a FIFO, socket or device at the path gives nothing, like a
// missing or unreadable file.
std::optional<std::string> leer_archivo_regular(const std::filesystem::path& ruta);

// Creates the folder and every missing parent with `modo` (before the
// umask); folders that exist are left as they are. False when the folder
// is not there afterwards.
bool crear_carpetas(const std::filesystem::path& ruta, mode_t modo = 0700);

}  // namespace kit

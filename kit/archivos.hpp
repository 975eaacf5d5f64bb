// Writing files whole.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace kit {

// Writes every byte to the descriptor, going on after interruptions.
bool escribir_todo(int fd, std::string_view datos);

// Replaces the file's content in one step: the new text goes to a file of its
// own in the same folder, created with `modo` (before the umask), is flushed
// and then takes the old one's name. A crash or a full disk mid-write leaves
// the old file whole, and no temporary file is left behind on failure.
bool reemplazar_archivo(const std::filesystem::path& ruta, std::string_view contenido, mode_t modo);

}  // namespace kit

// The running program's own file.
#pragma once

#include <filesystem>

namespace kit {

// The running program's executable, read once at start (before an update
// can replace it). Empty when the system does not tell.
const std::filesystem::path& programa_en_ejecucion();

}  // namespace kit

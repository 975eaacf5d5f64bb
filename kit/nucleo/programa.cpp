#include "kit/nucleo/programa.hpp"

#include <system_error>

namespace kit {

const std::filesystem::path& programa_en_ejecucion() {
  static const std::filesystem::path ruta = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : p;
  }();
  return ruta;
}

namespace {
// Read while the program starts, before any update can replace the file.
[[maybe_unused]] const std::filesystem::path& leido_al_arrancar = programa_en_ejecucion();
}  // namespace

}  // namespace kit

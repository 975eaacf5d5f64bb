// The program's folders on Linux, by the XDG base-directory rules.
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "kit/base/formato.hpp"
#include "kit/gtk/gtk.hpp"

namespace kit::gtk {

namespace fs = std::filesystem;

std::optional<fs::path> carpeta_personal_del_usuario() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  // HOME unset or relative: the password database's entry.
  long largo = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string bufer(largo > 0 ? static_cast<size_t>(largo) : 16384, '\0');
  passwd pw{};
  passwd* r = nullptr;
  if (getpwuid_r(getuid(), &pw, bufer.data(), bufer.size(), &r) == 0 && r && r->pw_dir &&
      r->pw_dir[0] == '/') {
    return fs::path(r->pw_dir);
  }
  return std::nullopt;
}

Resultado<fs::path> carpeta_xdg(const char* variable, const char* por_defecto,
                                const std::string& identificador) {
  // The base-directory rules ignore a relative value.
  if (const char* v = std::getenv(variable); v && *v == '/') return fs::path(v) / identificador;
  auto casa = carpeta_personal_del_usuario();
  if (!casa)
    return std::unexpected(std::string("unknown path: the home folder cannot be determined"));
  return *casa / por_defecto / identificador;
}

namespace {

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs: "$HOME/..." or an
// absolute path, in double quotes.
std::optional<fs::path> descargas_de_user_dirs(const fs::path& casa) {
  fs::path config;
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') {
    config = v;
  } else {
    config = casa / ".config";
  }
  std::ifstream f(config / "user-dirs.dirs");
  std::string linea;
  while (std::getline(f, linea)) {
    constexpr std::string_view CLAVE = "XDG_DOWNLOAD_DIR=\"";
    if (!linea.starts_with(CLAVE) || linea.size() < CLAVE.size() + 1 || linea.back() != '"')
      continue;
    std::string valor = linea.substr(CLAVE.size(), linea.size() - CLAVE.size() - 1);
    std::string salida;
    for (size_t i = 0; i < valor.size(); ++i) {
      if (valor[i] == '\\' && i + 1 < valor.size()) {
        salida.push_back(valor[++i]);
      } else {
        salida.push_back(valor[i]);
      }
    }
    if (salida.starts_with("$HOME")) return casa / fs::path(salida.substr(5)).relative_path();
    if (!salida.empty() && salida[0] == '/') return fs::path(salida);
  }
  return std::nullopt;
}

}  // namespace

// GLib's g_get_user_special_dir caches its answer for the whole process and
// its reload is not thread-safe, so the file is read here, the same way.
Resultado<fs::path> carpeta_de_descargas_del_usuario() {
  auto casa = carpeta_personal_del_usuario();
  if (!casa)
    return std::unexpected(std::string("unknown path: the home folder cannot be determined"));
  if (auto d = descargas_de_user_dirs(*casa)) return *d;
  return *casa / "Downloads";
}

}  // namespace kit::gtk

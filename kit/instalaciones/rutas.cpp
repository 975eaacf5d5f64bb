// The paths facility: well-known folders, and POSIX path texts.
#include <cstdlib>
#include <fstream>

#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/argumentos.hpp"
#include "kit/instalaciones/internas.hpp"
#include "kit/nucleo/programa.hpp"

namespace kit {

namespace fs = std::filesystem;

namespace rutas {

namespace {

// Splits on every '/' and keeps the empty pieces. Because the loop runs while i <= size, a
// trailing slash adds a final empty piece. For example, "/a//b/" gives "", "a", "", "b", "". An
// empty text gives one empty piece.
std::vector<std::string_view> trozos(std::string_view r) {
  std::vector<std::string_view> v;
  size_t i = 0;
  while (i <= r.size()) {
    size_t j = r.find('/', i);
    if (j == std::string_view::npos) j = r.size();
    v.push_back(r.substr(i, j - i));
    i = j + 1;
  }
  return v;
}

// The segments with "." dropped and ".." applied; above the root nothing is
// kept, above a relative start ".." stays.
std::string plegar(std::string_view r, bool absoluta) {
  // The result never has a leading or trailing slash; callers add them. For example, relative
  // "a/../../b" gives "../b", and absolute "/../x" gives "x".
  std::vector<std::string_view> pila;
  for (auto t : trozos(r)) {
    if (t.empty() || t == ".") continue;
    if (t == "..") {
      if (!pila.empty() && pila.back() != "..")
        pila.pop_back();
      else if (!absoluta)
        pila.push_back(t);
      continue;
    }
    pila.push_back(t);
  }
  std::string s;
  for (size_t i = 0; i < pila.size(); ++i) {
    if (i) s += '/';
    s.append(pila[i]);
  }
  return s;
}

}  // namespace

// Only a leading '/' counts.
bool es_absoluta(std::string_view r) { return !r.empty() && r.front() == '/'; }

// An empty path is ".". For example, "/a/./b/../" folds to "a", gets its trailing slash back as
// "a/", then its root as "/a/". "./" gives "./". "/" gives "/", because the trailing slash is
// added only to a non-empty fold before the root is inserted.
std::string normalizar(std::string_view r) {
  if (r.empty()) return ".";
  bool absoluta = es_absoluta(r);
  bool barra_final = r.back() == '/';
  std::string s = plegar(r, absoluta);
  if (s.empty() && !absoluta) s.push_back('.');
  if (!s.empty() && barra_final) s += '/';
  if (absoluta) s.insert(s.begin(), '/');
  return s;
}

// Empty parts are skipped rather than joined as "//". For example, {"a", "", "../b"} joins to
// "a/../b" and normalizes to "b". All-empty input gives ".".
std::string unir(const std::vector<std::string>& partes) {
  std::string unida;
  for (const auto& p : partes) {
    if (p.empty()) continue;
    if (!unida.empty()) unida += '/';
    unida += p;
  }
  return unida.empty() ? "." : normalizar(unida);
}

// Walks from the last part toward the first, then to actual, prepending each one until an absolute
// piece is met. For example, {"x", "/y", "z"} with actual "/cwd" builds "z/", then "/y/z/", stops,
// and folds to "/y/z". The trailing slash is always dropped.
std::string resolver(const std::vector<std::string>& partes, std::string_view actual) {
  std::string resuelta;
  bool absoluta = false;
  // The loop runs partes.size()+1 times. i==0 stands for actual, and i-1 indexes the parts.
  for (size_t i = partes.size() + 1; i-- > 0 && !absoluta;) {
    std::string_view p = i > 0 ? std::string_view(partes[i - 1]) : actual;
    if (p.empty()) continue;
    resuelta = std::string(p) + "/" + resuelta;
    absoluta = es_absoluta(p);
  }
  std::string s = plegar(resuelta, absoluta);
  if (absoluta) s.insert(s.begin(), '/');
  return s.empty() ? "." : s;
}

// Skips trailing slashes from the end, then stops at the slash before the last name. Index 0 is
// never examined. For example, "/a/b/" gives "/a", "a" or "a/" gives ".", and "/a" gives "/".
std::string carpeta(std::string_view r) {
  if (r.empty()) return ".";
  bool raiz = r.front() == '/';
  size_t fin = std::string_view::npos;
  bool barras = true;
  for (size_t i = r.size() - 1; i >= 1; --i) {
    if (r[i] == '/') {
      if (!barras) {
        fin = i;
        break;
      }
    } else {
      barras = false;
    }
  }
  if (fin == std::string_view::npos) return raiz ? "/" : ".";
  // For example, "//a" stops at index 1 and keeps both root slashes.
  if (raiz && fin == 1) return "//";
  return std::string(r.substr(0, fin));
}

std::string nombre_base(std::string_view r, std::string_view sin_extension) {
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (r == "/") return "";
  auto barra = r.rfind('/');
  std::string_view b = barra == std::string_view::npos ? r : r.substr(barra + 1);
  // The suffix is removed only from a strictly longer name. For example, ("a.txt", ".txt") gives
  // "a", but (".txt", ".txt") stays ".txt".
  if (!sin_extension.empty() && b.size() > sin_extension.size() && b.ends_with(sin_extension))
    b.remove_suffix(sin_extension.size());
  return std::string(b);
}

std::string extension(std::string_view r) {
  std::string b = nombre_base(r);
  // The last dot of the base name counts, so "a.tar.gz" gives ".gz" and "a." gives ".".
  auto punto = b.rfind('.');
  if (punto == std::string::npos) return "";
  // A name made of dots before the last one (".bashrc", "..") has none.
  if (b.find_first_not_of('.') >= punto) return "";
  return b.substr(punto);
}

}  // namespace rutas

namespace internas {

namespace {

std::optional<fs::path> de_entorno(const char* variable) {
  const char* v = std::getenv(variable);
  // Unset, empty or relative values all count as absent.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// Falls back to the home folder joined with por_defecto, and to nothing when there is no home
// folder.
std::optional<fs::path> base_xdg(Aplicacion& app, const char* variable, const char* por_defecto) {
  if (auto v = de_entorno(variable)) return v;
  auto casa = app.carpeta_personal();
  if (!casa) return std::nullopt;
  return *casa / por_defecto;
}

// One entry of the user's folder list ($XDG_CONFIG_HOME/user-dirs.dirs):
// XDG_DOCUMENTS_DIR="$HOME/Documentos".
std::optional<fs::path> carpeta_del_usuario(Aplicacion& app, std::string_view clave) {
  auto casa = app.carpeta_personal();
  auto config = base_xdg(app, "XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  std::ifstream f(*config / "user-dirs.dirs");
  std::string linea;
  std::optional<fs::path> hallada;
  // A missing file reads no lines and gives nullopt. Lines must be exactly CLAVE="value" with no
  // spaces. The "=\"" check keeps a longer key with the same prefix from matching. When a key
  // repeats, the last line wins.
  while (std::getline(f, linea)) {
    std::string_view l = linea;
    if (!l.starts_with(clave) || l.substr(clave.size()).substr(0, 2) != "=\"" || !l.ends_with('"'))
      continue;
    // The value is the text between the quotes: the line minus the key, '=', and both quotes.
    std::string_view valor = l.substr(clave.size() + 2, l.size() - clave.size() - 3);
    if (valor.starts_with("$HOME")) {
      if (!casa) continue;
      std::string_view resto = valor.substr(5);
      // "$HOMEx" is skipped. The leading slashes are stripped because joining an absolute piece
      // onto a std::filesystem::path would replace the home folder. A relative value not starting
      // with $HOME is ignored.
      if (!resto.empty() && resto.front() != '/') continue;
      while (!resto.empty() && resto.front() == '/') resto.remove_prefix(1);
      hallada = resto.empty() ? *casa : *casa / std::string(resto);
    } else if (valor.starts_with('/')) {
      hallada = fs::path(std::string(valor));
    }
  }
  // A folder set to the home folder itself means "not configured".
  if (hallada && casa &&
      fs::path(*hallada).lexically_normal() == fs::path(*casa).lexically_normal())
    return std::nullopt;
  return hallada;
}

// The names instalar_rutas accepts and lists in its error; each one must be handled by
// carpeta_conocida.
constexpr std::string_view NOMBRES[] = {"datos",    "registros", "configuracion", "cache",
                                        "personal", "descargas", "documentos",    "escritorio",
                                        "imagenes", "musica",    "videos",        "plantillas",
                                        "publica",  "temporal",  "ejecutable"};

// datos, registros and descargas pass on the application's own result and error. configuracion and
// cache are the XDG base joined with the bundle identifier. Anything that cannot be found fails as
// "not known".
Resultado<fs::path> carpeta_conocida(Aplicacion& app, std::string_view n) {
  auto desconocida = [&]() -> Resultado<fs::path> {
    return std::unexpected(formatear("the folder `{}` is not known on this system", n));
  };
  auto de = [&](std::optional<fs::path> p) -> Resultado<fs::path> {
    return p ? Resultado<fs::path>(*p) : desconocida();
  };
  const std::string& id = app.identidad().identificador;
  if (n == "datos") return app.carpeta_de_datos();
  if (n == "registros") return app.carpeta_de_registros();
  if (n == "descargas") return app.carpeta_de_descargas();
  if (n == "personal") return de(app.carpeta_personal());
  if (n == "configuracion") {
    auto b = base_xdg(app, "XDG_CONFIG_HOME", ".config");
    return b ? Resultado<fs::path>(*b / id) : desconocida();
  }
  if (n == "cache") {
    auto b = base_xdg(app, "XDG_CACHE_HOME", ".cache");
    return b ? Resultado<fs::path>(*b / id) : desconocida();
  }
  if (n == "temporal") {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing.
    auto t = fs::temp_directory_path(ec);
    if (ec) return desconocida();
    return t;
  }
  if (n == "ejecutable") {
    // An empty program path means the folder cannot be known; otherwise its parent folder is
    // answered.
    const auto& p = kit::programa_en_ejecucion();
    if (p.empty()) return desconocida();
    return p.parent_path();
  }
  const std::pair<std::string_view, std::string_view> del_usuario[] = {
      {"documentos", "XDG_DOCUMENTS_DIR"}, {"escritorio", "XDG_DESKTOP_DIR"},
      {"imagenes", "XDG_PICTURES_DIR"},    {"musica", "XDG_MUSIC_DIR"},
      {"videos", "XDG_VIDEOS_DIR"},        {"plantillas", "XDG_TEMPLATES_DIR"},
      {"publica", "XDG_PUBLICSHARE_DIR"}};
  for (const auto& [nombre, clave] : del_usuario)
    if (n == nombre) return de(carpeta_del_usuario(app, clave));
  return desconocida();
}

// The ruta text goes through f, and the read error is answered as it is.
template <class F>
void con_ruta(Llamada& l, F&& f) {
  auto r = leer_texto(l, "ruta");
  if (!r)
    l.respuesta->error(r.error());
  else
    l.respuesta->exito(f(*r));
}

}  // namespace

void instalar_rutas(Instalaciones& inst) {
  inst.instalar("plataforma:ruta", [](Llamada&& l, std::string_view orden) -> bool {
    if (orden == "carpeta_conocida") {
      auto n = leer_texto(l, "carpeta");
      if (!n) {
        l.respuesta->error(n.error());
        return true;
      }
      bool conocido = false;
      // The name is validated before the application check, so an unknown folder is an argument
      // error even without an application.
      for (auto x : NOMBRES) conocido = conocido || x == *n;
      if (!conocido) {
        std::string lista;
        // This builds "`datos`, `registros`, ..." in NOMBRES order.
        for (auto x : NOMBRES) lista += formatear("{}`{}`", lista.empty() ? "" : ", ", x);
        l.respuesta->error(envolver_error_de_argumento(
            "carpeta", l.comando,
            formatear("unknown variant `{}`, expected one of {}", *n, lista)));
        return true;
      }
      if (!l.app) {
        l.respuesta->error("no application");
        return true;
      }
      auto c = carpeta_conocida(*l.app, *n);
      responder(l, c, [](const fs::path& p) { return json::cadena(p.string()); });
    } else if (orden == "resolver" || orden == "unir") {
      auto partes = leer_textos(l, "rutas");
      if (!partes) {
        l.respuesta->error(partes.error());
        return true;
      }
      if (orden == "unir") {
        l.respuesta->exito(json::cadena(rutas::unir(*partes)));
        return true;
      }
      std::error_code ec;
      // resolver depends on the process's working folder at the time of the call, and fails when
      // that folder cannot be read.
      fs::path actual = fs::current_path(ec);
      if (ec) {
        l.respuesta->error(formatear("the current folder cannot be read: {}", ec.message()));
        return true;
      }
      l.respuesta->exito(json::cadena(rutas::resolver(*partes, actual.string())));
    } else if (orden == "normalizar") {
      con_ruta(l, [](const std::string& r) { return json::cadena(rutas::normalizar(r)); });
    } else if (orden == "carpeta") {
      con_ruta(l, [](const std::string& r) { return json::cadena(rutas::carpeta(r)); });
    } else if (orden == "extension") {
      con_ruta(l, [](const std::string& r) { return json::cadena(rutas::extension(r)); });
    } else if (orden == "es_absoluta") {
      con_ruta(l, [](const std::string& r) {
        // The answer is a bare JSON boolean, not a string.
        return std::string(rutas::es_absoluta(r) ? "true" : "false");
      });
    } else if (orden == "nombre_base") {
      std::string quitar;
      // An absent or null extension leaves quitar empty, so nothing is stripped.
      if (opcional(l, "extension")) {
        auto e = leer_texto(l, "extension");
        if (!e) {
          l.respuesta->error(e.error());
          return true;
        }
        quitar = *e;
      }
      con_ruta(l,
               [&](const std::string& r) { return json::cadena(rutas::nombre_base(r, quitar)); });
    } else {
      // Unknown commands are not taken.
      return false;
    }
    return true;
  });
}

}  // namespace internas

}  // namespace kit

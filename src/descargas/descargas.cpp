#include "src/descargas/descargas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "kit/argumentos.hpp"
#include "kit/formato.hpp"
#include "kit/json.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/proceso.hpp"
#include "src/maquina/texto.hpp"

namespace fs = std::filesystem;

namespace quillora::descargas {

namespace {

constexpr std::string_view COMANDO = "guardar_en_descargas";

std::string descripcion(int e) {
  char b[256];
  return strerror_r(e, b, sizeof b);
}

bool se_conserva(char32_t c) {
  return texto::es_alfabetico_o_numerico(c) || c == U' ' || c == U'-' || c == U'_' || c == U'(' ||
         c == U')' || c == U'.';
}

bool es_carpeta(const fs::path& p) {
  std::error_code e;
  return fs::is_directory(p, e);
}

std::string nombre_numero(const NombreLimpio& n, int k) {
  if (k == 1) return kit::formatear("{}.{}", n.tallo, n.extension);
  return kit::formatear("{} ({}).{}", n.tallo, k, n.extension);
}

bool escribir_todo(int fd, std::span<const uint8_t> bytes, int& error) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), 1 << 20));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The array is decoded where it stands in the one walk over the payload
// that finds it (the last of repeated keys wins), and no further than one
// element past the limit.
std::expected<std::vector<uint8_t>, std::string> leer_contenido(const kit::Llamada& llamada) {
  auto bytes = kit::leer_bytes(llamada, COMANDO, "contenido", TAMANO_MAXIMO);
  if (!bytes && bytes.error() == kit::envolver_error_de_argumento("contenido", COMANDO, "too many elements"))
    return std::unexpected(std::string(DEMASIADO_GRANDE));
  return bytes;
}

}  // namespace

std::string limpiar_nombre(std::string_view tallo) {
  std::u32string e = texto::a_escalares(tallo);
  if (e.size() > CARACTERES_DEL_NOMBRE) e.resize(CARACTERES_DEL_NOMBRE);
  for (auto& c : e) {
    if (!se_conserva(c)) c = U'-';
  }
  std::u32string_view v = e;
  auto quitar = [&v](auto condicion) {
    while (!v.empty() && condicion(v.front())) v.remove_prefix(1);
    while (!v.empty() && condicion(v.back())) v.remove_suffix(1);
  };
  quitar(texto::es_blanco);
  quitar([](char32_t c) { return c == U'.'; });
  quitar(texto::es_blanco);
  if (v.empty()) return "informe";
  return texto::a_utf8(v);
}

std::expected<NombreLimpio, std::string> nombre_para_guardar(std::string_view propuesto) {
  size_t barra = propuesto.find_last_of("/\\");
  std::string_view nombre = barra == std::string_view::npos ? propuesto : propuesto.substr(barra + 1);
  size_t punto = nombre.rfind('.');
  if (punto == std::string_view::npos) return std::unexpected(std::string(NO_SE_PUEDE_GUARDAR));
  std::string extension = texto::minusculas(nombre.substr(punto + 1));
  if (std::find(std::begin(EXTENSIONES_PERMITIDAS), std::end(EXTENSIONES_PERMITIDAS), extension) ==
      std::end(EXTENSIONES_PERMITIDAS)) {
    return std::unexpected(std::string(NO_SE_PUEDE_GUARDAR));
  }
  std::string tallo = limpiar_nombre(nombre.substr(0, punto));
  std::string mayus = texto::mayusculas(tallo);
  if (std::find(std::begin(NOMBRES_RESERVADOS), std::end(NOMBRES_RESERVADOS), mayus) !=
      std::end(NOMBRES_RESERVADOS)) {
    tallo = "informe-" + tallo;
  }
  return NombreLimpio{std::move(tallo), std::move(extension)};
}

std::expected<fs::path, std::string> carpeta_de_descargas(kit::Aplicacion& app) {
  if (auto d = app.carpeta_de_descargas(); d && es_carpeta(*d)) return *d;
  if (auto casa = app.carpeta_personal()) {
    fs::path d = *casa / "Downloads";
    if (es_carpeta(d)) return d;
  }
  return std::unexpected(std::string(SIN_CARPETA));
}

std::expected<std::string, std::string> guardar_en_carpeta(const fs::path& carpeta,
                                                           const NombreLimpio& nombre,
                                                           std::span<const uint8_t> contenido) {
  for (int k = 1; k <= ULTIMO_NUMERO; ++k) {
    std::string archivo = nombre_numero(nombre, k);
    fs::path ruta = carpeta / archivo;
    int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      int e = errno;
      if (e == EEXIST) continue;
      return std::unexpected(kit::formatear("No se pudo guardar: {}", descripcion(e)));
    }
    int e = 0;
    bool bien = escribir_todo(fd, contenido, e);
    if (::close(fd) != 0 && bien) {
      // A deferred write error (a full disk on a network file system) shows here.
      if (errno != EINTR) {
        bien = false;
        e = errno;
      }
    }
    if (!bien) {
      // The name was ours alone (exclusive creation): a partial report must
      // not be left behind as if it were one.
      ::unlink(ruta.c_str());
      return std::unexpected(kit::formatear("No se pudo guardar: {}", descripcion(e)));
    }
    return archivo;
  }
  return std::unexpected(std::string(DEMASIADOS));
}

std::string uri_de_archivo(const fs::path& ruta) {
  static constexpr char cifras[] = "0123456789ABCDEF";
  std::string r = "file://";
  for (unsigned char c : ruta.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      r.push_back(static_cast<char>(c));
    } else {
      r.push_back('%');
      r.push_back(cifras[c >> 4]);
      r.push_back(cifras[c & 0x0F]);
    }
  }
  return r;
}

// The reveal's thread: asks the file manager over the session bus and waits
// for the answer; when none comes, opens the folder instead and waits for that.
void esperar_al_gestor_de_archivos(const std::string& ruta, const fs::path& archivo) {
  if (auto gdbus = proceso::buscar_en_ruta("gdbus", ruta)) {
    // The URI holds no quote, so it sits safely inside the GVariant text.
    auto hijo = proceso::lanzar(*gdbus,
                                {"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                 "--object-path", "/org/freedesktop/FileManager1", "--method",
                                 "org.freedesktop.FileManager1.ShowItems",
                                 "['" + uri_de_archivo(archivo) + "']", ""},
                                proceso::Flujo::nada, proceso::Flujo::heredado);
    if (hijo) {
      auto estado = proceso::esperar(hijo->pid);
      if (estado && WIFEXITED(*estado) && WEXITSTATUS(*estado) == 0) return;
    }
  }
  if (auto abrir = proceso::buscar_en_ruta("xdg-open", ruta)) {
    auto hijo = proceso::lanzar(*abrir, {archivo.parent_path().string()}, proceso::Flujo::heredado,
                                proceso::Flujo::heredado);
    if (hijo) proceso::esperar(hijo->pid);
  }
}

void revelar_en_el_gestor_de_archivos(const fs::path& archivo) {
  try {
    std::thread(esperar_al_gestor_de_archivos, proceso::ruta_de_busqueda(), archivo).detach();
  } catch (const std::system_error&) {
    // No thread, so no child was started either; the file is saved all the same.
  }
}

}  // namespace quillora::descargas

namespace quillora {

void guardar_en_descargas(kit::Llamada&& llamada) {
  using namespace descargas;
  auto& respuesta = *llamada.respuesta;
  auto propuesto = kit::leer_texto(llamada, "guardar_en_descargas", "nombre");
  if (!propuesto) {
    respuesta.error(std::move(propuesto.error()));
    return;
  }
  auto contenido = leer_contenido(llamada);
  if (!contenido) {
    respuesta.error(std::move(contenido.error()));
    return;
  }
  auto nombre = nombre_para_guardar(*propuesto);
  if (!nombre) {
    respuesta.error(std::move(nombre.error()));
    return;
  }
  auto carpeta = llamada.app ? carpeta_de_descargas(*llamada.app)
                             : std::expected<fs::path, std::string>(std::unexpect, SIN_CARPETA);
  if (!carpeta) {
    respuesta.error(std::move(carpeta.error()));
    return;
  }
  auto guardado = guardar_en_carpeta(*carpeta, *nombre, *contenido);
  if (!guardado) {
    respuesta.error(std::move(guardado.error()));
    return;
  }
  revelar_en_el_gestor_de_archivos(*carpeta / *guardado);
  respuesta.exito(kit::json::cadena(*guardado));
}

}  // namespace quillora

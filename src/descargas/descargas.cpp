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

#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/argumentos.hpp"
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

bool es_reservado(std::string_view tallo) {
  std::string mayus = texto::mayusculas(tallo);
  return std::find(std::begin(NOMBRES_RESERVADOS), std::end(NOMBRES_RESERVADOS), mayus) !=
         std::end(NOMBRES_RESERVADOS);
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
kit::Resultado<std::vector<uint8_t>> leer_contenido(const kit::Llamada& llamada) {
  auto bytes = kit::leer_bytes(llamada, "contenido", TAMANO_MAXIMO);
  if (!bytes &&
      bytes.error() == kit::envolver_error_de_argumento("contenido", COMANDO, "too many elements"))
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

kit::Resultado<NombreLimpio> nombre_para_guardar(std::string_view propuesto) {
  size_t barra = propuesto.find_last_of("/\\");
  std::string_view nombre =
      barra == std::string_view::npos ? propuesto : propuesto.substr(barra + 1);
  size_t punto = nombre.rfind('.');
  if (punto == std::string_view::npos) return std::unexpected(std::string(NO_SE_PUEDE_GUARDAR));
  std::string extension = texto::minusculas(nombre.substr(punto + 1));
  if (std::find(std::begin(EXTENSIONES_PERMITIDAS), std::end(EXTENSIONES_PERMITIDAS), extension) ==
      std::end(EXTENSIONES_PERMITIDAS)) {
    return std::unexpected(std::string(NO_SE_PUEDE_GUARDAR));
  }
  std::string tallo = limpiar_nombre(nombre.substr(0, punto));
  if (es_reservado(tallo)) tallo = "informe-" + tallo;
  return NombreLimpio{std::move(tallo), std::move(extension)};
}

std::string nombre_de_la_serie(const NombreLimpio& n, int k) {
  std::string cola =
      k == 1 ? kit::formatear(".{}", n.extension) : kit::formatear(" ({}).{}", k, n.extension);
  std::string_view tallo = n.tallo;
  size_t cabe = BYTES_DEL_NOMBRE > cola.size() ? BYTES_DEL_NOMBRE - cola.size() : 0;
  std::string cortado;
  if (tallo.size() > cabe) {
    size_t fin = cabe;
    while (fin > 0 && (static_cast<unsigned char>(tallo[fin]) & 0xC0) == 0x80) --fin;
    // The cut may leave blanks or dots at the end, which the cleaning never lets stand there.
    std::u32string e = texto::a_escalares(tallo.substr(0, fin));
    auto quitar = [&e](auto condicion) {
      while (!e.empty() && condicion(e.back())) e.pop_back();
    };
    quitar(texto::es_blanco);
    quitar([](char32_t c) { return c == U'.'; });
    quitar(texto::es_blanco);
    cortado = e.empty() ? std::string("informe") : texto::a_utf8(e);
    if (es_reservado(cortado)) cortado = "informe-" + cortado;
    tallo = cortado;
  }
  std::string r(tallo);
  r += cola;
  return r;
}

kit::Resultado<fs::path> carpeta_de_descargas(kit::Aplicacion& app) {
  if (auto d = app.carpeta_de_descargas(); d && es_carpeta(*d)) return *d;
  if (auto casa = app.carpeta_personal()) {
    fs::path d = *casa / "Downloads";
    if (es_carpeta(d)) return d;
  }
  return std::unexpected(std::string(SIN_CARPETA));
}

kit::Resultado<std::string> guardar_en_carpeta(const fs::path& carpeta, const NombreLimpio& nombre,
                                               std::span<const uint8_t> contenido) {
  for (int k = 1; k <= ULTIMO_NUMERO; ++k) {
    std::string archivo = nombre_de_la_serie(nombre, k);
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
  static constexpr char CIFRAS[] = "0123456789ABCDEF";
  std::string r = "file://";
  for (unsigned char c : ruta.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      r.push_back(static_cast<char>(c));
    } else {
      r.push_back('%');
      r.push_back(CIFRAS[c >> 4]);
      r.push_back(CIFRAS[c & 0x0F]);
    }
  }
  return r;
}

// The reveal's thread: asks the file manager over the session bus and waits
// for the answer; when none comes, opens the folder instead and waits for that.
void esperar_al_gestor_de_archivos(const std::string& ruta, const fs::path& archivo) {
  if (auto gdbus = proceso::buscar_en_ruta("gdbus", ruta)) {
    // The URI holds no quote, so it sits safely inside the GVariant text.
    auto hijo = proceso::lanzar(
        *gdbus,
        {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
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

namespace {

void guardar_ahora(kit::Llamada&& llamada) {
  using namespace descargas;
  auto& respuesta = *llamada.respuesta;
  auto propuesto = kit::leer_texto(llamada, "nombre");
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
                             : kit::Resultado<fs::path>(std::unexpect, SIN_CARPETA);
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

}  // namespace

void guardar_en_descargas(kit::Llamada&& llamada) {
  // Reading hundreds of megabytes of arguments and writing the file is
  // blocking work: it runs on the blocking pool, so the task workers stay
  // free for the other commands meanwhile. Without a thread for it, the
  // task does it itself.
  auto propia = std::make_shared<kit::Llamada>(std::move(llamada));
  if (propia->app) {
    try {
      propia->app->ejecutor().lanzar_bloqueante([propia] { guardar_ahora(std::move(*propia)); });
      return;
    } catch (const std::system_error&) {
    }
  }
  guardar_ahora(std::move(*propia));
}

}  // namespace quillora

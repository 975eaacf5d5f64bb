#include "src/descargas/descargas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "kit/base/archivos.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/argumentos.hpp"
#include "src/atajos/atajos.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/proceso.hpp"
#include "src/maquina/texto.hpp"
#include "src/salida/salida.hpp"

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
// that finds it (the last of repeated keys wins). Past the limit its
// elements are still checked but not kept: every argument is read before
// the size is judged, so a bad byte anywhere is the answer.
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

namespace {

// A descriptor closed when it goes out of scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now; a deferred write error (a full disk on a network file
  // system) shows here.
  bool cerrar(int& error) {
    int f = fd;
    fd = -1;
    if (::close(f) != 0 && errno != EINTR) {
      error = errno;
      return false;
    }
    return true;
  }
};

kit::Resultado<std::string> no_se_pudo(int e) {
  return std::unexpected(kit::formatear("No se pudo guardar: {}", descripcion(e)));
}

// Every byte written and on the disk.
bool escribir_y_sincronizar(int fd, std::span<const uint8_t> bytes, int& error) {
  if (!escribir_todo(fd, bytes, error)) return false;
  // EINVAL: a file that cannot be synchronised at all; there is nothing to wait for.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    error = errno;
    return false;
  }
  return true;
}

// The new name reaches the disk with the folder.
void sincronizar_carpeta(int dir) { (void)::fsync(dir); }

// The first number of the series from `desde` on whose name holds nothing
// (no file, link or folder), 0 when none is left. The link step has the
// last word: a name taken meanwhile moves it on.
int primer_libre(int dir, const NombreLimpio& nombre, int desde) {
  for (int k = desde; k <= ULTIMO_NUMERO; ++k) {
    struct stat st {};
    if (::fstatat(dir, nombre_de_la_serie(nombre, k).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return k;
  }
  return 0;
}

// The file system has no unnamed files (or an old kernel reads O_TMPFILE
// as O_DIRECTORY).
bool sin_archivos_sin_nombre(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL; }
// The file system makes no hard links.
bool sin_enlaces(int e) { return e == EPERM || e == EOPNOTSUPP || e == EMLINK || e == ENOSYS; }
// The file system cannot rename without replacing.
bool sin_renombrar_sin_reemplazar(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

std::atomic<unsigned> temporales{0};

struct Paso {
  std::optional<kit::Resultado<std::string>> hecho;  // none: go on the next way
};

Paso sin_nombre(int dir, const NombreLimpio& nombre, std::span<const uint8_t> contenido, int k) {
  Descriptor f(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (f.fd < 0) {
    int e = errno;
    if (sin_archivos_sin_nombre(e)) return {};
    return {no_se_pudo(e)};
  }
  int e = 0;
  if (!escribir_y_sincronizar(f.fd, contenido, e)) return {no_se_pudo(e)};
  // Linking through /proc needs no privilege, unlike AT_EMPTY_PATH.
  std::string propio = kit::formatear("/proc/self/fd/{}", f.fd);
  while (k != 0) {
    std::string archivo = nombre_de_la_serie(nombre, k);
    if (::linkat(AT_FDCWD, propio.c_str(), dir, archivo.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (!f.cerrar(e)) {
        ::unlinkat(dir, archivo.c_str(), 0);
        return {no_se_pudo(e)};
      }
      sincronizar_carpeta(dir);
      return {archivo};
    }
    e = errno;
    if (e == EEXIST) {
      k = primer_libre(dir, nombre, k + 1);
      continue;
    }
    // Without /proc the file cannot be named: the hidden file's way.
    if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return {};
    return {no_se_pudo(e)};
  }
  return {std::unexpected(std::string(DEMASIADOS))};
}

Paso oculta(int dir, const NombreLimpio& nombre, std::span<const uint8_t> contenido, int k) {
  std::string temporal;
  int fd = -1;
  for (int intento = 0; fd < 0; ++intento) {
    temporal = kit::nombre_temporal(BASE_TEMPORAL, ::getpid(), temporales.fetch_add(1));
    fd = ::openat(dir, temporal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || intento == 100)) return {no_se_pudo(errno)};
  }
  Descriptor f(fd);
  auto quitar = [&] { ::unlinkat(dir, temporal.c_str(), 0); };
  int e = 0;
  if (!escribir_y_sincronizar(f.fd, contenido, e) || !f.cerrar(e)) {
    quitar();
    return {no_se_pudo(e)};
  }
  bool enlazar = true;
  while (k != 0) {
    std::string archivo = nombre_de_la_serie(nombre, k);
    if (enlazar) {
      if (::linkat(dir, temporal.c_str(), dir, archivo.c_str(), 0) == 0) {
        quitar();
        sincronizar_carpeta(dir);
        return {archivo};
      }
      e = errno;
      if (sin_enlaces(e)) {
        enlazar = false;
        continue;
      }
    } else {
      if (::renameat2(dir, temporal.c_str(), dir, archivo.c_str(), RENAME_NOREPLACE) == 0) {
        sincronizar_carpeta(dir);
        return {archivo};
      }
      e = errno;
      if (sin_renombrar_sin_reemplazar(e)) {
        quitar();
        return {};
      }
    }
    if (e != EEXIST) {
      quitar();
      return {no_se_pudo(e)};
    }
    k = primer_libre(dir, nombre, k + 1);
  }
  quitar();
  return {std::unexpected(std::string(DEMASIADOS))};
}

kit::Resultado<std::string> directa(int dir, const NombreLimpio& nombre,
                                    std::span<const uint8_t> contenido, int k) {
  for (; k != 0; k = primer_libre(dir, nombre, k + 1)) {
    std::string archivo = nombre_de_la_serie(nombre, k);
    int fd = ::openat(dir, archivo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      int e = errno;
      if (e == EEXIST) continue;
      return no_se_pudo(e);
    }
    Descriptor f(fd);
    int e = 0;
    if (!escribir_y_sincronizar(f.fd, contenido, e) || !f.cerrar(e)) {
      // The name was ours alone (exclusive creation): a partial report must
      // not be left behind as if it were one.
      ::unlinkat(dir, archivo.c_str(), 0);
      return no_se_pudo(e);
    }
    sincronizar_carpeta(dir);
    return archivo;
  }
  return std::unexpected(std::string(DEMASIADOS));
}

}  // namespace

kit::Resultado<std::string> guardar_en_carpeta(const fs::path& carpeta, const NombreLimpio& nombre,
                                               std::span<const uint8_t> contenido,
                                               Escritura escritura) {
  // One descriptor for the folder, so every step names files in the same one.
  int d = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder we may write into but not list still takes the file.
  if (d < 0 && errno == EACCES) d = ::open(carpeta.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return no_se_pudo(errno);
  Descriptor dir(d);
  // With the whole series taken nothing is written at all.
  int k = primer_libre(dir.fd, nombre, 1);
  if (k == 0) return std::unexpected(std::string(DEMASIADOS));
  if (escritura == Escritura::sin_nombre) {
    if (auto r = sin_nombre(dir.fd, nombre, contenido, k); r.hecho) return std::move(*r.hecho);
    escritura = Escritura::oculta;
  }
  if (escritura == Escritura::oculta) {
    if (auto r = oculta(dir.fd, nombre, contenido, k); r.hecho) return std::move(*r.hecho);
  }
  return directa(dir.fd, nombre, contenido, k);
}

size_t quitar_restos(const std::optional<fs::path>& descargas,
                     const std::vector<fs::path>& archivos) {
  size_t n = 0;
  if (descargas) n += kit::quitar_temporales_huerfanos(*descargas, BASE_TEMPORAL);
  for (const auto& a : archivos)
    n += kit::quitar_temporales_huerfanos(a.parent_path(), a.filename().string());
  return n;
}

void quitar_restos_al_arrancar(kit::Aplicacion& app) {
  std::optional<fs::path> descargas;
  if (auto d = carpeta_de_descargas(app)) descargas = std::move(*d);
  std::vector<fs::path> archivos;
  for (auto ruta : {ruta_de_atajos(app), ruta_de_salida(app)})
    if (ruta) archivos.push_back(std::move(*ruta));
  if (!descargas && archivos.empty()) return;
  try {
    app.ejecutor().lanzar_bloqueante([descargas, archivos] { quitar_restos(descargas, archivos); });
  } catch (const std::system_error&) {
    // Without a thread they wait for the next start.
  }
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
// What the tools print (gdbus's error when no file manager is on the bus)
// is theirs, not the program's: it goes nowhere.
void esperar_al_gestor_de_archivos(const std::string& ruta, const fs::path& archivo) {
  if (auto gdbus = proceso::buscar_en_ruta("gdbus", ruta)) {
    // The URI holds no quote, so it sits safely inside the GVariant text.
    auto hijo = proceso::lanzar(
        *gdbus,
        {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
         "['" + uri_de_archivo(archivo) + "']", ""},
        proceso::Flujo::nada, proceso::Flujo::nada);
    if (hijo) {
      auto estado = proceso::esperar(hijo->pid);
      if (estado && WIFEXITED(*estado) && WEXITSTATUS(*estado) == 0) return;
    }
  }
  if (auto abrir = proceso::buscar_en_ruta("xdg-open", ruta)) {
    auto hijo = proceso::lanzar(*abrir, {archivo.parent_path().string()}, proceso::Flujo::nada,
                                proceso::Flujo::nada);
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

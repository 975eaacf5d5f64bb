// Records, their readers and written forms, the saved configuration and the
// shortcut log.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <system_error>

#include "kit/base/archivos.hpp"
#include "kit/base/formato.hpp"
#include "src/atajos/atajos.hpp"

namespace quillora {

namespace json = kit::json;

// Gives the Atajos installed as the application's state. It never returns without one, because a
// missing one ends the process after a message on standard error.
Atajos& atajos_de(kit::Aplicacion& app) {
  Atajos* a = app.estado<Atajos>();
  if (!a) {
    // Start-up installs it before anything can reach it; without it the
    // program is broken beyond what a value can say.
    std::fputs("Atajos no está instalado en la aplicación\n", stderr);
    std::abort();
  }
  return *a;
}

// ------------------------------------------------------------------ readers

namespace {

// Builds a reader error at the reader's current position. It is used for faults that are only
// known once values have been read: a wrong length, a missing field or a wrong type.
json::Error error_en(json::Lector& l, std::string texto) {
  return json::Error{std::move(texto), l.posicion()};
}

// Reads a record of `campos` fields as an object (any order, unknown keys
// skipped, a repeated key refused) or as an array in field order (exactly
// as many values as fields). `leer(i)` reads field i at the reader.
template <size_t N>
json::Res<std::array<bool, N>> leer_registro(
    json::Lector& l, std::string_view nombre, const std::array<std::string_view, N>& campos,
    const std::function<std::optional<size_t>(std::string_view)>& identificar,
    const std::function<json::Res<void>(size_t)>& leer) {
  // Marks which field indices were read. The caller passes this to exigir_campos, which decides
  // which fields were required.
  std::array<bool, N> vistos{};
  switch (l.mirar()) {
    case json::Tipo::objeto: {
      if (auto r = l.abrir_objeto(); !r) return kit::pasar_error(r);
      for (;;) {
        // The position is taken before the key, so a duplicate-field error points at the repeated
        // key, not past its value.
        size_t antes = l.posicion();
        auto clave = l.siguiente_clave();
        if (!clave) return kit::pasar_error(clave);
        // An empty optional from siguiente_clave means the object has closed.
        if (!*clave) break;
        auto i = identificar(**clave);
        // The value of an unknown key is still parsed and skipped, so the reader stays on the next
        // key and a malformed value there is still an error.
        if (!i) {
          if (auto r = l.saltar_valor(); !r) return kit::pasar_error(r);
          continue;
        }
        // A repeat is refused even with an equal value. For example, {"atajo":"a","atajo":"a"}
        // fails at the second key.
        if (vistos[*i])
          return std::unexpected(
              json::Error{kit::formatear("duplicate field `{}`", campos[*i]), antes});
        if (auto r = leer(*i); !r) return kit::pasar_error(r);
        vistos[*i] = true;
      }
      return vistos;
    }
    case json::Tipo::arreglo: {
      if (auto r = l.abrir_arreglo(); !r) return kit::pasar_error(r);
      size_t n = 0;
      for (;;) {
        auto otro = l.hay_otro_elemento();
        if (!otro) return kit::pasar_error(otro);
        if (!*otro) break;
        // Elements past N are parsed but not kept, so n counts the real length. With four elements
        // for three fields, the first three are read and the fourth is skipped, n is 4, and the
        // error reads "invalid length 4, expected struct AtajoDeEfecto with 3 elements".
        if (n < N) {
          if (auto r = leer(n); !r) return kit::pasar_error(r);
          vistos[n] = true;
        } else if (auto r = l.saltar_valor(); !r) {
          return kit::pasar_error(r);
        }
        ++n;
      }
      // A short array is refused the same way: two elements give n=2 against N=3.
      if (n != N)
        return std::unexpected(error_en(
            l, kit::formatear("invalid length {}, expected {} with {} elements", n, nombre, N)));
      return vistos;
    }
    // Strings, numbers, booleans and null cannot be a record. The reader's description of the
    // value names what was found.
    default: {
      auto d = l.describir_siguiente();
      if (!d) return kit::pasar_error(d);
      return std::unexpected(
          error_en(l, kit::formatear("invalid type: {}, expected {}", *d, nombre)));
    }
  }
}

// Reports the first absent field in field order that is not marked optional. By default every
// field is optional=false, so all are required. The error position is wherever the reader stopped,
// after the record.
template <size_t N>
json::Res<void> exigir_campos(json::Lector& l, const std::array<bool, N>& vistos,
                              const std::array<std::string_view, N>& campos,
                              std::array<bool, N> opcionales = {}) {
  for (size_t i = 0; i < N; ++i)
    if (!vistos[i] && !opcionales[i])
      return std::unexpected(error_en(l, kit::formatear("missing field `{}`", campos[i])));
  return {};
}

// Indices into this array are the field numbers used by leer_registro and by the destino pointers
// in leer_atajo_de_efecto, so the order must match both.
constexpr std::array<std::string_view, 3> CAMPOS_DE_ATAJO = {"atajo", "efectoId", "nombre"};
// leer_archivo_de_atajos branches on index 0 as the list and index 1 as the token, so reordering
// this array changes which value is read as what.
constexpr std::array<std::string_view, 3> CAMPOS_DE_CONFIGURACION = {"lista", "token", "baseUrl"};

std::optional<size_t> identificar_campo_de_configuracion(std::string_view clave) {
  for (size_t i = 0; i < CAMPOS_DE_CONFIGURACION.size(); ++i)
    if (clave == CAMPOS_DE_CONFIGURACION[i]) return i;
  return std::nullopt;
}

}  // namespace

// A linear search that returns the index into CAMPOS_DE_ATAJO, or nullopt for a key that is
// skipped.
std::optional<size_t> identificar_campo_de_atajo(std::string_view clave) {
  for (size_t i = 0; i < CAMPOS_DE_ATAJO.size(); ++i)
    if (clave == CAMPOS_DE_ATAJO[i]) return i;
  return std::nullopt;
}

// These texts appear in error messages as the expected type, in "expected {}".
std::string_view describir_atajo_de_efecto() { return "struct AtajoDeEfecto"; }
std::string_view describir_configuracion() { return "struct Configuracion"; }

json::Res<AtajoDeEfecto> leer_atajo_de_efecto(json::Lector& l) {
  AtajoDeEfecto a;
  // Field index i writes through destino[i], in CAMPOS_DE_ATAJO order.
  std::array<std::string*, 3> destino = {&a.atajo, &a.efectoId, &a.nombre};
  auto vistos = leer_registro<3>(l, describir_atajo_de_efecto(), CAMPOS_DE_ATAJO,
                                 identificar_campo_de_atajo, [&](size_t i) -> json::Res<void> {
                                   // Every field must be a JSON string. Anything else stops the
                                   // record with the reader's error.
                                   auto s = l.leer_cadena();
                                   if (!s) return kit::pasar_error(s);
                                   *destino[i] = std::move(*s);
                                   return {};
                                 });
  if (!vistos) return kit::pasar_error(vistos);
  // All three fields are required, whether the record came as an object or an array.
  if (auto r = exigir_campos<3>(l, *vistos, CAMPOS_DE_ATAJO); !r) return kit::pasar_error(r);
  return a;
}

json::Res<std::vector<AtajoDeEfecto>> leer_lista_de_atajos(json::Lector& l) {
  // The first element that fails ends the whole read with its error. No partial list is returned.
  if (auto r = l.abrir_arreglo(); !r) return kit::pasar_error(r);
  std::vector<AtajoDeEfecto> lista;
  for (;;) {
    auto otro = l.hay_otro_elemento();
    if (!otro) return kit::pasar_error(otro);
    // The closing bracket ends the list, so "[]" gives an empty vector.
    if (!*otro) return lista;
    auto a = leer_atajo_de_efecto(l);
    if (!a) return kit::pasar_error(a);
    lista.push_back(std::move(*a));
  }
}

json::Res<ConfiguracionGuardada> leer_archivo_de_atajos(std::string_view texto) {
  json::Lector l(texto);
  ConfiguracionGuardada c;
  auto vistos =
      leer_registro<3>(l, describir_configuracion(), CAMPOS_DE_CONFIGURACION,
                       identificar_campo_de_configuracion, [&](size_t i) -> json::Res<void> {
                         // Index 0 is the list, read as an array of records.
                         if (i == 0) {
                           auto lista = leer_lista_de_atajos(l);
                           if (!lista) return kit::pasar_error(lista);
                           c.lista = std::move(*lista);
                           return {};
                         }
                         // A null token empties the optional and consumes the null. Only index 1
                         // accepts null; lista and baseUrl do not.
                         if (i == 1 && l.mirar() == json::Tipo::nulo) {
                           c.token.reset();
                           return l.leer_nulo();
                         }
                         auto s = l.leer_cadena();
                         if (!s) return kit::pasar_error(s);
                         (i == 1 ? c.token.emplace() : c.baseUrl) = std::move(*s);
                         return {};
                       });
  if (!vistos) return kit::pasar_error(vistos);
  // Only the token may be absent ({false, true, false}). A file without lista or baseUrl is
  // refused.
  if (auto r = exigir_campos<3>(l, *vistos, CAMPOS_DE_CONFIGURACION, {false, true, false}); !r)
    return kit::pasar_error(r);
  // Anything after the top-level record, apart from what terminar allows, makes the whole file
  // fail.
  if (auto r = l.terminar(); !r) return kit::pasar_error(r);
  return c;
}

// ------------------------------------------------------------------ writers

std::string texto_de_atajos_json(const Configuracion& c) {
  // Compact JSON is built by hand and prettified at the end. Only lista and baseUrl are written;
  // the configuration's token is not among the keys.
  std::string s = "{\"lista\":[";
  for (size_t i = 0; i < c.lista.size(); ++i) {
    // Commas go only between elements, so an empty list writes "[]".
    if (i) s += ',';
    s += "{\"atajo\":";
    json::escribir_cadena(s, c.lista[i].atajo);
    s += ",\"efectoId\":";
    json::escribir_cadena(s, c.lista[i].efectoId);
    s += ",\"nombre\":";
    json::escribir_cadena(s, c.lista[i].nombre);
    s += '}';
  }
  s += "],\"baseUrl\":";
  json::escribir_cadena(s, c.baseUrl);
  s += '}';
  return json::embellecer(s);
}

// An empty state gives {"puestos":[],"fallidos":[],"conToken":false}. Strings go through
// json::escribir_cadena, so quotes and controls in them are escaped.
std::string json_de_estado(const EstadoDeAtajos& e) {
  std::string s = "{\"puestos\":[";
  for (size_t i = 0; i < e.puestos.size(); ++i) {
    if (i) s += ',';
    json::escribir_cadena(s, e.puestos[i]);
  }
  s += "],\"fallidos\":[";
  for (size_t i = 0; i < e.fallidos.size(); ++i) {
    if (i) s += ',';
    s += "{\"atajo\":";
    json::escribir_cadena(s, e.fallidos[i].atajo);
    s += ",\"motivo\":";
    json::escribir_cadena(s, e.fallidos[i].motivo);
    s += '}';
  }
  s += "],\"conToken\":";
  s += e.conToken ? "true" : "false";
  s += '}';
  return s;
}

void responder_estado_de_atajos(kit::Llamada& llamada, const EstadoDeAtajos& e) {
  // A call that expects no answer gets nothing written.
  if (llamada.respuesta) llamada.respuesta->exito(json_de_estado(e));
}

// ------------------------------------------------------- saved configuration

std::optional<std::filesystem::path> ruta_de_atajos(kit::Aplicacion& app) {
  // Without a home folder there is no path, even when a data folder would be known.
  if (!app.carpeta_personal()) return std::nullopt;
  auto carpeta = app.carpeta_de_datos();
  if (!carpeta) return std::nullopt;
  return *carpeta / "atajos.json";
}

// Any failure gives nullopt, and the cases cannot be told apart: no path, an unreadable or
// non-regular file, invalid UTF-8, or a parse error.
std::optional<Configuracion> leer_configuracion_guardada(kit::Aplicacion& app) {
  auto ruta = ruta_de_atajos(app);
  if (!ruta) return std::nullopt;
  // A FIFO or a device put there reads as a damaged file: start-up never waits on it.
  auto texto = kit::leer_archivo_regular(*ruta);
  if (!texto || !kit::json::es_utf8_valido(*texto)) return std::nullopt;
  auto guardada = leer_archivo_de_atajos(*texto);
  if (!guardada) return std::nullopt;

  Configuracion c;
  c.lista = std::move(guardada->lista);
  c.baseUrl = std::move(guardada->baseUrl);
  // The keychain's token wins. The file's token is used only when the entry cannot be opened or
  // read.
  std::optional<std::string> del_llavero;
  if (auto entrada = kit::EntradaDeLlavero::abrir(app.llavero(), std::string(SERVICIO_DEL_LLAVERO),
                                                  std::string(CUENTA_DEL_TOKEN))) {
    if (auto t = entrada->leer_texto()) del_llavero = std::move(*t);
  }
  // With neither a keychain token nor a file token, for example a file with "token": null, the
  // token is "".
  c.token = del_llavero ? std::move(*del_llavero) : guardada->token.value_or("");
  return c;
}

// ---------------------------------------------------------------------- log

std::string sello_de_registro(std::chrono::system_clock::time_point instante) {
  // Times before the epoch are clamped to 0. The stamp is whole days since the epoch plus the UTC
  // time of day.
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(instante.time_since_epoch()).count();
  if (s < 0) s = 0;
  // For example, 90061 s gives dias 1 and resto 3661, so h 1, m 1 and seg 1, which is "[día 1
  // 01:01:01]".
  int64_t dias = s / 86400, resto = s % 86400;
  int64_t h = resto / 3600, m = (resto % 3600) / 60, seg = resto % 60;
  // Pads to two digits: 5 becomes "05" and 12 stays "12".
  auto dos = [](int64_t v) { return kit::formatear("{}{}", v < 10 ? "0" : "", v); };
  return kit::formatear("[día {} {}:{}:{}]", dias, dos(h), dos(m), dos(seg));
}

std::string escapar_para_registro(std::string_view m) {
  std::string r;
  r.reserve(m.size());
  auto escape = [&r](unsigned v) {
    static constexpr char HEX[] = "0123456789abcdef";
    switch (v) {
      case '\b': r += "\\b"; return;
      case '\t': r += "\\t"; return;
      case '\n': r += "\\n"; return;
      case '\f': r += "\\f"; return;
      case '\r': r += "\\r"; return;
      default:
        r += "\\u";
        // Shifts of 12, 8, 4 and 0 take the four nibbles from high to low.
        for (int d = 12; d >= 0; d -= 4) r.push_back(HEX[(v >> d) & 15]);
    }
  };
  // Line separators, and the bidi and invisible format controls that would
  // make a line read otherwise than it was written.
  auto de_formato = [](unsigned v) {
    return v == 0x200E || v == 0x200F || v == 0x2028 || v == 0x2029 ||
           (v >= 0x202A && v <= 0x202E) || (v >= 0x2066 && v <= 0x2069);
  };
  for (size_t i = 0; i < m.size(); ++i) {
    auto c = static_cast<unsigned char>(m[i]);
    // Reads past the end give 0, which fails every range test below, so a cut-short sequence at
    // the end is copied as it stands.
    auto sig = [&](size_t k) {
      return i + k < m.size() ? static_cast<unsigned char>(m[i + k]) : 0;
    };
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && sig(1) >= 0x80 && sig(1) <= 0x9F) {
      escape(sig(1));  // C1, U+0080 to U+009F
      i += 1;
    } else if (c == 0xE2 && (sig(1) == 0x80 || sig(1) == 0x81) && sig(2) >= 0x80 &&
               sig(2) <= 0xBF && de_formato(0x2000 | (sig(1) & 0x3F) << 6 | (sig(2) & 0x3F))) {
      escape(0x2000 | (sig(1) & 0x3F) << 6 | (sig(2) & 0x3F));
      i += 2;
    } else {
      // Other bytes are copied unchanged, including other UTF-8 and stray bytes.
      r.push_back(static_cast<char>(c));
    }
  }
  return r;
}

// Because the escaping turns newlines, carriage returns and line separators into text, each
// message takes exactly one line of the log.
std::string linea_de_registro(std::chrono::system_clock::time_point instante,
                              std::string_view mensaje) {
  std::string l = sello_de_registro(instante);
  l += ' ';
  l += escapar_para_registro(mensaje);
  l += '\n';
  return l;
}

namespace {

// One write of the whole text; a standard output that is closed or whose
// reader has gone must not end the program, so SIGPIPE is held back for
// this thread and any one it raised is taken before unblocking.
void escribir_en_salida(std::string_view texto) {
  sigset_t tubo, antes;
  sigemptyset(&tubo);
  sigaddset(&tubo, SIGPIPE);
  bool ya_pendiente = false;
  if (pthread_sigmask(SIG_BLOCK, &tubo, &antes) == 0) {
    sigset_t pendientes;
    sigpending(&pendientes);
    // A SIGPIPE that was already pending before this write is not taken below; it stays pending
    // for the restored mask.
    ya_pendiente = sigismember(&pendientes, SIGPIPE) == 1;
  }
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, texto.data(), texto.size());
  } while (n < 0 && errno == EINTR);
  // Only a failed write with EPIPE, when nothing was pending before, removes the SIGPIPE that this
  // write raised.
  if (n < 0 && errno == EPIPE && !ya_pendiente) {
    timespec cero{0, 0};
    // A zero timeout takes a pending SIGPIPE or returns at once. Only EINTR repeats the wait.
    while (sigtimedwait(&tubo, nullptr, &cero) < 0 && errno == EINTR) {
    }
  }
  // Puts back the mask the thread had before this write.
  pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

}  // namespace

// Without a log folder nothing is logged, and nothing is echoed either. The outcome of
// crear_carpetas is not checked: a failed open just skips the file.
void anotar_en_registro(kit::Aplicacion& app, std::string_view mensaje) {
  auto carpeta = app.carpeta_de_registros();
  if (!carpeta) return;
  kit::crear_carpetas(*carpeta, 0700);

  std::string linea = linea_de_registro(std::chrono::system_clock::now(), mensaje);
  // Never waits on a FIFO put at the log's name, and writes only into a
  // regular file, which is kept readable by its owner alone.
  int fd = ::open((*carpeta / "atajos.log").c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // fstat on the opened descriptor checks the very file that would be written. A directory,
    // device or FIFO at that name gets no line.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // An existing file with other permissions is brought to 0600. For example, 0644 becomes
      // 0600.
      if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
      ssize_t n;
      do {
        // O_APPEND places each line at the current end of the file. Only EINTR repeats the write.
        n = ::write(fd, linea.data(), linea.size());
      } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
  }

  // The echo on standard output carries the "[atajos] " prefix and no time stamp. It is escaped
  // the same way as the file line.
  std::string eco = "[atajos] ";
  eco += escapar_para_registro(mensaje);
  eco += '\n';
  escribir_en_salida(eco);
}

}  // namespace quillora

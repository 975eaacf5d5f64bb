// Records, their readers and written forms, the saved configuration and the
// shortcut log.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <system_error>

#include "kit/formato.hpp"
#include "src/atajos/atajos.hpp"

namespace quillora {

namespace json = kit::json;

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

json::Error error_en(json::Lector& l, std::string texto) { return json::Error{std::move(texto), l.posicion()}; }

// Reads a record of `campos` fields as an object (any order, unknown keys
// skipped, a repeated key refused) or as an array in field order (exactly
// as many values as fields). `leer(i)` reads field i at the reader.
template <size_t N>
json::Res<std::array<bool, N>> leer_registro(json::Lector& l, std::string_view nombre,
                                             const std::array<std::string_view, N>& campos,
                                             const std::function<std::optional<size_t>(std::string_view)>& identificar,
                                             const std::function<json::Res<void>(size_t)>& leer) {
  std::array<bool, N> vistos{};
  switch (l.mirar()) {
    case json::Tipo::objeto: {
      if (auto r = l.abrir_objeto(); !r) return std::unexpected(r.error());
      for (;;) {
        size_t antes = l.posicion();
        auto clave = l.siguiente_clave();
        if (!clave) return std::unexpected(clave.error());
        if (!*clave) break;
        auto i = identificar(**clave);
        if (!i) {
          if (auto r = l.saltar_valor(); !r) return std::unexpected(r.error());
          continue;
        }
        if (vistos[*i]) return std::unexpected(json::Error{kit::formatear("duplicate field `{}`", campos[*i]), antes});
        if (auto r = leer(*i); !r) return std::unexpected(r.error());
        vistos[*i] = true;
      }
      return vistos;
    }
    case json::Tipo::arreglo: {
      if (auto r = l.abrir_arreglo(); !r) return std::unexpected(r.error());
      size_t n = 0;
      for (;;) {
        auto otro = l.hay_otro_elemento();
        if (!otro) return std::unexpected(otro.error());
        if (!*otro) break;
        if (n < N) {
          if (auto r = leer(n); !r) return std::unexpected(r.error());
          vistos[n] = true;
        } else if (auto r = l.saltar_valor(); !r) {
          return std::unexpected(r.error());
        }
        ++n;
      }
      if (n != N)
        return std::unexpected(error_en(l, kit::formatear("invalid length {}, expected {} with {} elements", n, nombre, N)));
      return vistos;
    }
    default: {
      auto d = l.describir_siguiente();
      if (!d) return std::unexpected(d.error());
      return std::unexpected(error_en(l, kit::formatear("invalid type: {}, expected {}", *d, nombre)));
    }
  }
}

template <size_t N>
json::Res<void> exigir_campos(json::Lector& l, const std::array<bool, N>& vistos,
                              const std::array<std::string_view, N>& campos, std::array<bool, N> opcionales = {}) {
  for (size_t i = 0; i < N; ++i)
    if (!vistos[i] && !opcionales[i])
      return std::unexpected(error_en(l, kit::formatear("missing field `{}`", campos[i])));
  return {};
}

constexpr std::array<std::string_view, 3> campos_de_atajo = {"atajo", "efectoId", "nombre"};
constexpr std::array<std::string_view, 3> campos_de_configuracion = {"lista", "token", "baseUrl"};

std::optional<size_t> identificar_campo_de_configuracion(std::string_view clave) {
  for (size_t i = 0; i < campos_de_configuracion.size(); ++i)
    if (clave == campos_de_configuracion[i]) return i;
  return std::nullopt;
}

bool es_utf8_valido(std::string_view b) {
  size_t i = 0;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (k >= b.size()) return false;
    auto c = static_cast<unsigned char>(b[k]);
    return c >= lo && c <= hi;
  };
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) &&
               cont(i + 2)) {
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) &&
               cont(i + 2) && cont(i + 3)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<size_t> identificar_campo_de_atajo(std::string_view clave) {
  for (size_t i = 0; i < campos_de_atajo.size(); ++i)
    if (clave == campos_de_atajo[i]) return i;
  return std::nullopt;
}

std::string_view describir_atajo_de_efecto() { return "struct AtajoDeEfecto"; }
std::string_view describir_configuracion() { return "struct Configuracion"; }

json::Res<AtajoDeEfecto> leer_atajo_de_efecto(json::Lector& l) {
  AtajoDeEfecto a;
  std::array<std::string*, 3> destino = {&a.atajo, &a.efectoId, &a.nombre};
  auto vistos = leer_registro<3>(l, describir_atajo_de_efecto(), campos_de_atajo, identificar_campo_de_atajo,
                                 [&](size_t i) -> json::Res<void> {
                                   auto s = l.leer_cadena();
                                   if (!s) return std::unexpected(s.error());
                                   *destino[i] = std::move(*s);
                                   return {};
                                 });
  if (!vistos) return std::unexpected(vistos.error());
  if (auto r = exigir_campos<3>(l, *vistos, campos_de_atajo); !r) return std::unexpected(r.error());
  return a;
}

json::Res<std::vector<AtajoDeEfecto>> leer_lista_de_atajos(json::Lector& l) {
  if (auto r = l.abrir_arreglo(); !r) return std::unexpected(r.error());
  std::vector<AtajoDeEfecto> lista;
  for (;;) {
    auto otro = l.hay_otro_elemento();
    if (!otro) return std::unexpected(otro.error());
    if (!*otro) return lista;
    auto a = leer_atajo_de_efecto(l);
    if (!a) return std::unexpected(a.error());
    lista.push_back(std::move(*a));
  }
}

json::Res<ConfiguracionGuardada> leer_archivo_de_atajos(std::string_view texto) {
  json::Lector l(texto);
  ConfiguracionGuardada c;
  auto vistos = leer_registro<3>(l, describir_configuracion(), campos_de_configuracion,
                                 identificar_campo_de_configuracion, [&](size_t i) -> json::Res<void> {
                                   if (i == 0) {
                                     auto lista = leer_lista_de_atajos(l);
                                     if (!lista) return std::unexpected(lista.error());
                                     c.lista = std::move(*lista);
                                     return {};
                                   }
                                   if (i == 1 && l.mirar() == json::Tipo::nulo) {
                                     c.token.reset();
                                     return l.leer_nulo();
                                   }
                                   auto s = l.leer_cadena();
                                   if (!s) return std::unexpected(s.error());
                                   (i == 1 ? c.token.emplace() : c.baseUrl) = std::move(*s);
                                   return {};
                                 });
  if (!vistos) return std::unexpected(vistos.error());
  if (auto r = exigir_campos<3>(l, *vistos, campos_de_configuracion, {false, true, false}); !r)
    return std::unexpected(r.error());
  if (auto r = l.terminar(); !r) return std::unexpected(r.error());
  return c;
}

// ------------------------------------------------------------------ writers

std::string texto_de_atajos_json(const Configuracion& c) {
  std::string s = "{\"lista\":[";
  for (size_t i = 0; i < c.lista.size(); ++i) {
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
  if (llamada.respuesta) llamada.respuesta->exito(json_de_estado(e));
}

// ------------------------------------------------------- saved configuration

std::optional<std::filesystem::path> ruta_de_atajos(kit::Aplicacion& app) {
  if (!app.carpeta_personal()) return std::nullopt;
  auto carpeta = app.carpeta_de_datos();
  if (!carpeta) return std::nullopt;
  return *carpeta / "atajos.json";
}

namespace {

std::optional<std::string> leer_archivo(const std::filesystem::path& ruta) {
  int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string s;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

}  // namespace

std::optional<Configuracion> leer_configuracion_guardada(kit::Aplicacion& app) {
  auto ruta = ruta_de_atajos(app);
  if (!ruta) return std::nullopt;
  auto texto = leer_archivo(*ruta);
  if (!texto || !es_utf8_valido(*texto)) return std::nullopt;
  auto guardada = leer_archivo_de_atajos(*texto);
  if (!guardada) return std::nullopt;

  Configuracion c;
  c.lista = std::move(guardada->lista);
  c.baseUrl = std::move(guardada->baseUrl);
  std::optional<std::string> del_llavero;
  if (auto entrada = kit::EntradaDeLlavero::abrir(app.llavero(), std::string(servicio_del_llavero),
                                                  std::string(cuenta_del_token))) {
    if (auto t = entrada->leer_texto()) del_llavero = std::move(*t);
  }
  c.token = del_llavero ? std::move(*del_llavero) : guardada->token.value_or("");
  return c;
}

// ---------------------------------------------------------------------- log

std::string sello_de_registro(std::chrono::system_clock::time_point instante) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(instante.time_since_epoch()).count();
  if (s < 0) s = 0;
  int64_t dias = s / 86400, resto = s % 86400;
  int64_t h = resto / 3600, m = (resto % 3600) / 60, seg = resto % 60;
  auto dos = [](int64_t v) { return kit::formatear("{}{}", v < 10 ? "0" : "", v); };
  return kit::formatear("[día {} {}:{}:{}]", dias, dos(h), dos(m), dos(seg));
}

std::string linea_de_registro(std::chrono::system_clock::time_point instante, std::string_view mensaje) {
  std::string l = sello_de_registro(instante);
  l += ' ';
  l += mensaje;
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
    ya_pendiente = sigismember(&pendientes, SIGPIPE) == 1;
  }
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, texto.data(), texto.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !ya_pendiente) {
    timespec cero{0, 0};
    while (sigtimedwait(&tubo, nullptr, &cero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

}  // namespace

void anotar_en_registro(kit::Aplicacion& app, std::string_view mensaje) {
  auto carpeta = app.carpeta_de_registros();
  if (!carpeta) return;
  std::error_code ec;
  std::filesystem::create_directories(*carpeta, ec);

  std::string linea = linea_de_registro(std::chrono::system_clock::now(), mensaje);
  int fd = ::open((*carpeta / "atajos.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ssize_t n;
    do {
      n = ::write(fd, linea.data(), linea.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  }

  std::string eco = "[atajos] ";
  eco += mensaje;
  eco += '\n';
  escribir_en_salida(eco);
}

}  // namespace quillora

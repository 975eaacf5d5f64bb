/*
 * Implements the output window's place names, its remembered settings in salida.json, its status
 * JSON, and its sizing and placement. A place and its name are tied by index into one table, which
 * both the JSON readers and the writers use. The file reader accepts an object or a two-element
 * array, and leer_recordado turns any failure into an empty Recordado; the writer always emits the
 * object form. Sizing picks a 9:16 size that fits the monitor, sets it in logical or physical
 * units and then locks it. Placement moves the window and, if the move changed its pixel size,
 * sets that size again.
 */
#include "src/salida/salida.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "kit/base/archivos.hpp"
#include "kit/base/formato.hpp"

namespace quillora {

namespace {

// Indexed by the Sitio enumerator's value, so this order must match the enum's declaration.
constexpr std::array<std::string_view, 6> NOMBRES_DE_SITIOS{
    "abajo-izquierda", "abajo-derecha", "arriba-izquierda",
    "arriba-derecha",  "centro",        "monitor-secundario",
};

template <class T>
kit::Resultado<T> fallo(std::string texto) {
  return std::unexpected(std::move(texto));
}

// If the next value can't even be described, the reader's own error text is returned instead of a
// type message.
std::string tipo_invalido(kit::json::Lector& l, std::string_view esperado) {
  auto d = l.describir_siguiente();
  if (!d) return d.error().texto;
  return kit::formatear("invalid type: {}, expected {}", *d, esperado);
}

// An object with one member: the key is the place's name, the value null.
kit::Resultado<Sitio> leer_sitio_de_objeto(kit::json::Lector& l) {
  // {"centro": null} is accepted. {} and an object with a second key both fail with this message,
  // and {"centro": 1} fails as an invalid type.
  constexpr std::string_view UNA_CLAVE = "invalid value: map, expected map with a single key";
  if (auto r = l.abrir_objeto(); !r) return fallo<Sitio>(r.error().texto);
  auto clave = l.siguiente_clave();
  if (!clave) return fallo<Sitio>(clave.error().texto);
  if (!*clave) return fallo<Sitio>(std::string(UNA_CLAVE));
  auto sitio = identificar_sitio(**clave);
  if (!sitio) return sitio;
  // The type is checked before null is read, so the error can name the value that was actually
  // found.
  if (l.mirar() != kit::json::Tipo::nulo) return fallo<Sitio>(tipo_invalido(l, "unit variant"));
  if (auto r = l.leer_nulo(); !r) return fallo<Sitio>(r.error().texto);
  auto otra = l.siguiente_clave();
  if (!otra) return fallo<Sitio>(otra.error().texto);
  if (*otra) return fallo<Sitio>(std::string(UNA_CLAVE));
  return sitio;
}

// null means absent and true or false is kept; any other value, such as a number, gives an error
// naming "a boolean".
kit::Resultado<std::optional<bool>> leer_booleano_opcional(kit::json::Lector& l) {
  switch (l.mirar()) {
    case kit::json::Tipo::nulo:
      if (auto r = l.leer_nulo(); !r) return std::unexpected(r.error().texto);
      return std::optional<bool>{};
    case kit::json::Tipo::verdadero:
    case kit::json::Tipo::falso: {
      auto b = l.leer_booleano();
      if (!b) return std::unexpected(b.error().texto);
      return std::optional<bool>{*b};
    }
    default: return std::unexpected(tipo_invalido(l, "a boolean"));
  }
}

// This produces "struct Recordado with 2 elements".
std::string esperado_en_arreglo() {
  return kit::formatear("{} with 2 elements", describir_recordado());
}

}  // namespace

// ------------------------------------------------------------------- Sitio

std::string_view nombre_de_sitio(Sitio sitio) {
  // The enumerator's value indexes the table directly, so it must be one of the six enumerators.
  return NOMBRES_DE_SITIOS[static_cast<size_t>(sitio)];
}

// A linear search over the six names. On no match, the error lists all six in table order, each
// one in backticks.
kit::Resultado<Sitio> identificar_sitio(std::string_view texto) {
  for (size_t i = 0; i < NOMBRES_DE_SITIOS.size(); ++i)
    if (NOMBRES_DE_SITIOS[i] == texto) return static_cast<Sitio>(i);
  std::string lista;
  for (auto n : NOMBRES_DE_SITIOS) {
    if (!lista.empty()) lista += ", ";
    lista += kit::formatear("`{}`", n);
  }
  return fallo<Sitio>(kit::formatear("unknown variant `{}`, expected one of {}", texto, lista));
}

// Strings and one-key objects are accepted; any other type, such as a number, gives "invalid type:
// …, expected enum Sitio".
kit::Resultado<Sitio> leer_sitio_de_valor(kit::json::Lector& l) {
  switch (l.mirar()) {
    case kit::json::Tipo::cadena: {
      auto s = l.leer_cadena();
      if (!s) return fallo<Sitio>(s.error().texto);
      return identificar_sitio(*s);
    }
    case kit::json::Tipo::objeto: return leer_sitio_de_objeto(l);
    default: return fallo<Sitio>(tipo_invalido(l, "enum Sitio"));
  }
}

// Only this reader accepts null, so the command argument can never be null while the file's field
// can.
kit::Resultado<std::optional<Sitio>> leer_sitio_de_texto(kit::json::Lector& l) {
  if (l.mirar() == kit::json::Tipo::nulo) {
    if (auto r = l.leer_nulo(); !r) return std::unexpected(r.error().texto);
    return std::optional<Sitio>{};
  }
  auto s = leer_sitio_de_valor(l);
  if (!s) return kit::pasar_error(s);
  return std::optional<Sitio>{*s};
}

// --------------------------------------------------------------- Recordado

std::string_view describir_recordado() { return "struct Recordado"; }

// In object form, unknown keys are skipped, each known key may appear once, and a missing key
// stays absent. In array form the first element is the place and the second the flag; extra
// elements are skipped but counted, so ["centro", true] is read while ["centro"] fails with
// "invalid length 1, expected struct Recordado with 2 elements".
kit::Resultado<Recordado> leer_recordado_de_texto(std::string_view texto) {
  using R = kit::Resultado<Recordado>;
  kit::json::Lector l(texto);
  Recordado r;
  switch (l.mirar()) {
    case kit::json::Tipo::objeto: {
      if (auto a = l.abrir_objeto(); !a) return R(std::unexpect, a.error().texto);
      bool hay_sitio = false, hay_fondo = false;
      for (;;) {
        auto clave = l.siguiente_clave();
        if (!clave) return R(std::unexpect, clave.error().texto);
        if (!*clave) break;
        if (**clave == "sitio") {
          if (hay_sitio) return R(std::unexpect, "duplicate field `sitio`");
          hay_sitio = true;
          auto s = leer_sitio_de_texto(l);
          if (!s) return R(std::unexpect, s.error());
          r.sitio = *s;
        } else if (**clave == "al_fondo") {
          if (hay_fondo) return R(std::unexpect, "duplicate field `al_fondo`");
          hay_fondo = true;
          auto b = leer_booleano_opcional(l);
          if (!b) return R(std::unexpect, b.error());
          r.al_fondo = *b;
        } else if (auto s = l.saltar_valor(); !s) {
          return R(std::unexpect, s.error().texto);
        }
      }
      break;
    }
    case kit::json::Tipo::arreglo: {
      if (auto a = l.abrir_arreglo(); !a) return R(std::unexpect, a.error().texto);
      size_t leidos = 0;
      for (;;) {
        auto otro = l.hay_otro_elemento();
        if (!otro) return R(std::unexpect, otro.error().texto);
        if (!*otro) break;
        if (leidos == 0) {
          auto s = leer_sitio_de_texto(l);
          if (!s) return R(std::unexpect, s.error());
          r.sitio = *s;
        } else if (leidos == 1) {
          auto b = leer_booleano_opcional(l);
          if (!b) return R(std::unexpect, b.error());
          r.al_fondo = *b;
        } else if (auto s = l.saltar_valor(); !s) {
          return R(std::unexpect, s.error().texto);
        }
        ++leidos;
      }
      if (leidos != 2)
        return R(std::unexpect,
                 kit::formatear("invalid length {}, expected {}", leidos, esperado_en_arreglo()));
      break;
    }
    default: return R(std::unexpect, tipo_invalido(l, describir_recordado()));
  }
  // The reader must finish cleanly after the one top-level value, or the whole read fails.
  if (auto t = l.terminar(); !t) return R(std::unexpect, t.error().texto);
  return r;
}

// Always writes the object form with both keys, using null for an absent value, so
// leer_recordado_de_texto reads back what this writes.
std::string texto_de_recordado(const Recordado& r) {
  std::string t = "{\n  \"sitio\": ";
  if (r.sitio)
    kit::json::escribir_cadena(t, nombre_de_sitio(*r.sitio));
  else
    t += "null";
  t += ",\n  \"al_fondo\": ";
  t += r.al_fondo ? (*r.al_fondo ? "true" : "false") : "null";
  t += "\n}";
  return t;
}

std::optional<std::filesystem::path> ruta_de_salida(kit::Aplicacion& app) {
  auto carpeta = app.carpeta_de_datos();
  if (!carpeta) return std::nullopt;
  return *carpeta / "salida.json";
}

// A missing data folder, an unreadable file or a parse error each give Recordado{}, so callers see
// both fields absent.
Recordado leer_recordado(kit::Aplicacion& app) {
  auto ruta = ruta_de_salida(app);
  if (!ruta) return {};
  // Only a regular file is read; a FIFO or a device there is a damaged file.
  auto texto = kit::leer_archivo_regular(*ruta);
  if (!texto) return {};
  auto r = leer_recordado_de_texto(*texto);
  return r ? *r : Recordado{};
}

void guardar_recordado(kit::Aplicacion& app, std::optional<bool> al_fondo,
                       std::optional<Sitio> sitio) {
  auto ruta = ruta_de_salida(app);
  if (!ruta) return;
  // The data folder may not exist yet on the first save, so it is created before the file is
  // replaced.
  kit::crear_carpetas(ruta->parent_path(), 0700);
  // Replaced in one step, so a crash mid-write never leaves a torn file; the
  // permissions stay those a plain create gives (0666 before the umask).
  kit::reemplazar_archivo(*ruta, texto_de_recordado(Recordado{sitio, al_fondo}), 0666);
}

// ---------------------------------------------------------- EstadoDeSalida

EstadoDeSalida estado_cerrado() { return EstadoDeSalida{}; }

// Built by hand in field order. aviso and sitio become null when absent; al_fondo is always
// written as a plain boolean.
std::string escribir_estado_de_salida(const EstadoDeSalida& e) {
  std::string t = "{\"abierta\":";
  t += e.abierta ? "true" : "false";
  t += kit::formatear(",\"ancho\":{},\"alto\":{},\"escala\":", e.ancho, e.alto);
  kit::json::escribir_flotante(t, e.escala);
  t += ",\"aviso\":";
  if (e.aviso)
    kit::json::escribir_cadena(t, *e.aviso);
  else
    t += "null";
  t += ",\"sitio\":";
  if (e.sitio)
    kit::json::escribir_cadena(t, nombre_de_sitio(*e.sitio));
  else
    t += "null";
  t += ",\"al_fondo\":";
  t += e.al_fondo ? "true" : "false";
  t += kit::formatear(",\"monitores\":{}}", e.monitores);
  return t;
}

// --------------------------------------------------------- size and place

kit::Resultado<kit::TamanoFisico> fijar_tamano_salida(kit::Ventana& ventana, uint32_t ancho,
                                                      uint32_t alto, double escala) {
  // A fractional part that is not exactly 0 (NaN or infinite included)
  // keeps the size physical.
  auto entero = [](double v) { return v - std::trunc(v) == 0.0; };
  // Physical units are the default. Logical units are used only with a positive scale and whole
  // quotients: 1080×1920 at 1.25 gives 864×1536 logical, while at 1.75 the width 617.14… keeps it
  // physical.
  kit::Tamano tamano = kit::TamanoFisico{ancho, alto};
  if (escala > 0) {
    double w = ancho / escala, h = alto / escala;
    if (entero(w) && entero(h)) tamano = kit::TamanoLogico{w, h};
  }
  if (auto r = ventana.fijar_tamano(tamano); !r)
    return std::unexpected(
        kit::formatear("No se pudo fijar el tamaño de la salida: {}", r.error()));
  (void)ventana.fijar_redimensionable(false);
  // Returns the requested size, not a measured one; colocar_en_monitor measures for itself.
  return kit::TamanoFisico{ancho, alto};
}

namespace {

// Signed 32-bit arithmetic that wraps as the platform's integers do.
int32_t a32(int64_t v) { return static_cast<int32_t>(v); }
int32_t a32(uint32_t v) { return static_cast<int32_t>(v); }

// Gives the top-left corner in physical pixels with a 12-pixel margin. For a 1920×1080 monitor at
// (0,0) and a 360×640 window, abajo-derecha gives x = 1920−360−12 = 1548 and y = 1080−640−12 =
// 428, and centro gives (780, 220).
kit::PosicionFisica posicion_en(Sitio sitio, const kit::Monitor& m, kit::TamanoFisico v) {
  int64_t mx = m.posicion.x, my = m.posicion.y;
  int64_t mw = a32(m.tamano.ancho), mh = a32(m.tamano.alto);
  int64_t ww = a32(v.ancho), wh = a32(v.alto);
  constexpr int64_t MARGEN = 12;
  switch (sitio) {
    case Sitio::abajo_izquierda: return {a32(mx + MARGEN), a32(my + mh - wh - MARGEN)};
    case Sitio::abajo_derecha: return {a32(mx + mw - ww - MARGEN), a32(my + mh - wh - MARGEN)};
    case Sitio::arriba_izquierda: return {a32(mx + MARGEN), a32(my + MARGEN)};
    case Sitio::arriba_derecha: return {a32(mx + mw - ww - MARGEN), a32(my + MARGEN)};
    case Sitio::centro:
    // monitor_secundario centres on whichever monitor colocar_en_monitor chose.
    case Sitio::monitor_secundario:
      // The difference wraps first, then halves toward zero.
      return {a32(mx + a32(mw - ww) / 2), a32(my + a32(mh - wh) / 2)};
  }
  // Reached only by a value outside the six enumerators, and gives (0,0).
  return {};
}

std::string no_se_pudo_medir(const std::string& e) {
  return kit::formatear("No se pudo medir la salida: {}", e);
}

}  // namespace

// The size is measured before the move because the target corner is computed from it and it is the
// size to restore.
kit::Resultado<kit::TamanoFisico> colocar_en_monitor(kit::Aplicacion& app, kit::Ventana& ventana,
                                                     Sitio sitio) {
  auto antes = ventana.tamano_interior();
  if (!antes) return std::unexpected(no_se_pudo_medir(antes.error()));
  auto lista = app.monitores();
  std::vector<kit::Monitor> monitores = lista ? std::move(*lista) : std::vector<kit::Monitor>{};
  std::optional<kit::Monitor> actual;
  if (auto a = ventana.monitor_actual(); a) actual = *a;

  std::optional<kit::Monitor> elegido;
  // For monitor_secundario, the first listed monitor at a different position wins. With one
  // monitor the window stays on the current one, and with no current monitor the first listed one
  // is used. Every other place uses only the current monitor.
  if (sitio == Sitio::monitor_secundario) {
    if (actual) {
      elegido = actual;
      for (const auto& m : monitores)
        if (m.posicion != actual->posicion) {
          elegido = m;
          break;
        }
    } else if (!monitores.empty()) {
      elegido = monitores.front();
    }
  } else {
    elegido = actual;
  }
  if (!elegido) return std::unexpected("No se encontró el monitor.");

  if (auto r = ventana.mover(posicion_en(sitio, *elegido, *antes)); !r)
    return std::unexpected(kit::formatear("No se pudo mover la salida: {}", r.error()));

  auto despues = ventana.tamano_interior();
  if (!despues) return std::unexpected(no_se_pudo_medir(despues.error()));
  // Equal physical sizes mean the scale did not change, so no resize is made.
  if (*despues != *antes) {
    // Another scale changed the physical size: give the pixels back.
    auto escala = ventana.factor_de_escala();
    auto r = fijar_tamano_salida(ventana, antes->ancho, antes->alto, escala ? *escala : 1.0);
    if (!r) return kit::pasar_error(r);
  }
  // Measured once more so the reply carries the size the window really has; colocar_salida
  // compares its width with 1080 to decide on a warning.
  auto final_ = ventana.tamano_interior();
  if (!final_) return std::unexpected(no_se_pudo_medir(final_.error()));
  return *final_;
}

// Takes the first table entry that fits on both sides, else the last one, 360×640. A 1920×1080
// monitor rejects 1080×1920, 900×1600 and 720×1280 on height and takes 540×960, with a warning.
TamanoDeSalida elegir_tamano_de_salida(uint32_t mw, uint32_t mh) {
  kit::TamanoFisico elegido = TAMANOS_DE_SALIDA.back();
  for (const auto& t : TAMANOS_DE_SALIDA)
    if (t.ancho <= mw && t.alto <= mh) {
      elegido = t;
      break;
    }
  TamanoDeSalida r{elegido, std::nullopt};
  if (elegido.ancho != 1080)
    r.aviso = kit::formatear("Salida a {}×{}: usa un monitor más alto para 1080p.", elegido.ancho,
                             elegido.alto);
  return r;
}

}  // namespace quillora

// The output window "salida": a portrait page at an exact pixel size, for
// capture by streaming software. Its place and kept-behind flag outlive it
// in salida.json; its status goes back to the panel as EstadoDeSalida.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/json.hpp"
#include "kit/kit.hpp"

namespace quillora {

// ------------------------------------------------------------------- Sitio

// Index order is also the order in which errors list the names.
enum class Sitio {
  abajo_izquierda,
  abajo_derecha,
  arriba_izquierda,
  arriba_derecha,
  centro,
  monitor_secundario,
};

std::string_view nombre_de_sitio(Sitio sitio);
// Byte for byte: case matters, nothing trimmed. Error: "unknown variant
// `{text}`, expected one of `abajo-izquierda`, ..., `monitor-secundario`".
kit::Resultado<Sitio> identificar_sitio(std::string_view texto);
// The argument `sitio` of colocar_salida: a string, or an object with one
// member whose key is the name and whose value is null.
kit::Resultado<Sitio> leer_sitio_de_valor(kit::json::Lector& lector);
// The field `sitio` of salida.json: as above, and null for no place.
kit::Resultado<std::optional<Sitio>> leer_sitio_de_texto(kit::json::Lector& lector);

// --------------------------------------------------------------- Recordado

struct Recordado {
  std::optional<Sitio> sitio;
  std::optional<bool> al_fondo;
  bool operator==(const Recordado&) const = default;
};

std::string_view describir_recordado();  // "struct Recordado"

// The data folder joined with "salida.json"; none without a data folder.
std::optional<std::filesystem::path> ruta_de_salida(kit::Aplicacion& app);
// Never fails: anything wrong reads as both fields absent.
Recordado leer_recordado(kit::Aplicacion& app);
// Writes salida.json whole; failures are ignored.
void guardar_recordado(kit::Aplicacion& app, std::optional<bool> al_fondo,
                       std::optional<Sitio> sitio);

// The file's reader and writer, without the file.
kit::Resultado<Recordado> leer_recordado_de_texto(std::string_view texto);
std::string texto_de_recordado(const Recordado& recordado);

// ---------------------------------------------------------- EstadoDeSalida

struct EstadoDeSalida {
  bool abierta = false;
  uint32_t ancho = 0;
  uint32_t alto = 0;
  double escala = 1.0;
  std::optional<std::string> aviso;
  std::optional<Sitio> sitio;
  bool al_fondo = false;
  uint64_t monitores = 1;
};

// No output window: false, 0 x 0, 1.0, no warning, no place, false, 1.
EstadoDeSalida estado_cerrado();
// One compact JSON object, the eight keys in field order.
std::string escribir_estado_de_salida(const EstadoDeSalida& estado);

// --------------------------------------------------------- size and place

// Sets the inner size in logical units when the scale divides both sides
// into whole numbers, else in physical pixels; then locks the size. Gives
// back the size it was passed.
kit::Resultado<kit::TamanoFisico> fijar_tamano_salida(kit::Ventana& ventana, uint32_t ancho,
                                                      uint32_t alto, double escala);

// Moves the window to `sitio` and keeps its physical size when the move
// lands it on a monitor of another scale. Gives the inner size measured last.
kit::Resultado<kit::TamanoFisico> colocar_en_monitor(kit::Aplicacion& app, kit::Ventana& ventana,
                                                     Sitio sitio);

// The output sizes, tried in this order; all 9:16 portrait.
inline constexpr std::array<kit::TamanoFisico, 5> TAMANOS_DE_SALIDA{{
    {1080, 1920},
    {900, 1600},
    {720, 1280},
    {540, 960},
    {360, 640},
}};

struct TamanoDeSalida {
  kit::TamanoFisico tamano;
  std::optional<std::string> aviso;  // when it is not 1080 wide
};

// The first size that fits the monitor, else the smallest all the same.
TamanoDeSalida elegir_tamano_de_salida(uint32_t ancho_del_monitor, uint32_t alto_del_monitor);

}  // namespace quillora

// The toolkit's own facilities (windows, events, menus, the updater...): their
// command names, their permission registries, and the table through which a
// page call that passed the access check reaches the facility's handler.
//
// A facility command is named "plataforma:<facility>|<command>", e.g.
// "plataforma:ventana|tamano_interior". The facility's name is the text up to
// the first "|" ("plataforma:ventana").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/canal/acceso.hpp"
#include "kit/kit.hpp"

namespace kit {

inline constexpr std::string_view PREFIJO_DE_INSTALACION = "plataforma:";

// One facility: its registry key (used in permission references such as
// "ventana:permitir-iniciar-arrastre"), and each command with whether the
// facility's default set allows it.
struct OrdenDeInstalacion {
  std::string_view orden;
  bool por_defecto;
};
struct DescripcionDeInstalacion {
  std::string_view clave;  // "ventana"
  std::vector<OrdenDeInstalacion> ordenes;
  std::string nombre() const;                         // "plataforma:ventana"
  std::string comando(std::string_view orden) const;  // "plataforma:ventana|cerrar"
};

// Every facility, in registry order. The core default set bundles the default
// sets of the first nine.
const std::vector<DescripcionDeInstalacion>& instalaciones_de_la_plataforma();
inline constexpr size_t INSTALACIONES_DEL_NUCLEO = 9;
// The registry key of the core, whose default set bundles the nine.
inline constexpr std::string_view CLAVE_DEL_NUCLEO = "nucleo";

// Permission identifiers of a facility command: "permitir-tamano-interior",
// "negar-tamano-interior" (the command part with "_" written as "-").
std::string permiso_que_permite(std::string_view orden);
std::string permiso_que_niega(std::string_view orden);

// The registries of every facility plus the core's, keyed by registry key.
std::map<std::string, RegistroDePermisos, std::less<>> registros_de_la_plataforma();

// Names the channel itself relies on.
namespace ordenes {
inline constexpr std::string_view ESCUCHAR = "plataforma:evento|escuchar";
inline constexpr std::string_view DEJAR_DE_ESCUCHAR = "plataforma:evento|dejar_de_escuchar";
inline constexpr std::string_view EMITIR = "plataforma:evento|emitir";
inline constexpr std::string_view EMITIR_A = "plataforma:evento|emitir_a";
// The internal fetch of channel data: passes the gate unchecked (it still
// needs the invoke key).
inline constexpr std::string_view TRAER_DATOS_DEL_CANAL = "plataforma:__canal__|traer";
}  // namespace ordenes

// A facility's handler: takes the call and the command part of its name;
// true when it knows the command (the call has been answered or will be).
using ManejadorDeInstalacion = std::function<bool(Llamada&&, std::string_view orden)>;

// Facility name -> its handler. Filled at start-up by whoever implements a
// facility; safe to read from any thread.
class Instalaciones {
 public:
  // Replaces any handler of that name.
  void instalar(std::string nombre, ManejadorDeInstalacion manejador);
  // Empty when the facility is not installed.
  std::shared_ptr<const ManejadorDeInstalacion> buscar(std::string_view nombre) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<const ManejadorDeInstalacion>, std::less<>> manejadores_;
};

}  // namespace kit

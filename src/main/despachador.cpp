#include "src/main/despachador.hpp"

#include <string_view>

#include "config/configuracion.hpp"
#include "kit/base/json.hpp"
#include "src/main/comandos.hpp"

namespace quillora {

void version_de_la_app(kit::Llamada&& llamada) {
  // No arguments, so the payload (whatever it is) is never looked at.
  llamada.respuesta->exito(kit::json::cadena(VERSION_DE_LA_APLICACION));
}

void lanzar_en_tarea(kit::Llamada&& llamada, CuerpoDeComando cuerpo) {
  // Shared, not copied: a payload can be hundreds of megabytes.
  auto propia = std::make_shared<kit::Llamada>(std::move(llamada));
  kit::Ejecutor& ejecutor = propia->app->ejecutor();
  ejecutor.lanzar([propia, cuerpo] { cuerpo(std::move(*propia)); });
}

// The MVP table's task has a starter of its own, named in this module's
// interface; the four other asynchronous commands are started in place by
// lanzar_en_tarea.
void lanzar_abrir_tabla_mvps(kit::Llamada&& llamada) {
  lanzar_en_tarea(std::move(llamada), &abrir_tabla_mvps);
}

namespace {

// sincrono: run in place, answered before it returns; en_el_bucle: run in
// place, answered later from the loop (configurar_atajos, when the desktop
// has answered); asincrono: moved into a task first.
enum class Modo { sincrono, en_el_bucle, asincrono };

struct Entrada {
  std::string_view nombre;
  CuerpoDeComando cuerpo;
  Modo modo;
};

bool correr(const Entrada& e, kit::Llamada&& llamada) {
  if (e.modo != Modo::asincrono) {
    e.cuerpo(std::move(llamada));
  } else if (e.cuerpo == &abrir_tabla_mvps) {
    lanzar_abrir_tabla_mvps(std::move(llamada));
  } else {
    lanzar_en_tarea(std::move(llamada), e.cuerpo);
  }
  return true;
}

constexpr Modo S = Modo::sincrono;
constexpr Modo B = Modo::en_el_bucle;
constexpr Modo A = Modo::asincrono;

// Grouped by length, in the order in which names of one length are tried.
const Entrada DE_13[] = {{"guardar_clave", &guardar_clave, A},
                         {"olvidar_clave", &olvidar_clave, A},
                         {"cerrar_salida", &cerrar_salida, S},
                         {"id_del_equipo", &id_del_equipo, S}};
const Entrada DE_14[] = {{"colocar_salida", &colocar_salida, S},
                         {"abrir_ver_live", &abrir_ver_live, A}};
const Entrada DE_16[] = {{"estado_de_atajos", &estado_de_atajos, S},
                         {"estado_de_salida", &estado_de_salida, S},
                         {"abrir_tabla_mvps", &abrir_tabla_mvps, A}};
const Entrada DE_17[] = {{"configurar_atajos", &configurar_atajos, B},
                         {"cerrar_tabla_mvps", &cerrar_tabla_mvps, S},
                         {"version_de_la_app", &version_de_la_app, S}};
const Entrada DE_10[] = {{"leer_clave", &leer_clave, A}};
const Entrada DE_12[] = {{"abrir_salida", &abrir_salida, A}};
const Entrada DE_15[] = {{"salida_al_fondo", &salida_al_fondo, S}};
const Entrada DE_19[] = {{"datos_de_la_maquina", &datos_de_la_maquina, A}};
const Entrada DE_20[] = {{"guardar_en_descargas", &guardar_en_descargas, A}};
const Entrada DE_21[] = {{"salida_siempre_encima", &salida_siempre_encima, S}};

template <size_t N>
bool buscar(const Entrada (&entradas)[N], kit::Llamada&& llamada) {
  for (const Entrada& e : entradas) {
    if (llamada.comando == e.nombre) return correr(e, std::move(llamada));
  }
  return false;
}

}  // namespace

bool despachar_comando(kit::Llamada&& llamada) {
  switch (llamada.comando.size()) {
    case 10: return buscar(DE_10, std::move(llamada));
    case 12: return buscar(DE_12, std::move(llamada));
    case 13: return buscar(DE_13, std::move(llamada));
    case 14: return buscar(DE_14, std::move(llamada));
    case 15: return buscar(DE_15, std::move(llamada));
    case 16: return buscar(DE_16, std::move(llamada));
    case 17: return buscar(DE_17, std::move(llamada));
    case 19: return buscar(DE_19, std::move(llamada));
    case 20: return buscar(DE_20, std::move(llamada));
    case 21: return buscar(DE_21, std::move(llamada));
    default: return false;  // no command is 11 or 18 long, nor outside 10..21
  }
}

bool manejador_de_comandos(kit::Llamada&& llamada) { return despachar_comando(std::move(llamada)); }

}  // namespace quillora

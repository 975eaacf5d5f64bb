/*
 * Builds the fixed table of the toolkit's facilities and their commands, derives from it one
 * permission registry per facility plus the core's, and keeps a mutex-guarded map from facility
 * name to handler. Command names and permission identifiers are both produced from the table by
 * text formatting, so a command added to the table gets its "plataforma:<clave>|<orden>" name and
 * its allow/deny pair with no other edits. Instalaciones is written by instalar and read by buscar
 * under the same mutex, and handlers are held by shared pointer, so a handler already fetched
 * stays alive after its name is replaced.
 */
#include "kit/canal/instalaciones.hpp"

#include <algorithm>

#include "kit/base/formato.hpp"

namespace kit {

// With clave "ventana" this gives "plataforma:ventana", the facility name that Instalaciones keys
// its handlers by.
std::string DescripcionDeInstalacion::nombre() const {
  return formatear("{}{}", PREFIJO_DE_INSTALACION, clave);
}

// With clave "ventana" and orden "cerrar" this gives "plataforma:ventana|cerrar", the text that
// the permissions built below list.
std::string DescripcionDeInstalacion::comando(std::string_view orden) const {
  return formatear("{}{}|{}", PREFIJO_DE_INSTALACION, clave, orden);
}

const std::vector<DescripcionDeInstalacion>& instalaciones_de_la_plataforma() {
  // A function-local static, built once on first call. Order matters: the first
  // INSTALACIONES_DEL_NUCLEO entries (aplicacion through ventana) feed the core default set, so
  // inserting a facility before ventana shifts which ones the core bundles. The bool decides
  // whether the command joins its facility's default set; for example ventana's "crear" is false,
  // so a page needs that permission granted explicitly.
  static const std::vector<DescripcionDeInstalacion> todas = {
      {"aplicacion",
       {{"nombre", true},
        {"version", true},
        {"identificador", true},
        {"version_de_la_plataforma", true},
        {"tipo_de_paquete", true},
        {"admite_varias_ventanas", true},
        {"registrar_oyente", true},
        {"quitar_oyente", true}}},
      {"evento",
       {{"escuchar", true}, {"dejar_de_escuchar", true}, {"emitir", true}, {"emitir_a", true}}},
      {"imagen",
       {{"desde_rgba", true},
        {"desde_bytes", true},
        {"desde_archivo", true},
        {"rgba", true},
        {"tamano", true}}},
      {"menu",
       {{"nuevo", true},
        {"por_defecto", true},
        {"anadir", true},
        {"anteponer", true},
        {"insertar", true},
        {"quitar", true},
        {"quitar_en", true},
        {"elementos", true},
        {"buscar", true},
        {"texto", true},
        {"fijar_texto", true},
        {"habilitado", true},
        {"fijar_habilitado", true},
        {"marcado", true},
        {"fijar_marcado", true},
        {"fijar_icono", true},
        {"fijar_acelerador", true},
        {"desplegar", true},
        {"fijar_como_menu_de_aplicacion", true},
        {"fijar_como_menu_de_ventana", true},
        {"fijar_menu_de_ayuda", true},
        {"fijar_menu_de_ventanas", true}}},
      {"ruta",
       {{"carpeta_conocida", true},
        {"resolver", true},
        {"normalizar", true},
        {"unir", true},
        {"carpeta", true},
        {"extension", true},
        {"nombre_base", true},
        {"es_absoluta", true}}},
      {"recurso", {{"liberar", true}}},
      {"bandeja",
       {{"nuevo", true},
        {"buscar", true},
        {"quitar", true},
        {"fijar_icono", true},
        {"fijar_icono_como_plantilla", true},
        {"fijar_menu", true},
        {"fijar_titulo", true},
        {"fijar_descripcion", true},
        {"fijar_visible", true},
        {"fijar_menu_al_clic_izquierdo", true},
        // The older name of the same switch, kept for pages written for it.
        {"fijar_mostrar_menu_al_clic_izquierdo", true},
        {"fijar_carpeta_temporal", true}}},
      {"vista",
       {{"vistas", true},
        {"posicion", true},
        {"tamano", true},
        {"alternar_herramientas", true},
        {"crear", false},
        {"cerrar", false},
        {"fijar_tamano", false},
        {"fijar_posicion", false},
        {"enfocar", false},
        {"navegar", false}}},
      {"ventana",
       {{"ventanas", true},
        {"titulo", true},
        {"tema", true},
        {"factor_de_escala", true},
        {"posicion_interior", true},
        {"posicion_exterior", true},
        {"tamano_interior", true},
        {"tamano_exterior", true},
        {"siempre_encima", true},
        {"cerrable", true},
        {"decorada", true},
        {"habilitada", true},
        {"enfocada", true},
        {"pantalla_completa", true},
        {"maximizable", true},
        {"maximizada", true},
        {"minimizable", true},
        {"minimizada", true},
        {"redimensionable", true},
        {"visible", true},
        {"monitores", true},
        {"monitor_actual", true},
        {"monitor_principal", true},
        {"monitor_en_punto", true},
        {"posicion_del_cursor", true},
        {"nombre_de_actividad", true},
        {"identificador_de_escena", true},
        {"alternar_maximizado", true},
        {"iniciar_arrastre", false},
        {"crear", false},
        {"cerrar", false},
        {"destruir", false},
        {"fijar_tamano", false},
        {"fijar_tamano_minimo", false},
        {"fijar_tamano_maximo", false},
        {"fijar_posicion", false},
        {"centrar", false},
        {"fijar_siempre_encima", false},
        {"fijar_siempre_al_fondo", false},
        {"fijar_titulo", false},
        {"fijar_redimensionable", false},
        {"fijar_decoraciones", false},
        {"fijar_pantalla_completa", false},
        {"mostrar", false},
        {"ocultar", false},
        {"enfocar", false},
        {"minimizar", false},
        {"desminimizar", false},
        {"maximizar", false},
        {"desmaximizar", false}}},
      {"actualizador",
       {{"comprobar", true},
        {"descargar", true},
        {"instalar", true},
        {"descargar_e_instalar", true}}},
      {"proceso", {{"salir", true}, {"reiniciar", true}}},
      {"atajo_global",
       {{"registrar", false},
        {"registrar_varios", false},
        {"desregistrar", false},
        {"desregistrar_todos", false},
        {"esta_registrado", false}}},
      {"__canal__", {{"traer", false}}},
  };
  return todas;
}

namespace {
// Only underscores change: "tamano_interior" becomes "tamano-interior".
std::string con_guiones(std::string_view orden) {
  std::string r(orden);
  std::replace(r.begin(), r.end(), '_', '-');
  return r;
}
}  // namespace

// "iniciar_arrastre" gives "permitir-iniciar-arrastre"; the deny form below gives
// "negar-iniciar-arrastre".
std::string permiso_que_permite(std::string_view orden) { return "permitir-" + con_guiones(orden); }

std::string permiso_que_niega(std::string_view orden) { return "negar-" + con_guiones(orden); }

// Builds a fresh map on every call from the static table.
std::map<std::string, RegistroDePermisos, std::less<>> registros_de_la_plataforma() {
  std::map<std::string, RegistroDePermisos, std::less<>> r;
  const auto& todas = instalaciones_de_la_plataforma();
  RegistroDePermisos nucleo;
  // Engaged but empty, so every registry has a default set even when none of its commands
  // qualifies (atajo_global and __canal__ end with an empty list rather than none).
  nucleo.por_defecto.emplace();
  for (size_t i = 0; i < todas.size(); ++i) {
    const auto& d = todas[i];
    RegistroDePermisos reg;
    reg.por_defecto.emplace();
    for (const auto& o : d.ordenes) {
      // Each command yields two permissions: the allow one lists the command in its second member,
      // the deny one in its third.
      reg.permisos.push_back({permiso_que_permite(o.orden), {d.comando(o.orden)}, {}});
      reg.permisos.push_back({permiso_que_niega(o.orden), {}, {d.comando(o.orden)}});
      if (o.por_defecto) reg.por_defecto->push_back(permiso_que_permite(o.orden));
    }
    // Sorted by identifier, not table order, so every "negar-" entry comes before every
    // "permitir-" entry.
    std::sort(reg.permisos.begin(), reg.permisos.end(),
              [](const Permiso& a, const Permiso& b) { return a.identificador < b.identificador; });
    // Only the first nine facilities contribute, each as "<clave>:" followed by the default-set
    // name.
    if (i < INSTALACIONES_DEL_NUCLEO)
      nucleo.por_defecto->push_back(formatear("{}:{}", d.clave, CONJUNTO_POR_DEFECTO));
    // emplace keeps an existing entry, so a repeated clave would keep the first facility's
    // registry.
    r.emplace(std::string(d.clave), std::move(reg));
  }
  r.emplace(std::string(CLAVE_DEL_NUCLEO), std::move(nucleo));
  return r;
}

void Instalaciones::instalar(std::string nombre, ManejadorDeInstalacion manejador) {
  // The assignment replaces an existing handler; a caller still holding the old one from buscar
  // keeps it valid through its shared pointer.
  std::lock_guard l(m_);
  manejadores_[std::move(nombre)] =
      std::make_shared<const ManejadorDeInstalacion>(std::move(manejador));
}

std::shared_ptr<const ManejadorDeInstalacion> Instalaciones::buscar(std::string_view nombre) const {
  std::lock_guard l(m_);
  // The transparent std::less<> lets a string_view be looked up without building a std::string.
  auto it = manejadores_.find(nombre);
  // Returns a copy of the shared pointer, so the handler can be run after the lock is released.
  return it == manejadores_.end() ? nullptr : it->second;
}

}  // namespace kit

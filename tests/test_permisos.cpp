// The program's permissions, the toolkit's registries and the resolved table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "ajustes.hpp"
#include "config/permisos.hpp"
#include "kit/canal/instalaciones.hpp"

namespace {

using kit::EntradaDeAcceso;

// Builds the access rules from the main and alternate origins in the settings and attaches the
// builder's error text to the failure report.
std::shared_ptr<const kit::ReglasDeAcceso> reglas() {
  auto r = quillora::reglas_de_acceso(ajustes::origen_principal, ajustes::origen_alterno);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return *r;
}

// The whole table as it must come out, in byte order: 15 own commands, the
// 98 toolkit commands, the last 3 own commands.
const std::vector<std::string> nombres_esperados = {
    "abrir_salida",
    "abrir_tabla_mvps",
    "abrir_ver_live",
    "cerrar_salida",
    "cerrar_tabla_mvps",
    "colocar_salida",
    "configurar_atajos",
    "datos_de_la_maquina",
    "estado_de_atajos",
    "estado_de_salida",
    "guardar_clave",
    "guardar_en_descargas",
    "id_del_equipo",
    "leer_clave",
    "olvidar_clave",
    "plataforma:actualizador|comprobar",
    "plataforma:actualizador|descargar",
    "plataforma:actualizador|descargar_e_instalar",
    "plataforma:actualizador|instalar",
    "plataforma:aplicacion|admite_varias_ventanas",
    "plataforma:aplicacion|identificador",
    "plataforma:aplicacion|nombre",
    "plataforma:aplicacion|quitar_oyente",
    "plataforma:aplicacion|registrar_oyente",
    "plataforma:aplicacion|tipo_de_paquete",
    "plataforma:aplicacion|version",
    "plataforma:aplicacion|version_de_la_plataforma",
    "plataforma:bandeja|buscar",
    "plataforma:bandeja|fijar_carpeta_temporal",
    "plataforma:bandeja|fijar_descripcion",
    "plataforma:bandeja|fijar_icono",
    "plataforma:bandeja|fijar_icono_como_plantilla",
    "plataforma:bandeja|fijar_menu",
    "plataforma:bandeja|fijar_menu_al_clic_izquierdo",
    "plataforma:bandeja|fijar_mostrar_menu_al_clic_izquierdo",
    "plataforma:bandeja|fijar_titulo",
    "plataforma:bandeja|fijar_visible",
    "plataforma:bandeja|nuevo",
    "plataforma:bandeja|quitar",
    "plataforma:evento|dejar_de_escuchar",
    "plataforma:evento|emitir",
    "plataforma:evento|emitir_a",
    "plataforma:evento|escuchar",
    "plataforma:imagen|desde_archivo",
    "plataforma:imagen|desde_bytes",
    "plataforma:imagen|desde_rgba",
    "plataforma:imagen|rgba",
    "plataforma:imagen|tamano",
    "plataforma:menu|anadir",
    "plataforma:menu|anteponer",
    "plataforma:menu|buscar",
    "plataforma:menu|desplegar",
    "plataforma:menu|elementos",
    "plataforma:menu|fijar_acelerador",
    "plataforma:menu|fijar_como_menu_de_aplicacion",
    "plataforma:menu|fijar_como_menu_de_ventana",
    "plataforma:menu|fijar_habilitado",
    "plataforma:menu|fijar_icono",
    "plataforma:menu|fijar_marcado",
    "plataforma:menu|fijar_menu_de_ayuda",
    "plataforma:menu|fijar_menu_de_ventanas",
    "plataforma:menu|fijar_texto",
    "plataforma:menu|habilitado",
    "plataforma:menu|insertar",
    "plataforma:menu|marcado",
    "plataforma:menu|nuevo",
    "plataforma:menu|por_defecto",
    "plataforma:menu|quitar",
    "plataforma:menu|quitar_en",
    "plataforma:menu|texto",
    "plataforma:proceso|reiniciar",
    "plataforma:recurso|liberar",
    "plataforma:ruta|carpeta",
    "plataforma:ruta|carpeta_conocida",
    "plataforma:ruta|es_absoluta",
    "plataforma:ruta|extension",
    "plataforma:ruta|nombre_base",
    "plataforma:ruta|normalizar",
    "plataforma:ruta|resolver",
    "plataforma:ruta|unir",
    "plataforma:ventana|alternar_maximizado",
    "plataforma:ventana|cerrable",
    "plataforma:ventana|decorada",
    "plataforma:ventana|enfocada",
    "plataforma:ventana|factor_de_escala",
    "plataforma:ventana|habilitada",
    "plataforma:ventana|identificador_de_escena",
    "plataforma:ventana|iniciar_arrastre",
    "plataforma:ventana|maximizable",
    "plataforma:ventana|maximizada",
    "plataforma:ventana|minimizable",
    "plataforma:ventana|minimizada",
    "plataforma:ventana|monitor_actual",
    "plataforma:ventana|monitor_en_punto",
    "plataforma:ventana|monitor_principal",
    "plataforma:ventana|monitores",
    "plataforma:ventana|nombre_de_actividad",
    "plataforma:ventana|pantalla_completa",
    "plataforma:ventana|posicion_del_cursor",
    "plataforma:ventana|posicion_exterior",
    "plataforma:ventana|posicion_interior",
    "plataforma:ventana|redimensionable",
    "plataforma:ventana|siempre_encima",
    "plataforma:ventana|tamano_exterior",
    "plataforma:ventana|tamano_interior",
    "plataforma:ventana|tema",
    "plataforma:ventana|titulo",
    "plataforma:ventana|ventanas",
    "plataforma:ventana|visible",
    "plataforma:vista|alternar_herramientas",
    "plataforma:vista|posicion",
    "plataforma:vista|tamano",
    "plataforma:vista|vistas",
    "salida_al_fondo",
    "salida_siempre_encima",
    "version_de_la_app",
};

// The own permissions must be eight, in strictly increasing identifier order, so no two share a
// name. Each only allows and never denies, and together they name 18 distinct commands.
TEST(PermisosPropios, OchoEnOrdenDeBytesConSusDieciochoComandos) {
  const auto& p = quillora::permisos_propios();
  // Commands are compared as vectors, so their order inside each permission matters; for example,
  // permitir-equipo lists id_del_equipo before datos_de_la_maquina, which is not byte order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> esperados = {
      {"permitir-atajos", {"configurar_atajos", "estado_de_atajos"}},
      {"permitir-claves", {"guardar_clave", "leer_clave", "olvidar_clave"}},
      {"permitir-descargas", {"guardar_en_descargas"}},
      {"permitir-equipo", {"id_del_equipo", "datos_de_la_maquina"}},
      {"permitir-salida",
       {"abrir_salida", "cerrar_salida", "estado_de_salida", "salida_siempre_encima",
        "colocar_salida", "salida_al_fondo"}},
      {"permitir-tabla-mvps", {"abrir_tabla_mvps", "cerrar_tabla_mvps"}},
      {"permitir-ver-live", {"abrir_ver_live"}},
      {"permitir-version", {"version_de_la_app"}},
  };
  ASSERT_EQ(p.size(), esperados.size());
  std::multiset<std::string> comandos;
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].identificador, esperados[i].first);
    EXPECT_EQ(p[i].permite, esperados[i].second);
    EXPECT_TRUE(p[i].niega.empty());
    if (i > 0) {
      EXPECT_LT(p[i - 1].identificador, p[i].identificador);
    }
    comandos.insert(p[i].permite.begin(), p[i].permite.end());
  }
  // The multiset keeps repeats and the set drops them; both equal 18 only when no command is
  // listed in two permissions.
  EXPECT_EQ(comandos.size(), 18u);
  EXPECT_EQ(std::set<std::string>(comandos.begin(), comandos.end()).size(), 18u)
      << "a command in two permissions";
  // No own permission may grant the reserved stop-all command.
  EXPECT_FALSE(comandos.contains("__detener_todo__"));
}

TEST(RegistrosDeLaPlataforma, ConjuntosPorDefectoDelTamanoConvenido) {
  auto registros = kit::registros_de_la_plataforma();
  // atajo_global must have a default set that exists but is empty; has_value followed by a size of
  // 0 tells that apart from having no default set at all.
  const std::map<std::string, size_t> por_defecto = {
      {"aplicacion", 8}, {"evento", 4},       {"imagen", 5},   {"menu", 22},
      {"ruta", 8},       {"recurso", 1},      {"bandeja", 12}, {"vista", 4},
      {"ventana", 28},   {"actualizador", 4}, {"proceso", 2},  {"atajo_global", 0},
  };
  for (const auto& [clave, n] : por_defecto) {
    ASSERT_TRUE(registros.contains(clave)) << clave;
    const auto& reg = registros.at(clave);
    ASSERT_TRUE(reg.por_defecto.has_value()) << clave;
    EXPECT_EQ(reg.por_defecto->size(), n) << clave;
  }
  // The core bundles the first nine facilities' default sets.
  EXPECT_EQ(*registros.at("nucleo").por_defecto,
            (std::vector<std::string>{"aplicacion:por-defecto", "evento:por-defecto",
                                      "imagen:por-defecto", "menu:por-defecto", "ruta:por-defecto",
                                      "recurso:por-defecto", "bandeja:por-defecto",
                                      "vista:por-defecto", "ventana:por-defecto"}));
  // Every facility command has an allow and a deny permission of its own.
  for (const auto& d : kit::instalaciones_de_la_plataforma()) {
    // at throws when a listed facility has no registry, so every facility must also be registered
    // under its own key.
    const auto& reg = registros.at(std::string(d.clave));
    for (const auto& o : d.ordenes) {
      // Looks up a permission in this registry by identifier with a linear search.
      auto busca = [&](const std::string& id) {
        return std::find_if(reg.permisos.begin(), reg.permisos.end(),
                            [&](const kit::Permiso& p) { return p.identificador == id; });
      };
      auto permite = busca(kit::permiso_que_permite(o.orden));
      auto niega = busca(kit::permiso_que_niega(o.orden));
      ASSERT_NE(permite, reg.permisos.end()) << d.comando(o.orden);
      ASSERT_NE(niega, reg.permisos.end()) << d.comando(o.orden);
      // The allow permission must allow exactly one command, the facility's full name for this
      // order, and the deny permission must deny exactly that same command.
      EXPECT_EQ(permite->permite, std::vector<std::string>{d.comando(o.orden)});
      EXPECT_EQ(niega->niega, std::vector<std::string>{d.comando(o.orden)});
    }
    // Each registry's permission list must be sorted by identifier.
    EXPECT_TRUE(std::is_sorted(reg.permisos.begin(), reg.permisos.end(),
                               [](auto& a, auto& b) { return a.identificador < b.identificador; }));
  }
}

TEST(TablaResuelta, CientoDieciseisNombresConTresEntradasCadaUno) {
  auto r = reglas();
  ASSERT_TRUE(r);
  std::vector<std::string> nombres;
  // Compared as a vector, so both the names and the order in which the table yields them must
  // match the expected list.
  for (const auto& [n, _] : r->permitidos) nombres.push_back(n);
  EXPECT_EQ(nombres, nombres_esperados);
  // 116 is 15 + 98 + 3: the 18 own commands plus the 98 toolkit commands.
  ASSERT_EQ(nombres_esperados.size(), 116u);

  auto principal = kit::patron_de_origen(ajustes::origen_principal);
  auto alterno = kit::patron_de_origen(ajustes::origen_alterno);
  ASSERT_TRUE(principal && alterno);
  // Every entry must cover exactly the main and salida windows, as compiled glob patterns.
  std::vector<kit::PatronGlob> ventanas = {*kit::PatronGlob::compilar("main"),
                                           *kit::PatronGlob::compilar("salida")};
  // Each name must carry these three entries in this order: the local context, then the main
  // origin, then the alternate origin, each for both windows and with the last two fields empty.
  const std::vector<EntradaDeAcceso> tres = {
      {kit::Local{}, ventanas, {}, std::nullopt},
      {kit::Remoto{*principal}, ventanas, {}, std::nullopt},
      {kit::Remoto{*alterno}, ventanas, {}, std::nullopt},
  };
  for (const auto& [n, entradas] : r->permitidos) EXPECT_EQ(entradas, tres) << n;
  // Index 1 is the main-origin entry; its pattern must keep the origin text exactly as given in
  // the settings.
  EXPECT_EQ(std::get<kit::Remoto>(r->permitidos.begin()->second[1].contexto).patron.origen,
            ajustes::origen_principal);

  // The program's rules produce no denials, and the table is flagged as holding the own
  // permissions.
  EXPECT_TRUE(r->denegados.empty());
  EXPECT_TRUE(r->permisos_propios);
  // The program's registry sits under the reserved key, without a default set.
  ASSERT_TRUE(r->registros.contains(kit::CLAVE_DE_LA_APLICACION));
  // Unlike the facility registries checked above, the program's registry has no default set.
  EXPECT_FALSE(r->registros.find(kit::CLAVE_DE_LA_APLICACION)->second.por_defecto.has_value());

  // The first fifteen own names come before every toolkit name, the last
  // three after them.
  for (size_t i = 0; i < nombres.size(); ++i)
    EXPECT_EQ(nombres[i].starts_with(kit::PREFIJO_DE_INSTALACION), i >= 15 && i < 113)
        << nombres[i];
}

TEST(TablaResuelta, UnAjusteIlegibleDetieneLaConstruccion) {
  // A wildcard in the main origin, or an alternate origin without a scheme, must each stop the
  // rules from being built.
  EXPECT_FALSE(quillora::reglas_de_acceso("https://*.brenwick.com", ajustes::origen_alterno));
  EXPECT_FALSE(quillora::reglas_de_acceso(ajustes::origen_principal, "panel.brenwick.com"));

  // Resolves a single capability against the facility registries, with the own permissions placed
  // under the reserved key. Each variant below differs from the working base in one field only, so
  // each failure comes from that field.
  auto con = [](kit::Capacidad c) {
    kit::ReglasDeAcceso r;
    r.registros = kit::registros_de_la_plataforma();
    r.registros[std::string(kit::CLAVE_DE_LA_APLICACION)].permisos = quillora::permisos_propios();
    return kit::resolver(r, {std::move(c)});
  };
  auto base = quillora::capacidad_del_panel(ajustes::origen_principal, ajustes::origen_alterno);
  EXPECT_TRUE(con(base));
  auto mala_ventana = base;
  // An unclosed bracket keeps the window glob from compiling.
  mala_ventana.ventanas.push_back("[main");
  EXPECT_FALSE(con(mala_ventana));
  auto mal_permiso = base;
  // An unknown permission identifier fails resolution, and the error text must name it.
  mal_permiso.permisos.push_back("permitir-todo");
  auto r = con(mal_permiso);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("permitir-todo"), std::string::npos) << r.error();
  auto mal_registro = base;
  // A default set from a registry that resolution does not find must also fail.
  mal_registro.permisos.push_back("teclado:por-defecto");
  EXPECT_FALSE(con(mal_registro));
}

TEST(TablaResuelta, LasNegacionesVanALaTablaDeNegados) {
  kit::ReglasDeAcceso r;
  r.registros = kit::registros_de_la_plataforma();
  // A capability holding both the deny and the allow for the same command, for the main window.
  // Resolution must place the command in both tables.
  kit::Capacidad c{"prueba", true, {},
                   {"main"}, {},   {"ventana:negar-cerrar", "ventana:permitir-cerrar"}};
  ASSERT_TRUE(kit::resolver(r, {c}));
  EXPECT_TRUE(r.permitidos.contains("plataforma:ventana|cerrar"));
  EXPECT_TRUE(r.denegados.contains("plataforma:ventana|cerrar"));
  // A denial wins over the grant.
  auto res = kit::resolver_acceso(r, "plataforma:ventana|cerrar", {true, "quillora://localhost/"},
                                  "main", "main");
  EXPECT_FALSE(res.permitida());
}

}  // namespace

// The check and routing of every page call, over the program's real rules.
#include <gtest/gtest.h>

#include <set>

#include "ajustes.hpp"
#include "config/permisos.hpp"
#include "kit/canal.hpp"
#include "kit/instalaciones.hpp"

namespace {

using kit::canal::Desenlace;

struct RespondedorDePrueba : kit::Respondedor {
  std::vector<std::pair<bool, std::string>> enviados;
  void enviar(bool exito, std::string contenido) override { enviados.emplace_back(exito, std::move(contenido)); }
};

const std::set<std::string> propios = {
    "abrir_salida",      "abrir_tabla_mvps", "abrir_ver_live",       "cerrar_salida",   "cerrar_tabla_mvps",
    "colocar_salida",    "configurar_atajos", "datos_de_la_maquina", "estado_de_atajos", "estado_de_salida",
    "guardar_clave",     "guardar_en_descargas", "id_del_equipo",    "leer_clave",      "olvidar_clave",
    "salida_al_fondo",   "salida_siempre_encima", "version_de_la_app"};

struct Resultado {
  Desenlace desenlace;
  std::vector<std::pair<bool, std::string>> enviados;
};

class Canal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = quillora::reglas_de_acceso(ajustes::origen_principal, ajustes::origen_alterno);
    ASSERT_TRUE(r) << r.error();
    reglas = *r;
    auto c = kit::ClaveDeInvocacion::nueva();
    ASSERT_TRUE(c);
    clave = c->texto();
    auto instalaciones = std::make_shared<kit::Instalaciones>();
    for (const auto& d : kit::instalaciones_de_la_plataforma())
      if (d.clave != "imagen")  // one facility left out on purpose
        instalaciones->instalar(d.nombre(), [this, n = d.nombre()](kit::Llamada&& l, std::string_view orden) {
          if (orden == "desconocida") return false;
          a_instalaciones.push_back(n + " " + std::string(orden));
          l.respuesta->exito("\"instalacion\"");
          return true;
        });
    canal.emplace(reglas, std::move(*c),
                  [this](kit::Llamada&& l) {
                    if (!propios.contains(l.comando) || declinar) return false;
                    al_programa.push_back(l);
                    // The rule set's lock is free again once a command runs.
                    EXPECT_TRUE(reglas->candado.try_lock());
                    reglas->candado.unlock();
                    l.respuesta->exito("\"programa\"");
                    return true;
                  },
                  instalaciones);
  }

  Resultado llamar(std::string comando, std::string origen, std::string ventana,
                   std::optional<std::string> con_clave = std::nullopt, std::string cuerpo = "{}",
                   std::string tipo = "application/json") {
    auto r = std::make_shared<RespondedorDePrueba>();
    kit::canal::PeticionDeCanal p{std::move(comando), std::move(tipo), std::move(cuerpo),
                                  con_clave ? con_clave : std::optional<std::string>(clave), std::move(origen),
                                  ventana, ventana};
    auto d = canal->recibir(nullptr, std::move(p), r);
    return {d, r->enviados};
  }

  std::shared_ptr<const kit::ReglasDeAcceso> reglas;
  std::string clave;
  std::optional<kit::canal::Canal> canal;
  std::vector<kit::Llamada> al_programa;
  std::vector<std::string> a_instalaciones;
  bool declinar = false;
};

const std::string principal = ajustes::origen_principal;
const std::string alterno = ajustes::origen_alterno;
const std::string local = "quillora://localhost/index.html";

std::string rechazo(const std::string& n) { return "Command " + n + " not allowed by ACL"; }

TEST_F(Canal, OrigenesYVentanas) {
  struct Caso {
    std::string comando, origen, ventana;
    bool permitida;
  };
  const Caso casos[] = {
      {"abrir_salida", principal, "main", true},
      {"abrir_salida", principal + "/", "main", true},
      {"abrir_salida", principal + "/panel/efectos?x=1&y=2#arriba", "main", true},
      {"abrir_salida", principal + "/cualquier", "salida", true},
      {"abrir_salida", principal, "tabla-mvps", false},
      {"abrir_salida", principal, "ver-live", false},
      {"abrir_salida", principal, "Main", false},
      {"guardar_clave", alterno + "/ruta", "salida", true},
      {"guardar_clave", alterno, "ver-live", false},
      {"version_de_la_app", local, "main", true},
      {"version_de_la_app", local, "tabla-mvps", false},
      {"version_de_la_app", "https://otro.example", "main", false},
      {"version_de_la_app", "", "main", false},
      {"version_de_la_app", "null", "main", false},
  };
  for (const auto& c : casos) {
    auto r = llamar(c.comando, c.origen, c.ventana);
    ASSERT_EQ(r.enviados.size(), 1u) << c.origen << " " << c.ventana;
    if (c.permitida) {
      EXPECT_EQ(r.desenlace, Desenlace::al_programa) << c.origen << " " << c.ventana;
      EXPECT_EQ(r.enviados[0], std::make_pair(true, std::string("\"programa\"")));
    } else {
      EXPECT_EQ(r.desenlace, Desenlace::rechazada) << c.origen << " " << c.ventana;
      EXPECT_EQ(r.enviados[0], std::make_pair(false, rechazo(c.comando)));
    }
  }
  // The dispatcher got the call whole: name, payload, labels.
  ASSERT_FALSE(al_programa.empty());
  EXPECT_EQ(al_programa[0].comando, "abrir_salida");
  EXPECT_EQ(std::get<kit::CargaJson>(al_programa[0].carga).texto, "{}");
  EXPECT_EQ(al_programa[0].etiqueta_de_ventana, "main");
}

TEST_F(Canal, OrigenesVecinosNoPuedenNada) {
  const std::string anfitrion = principal.substr(std::string("https://").size());
  const std::string vecinos[] = {principal + ":8443", "http://" + anfitrion, "https://www." + anfitrion,
                                 "https://" + anfitrion + ".evil.example"};
  for (const auto& [nombre, _] : reglas->permitidos)
    for (const auto& o : vecinos) {
      auto r = llamar(nombre, o, "main");
      EXPECT_EQ(r.desenlace, Desenlace::rechazada) << nombre << " " << o;
    }
  EXPECT_TRUE(al_programa.empty());
  EXPECT_TRUE(a_instalaciones.empty());
}

TEST_F(Canal, UnaPaginaPropiaPuedeLosCientoDieciseis) {
  size_t n = 0;
  for (const auto& [nombre, _] : reglas->permitidos) {
    auto r = llamar(nombre, local, "main");
    if (nombre.starts_with("plataforma:imagen|")) {
      // Allowed, but the facility is not installed here.
      EXPECT_EQ(r.desenlace, Desenlace::no_encontrada) << nombre;
      EXPECT_EQ(r.enviados.at(0).second, "Command " + nombre + " not found");
    } else {
      EXPECT_TRUE(r.desenlace == Desenlace::al_programa || r.desenlace == Desenlace::a_instalacion) << nombre;
    }
    ++n;
  }
  EXPECT_EQ(n, 116u);
  EXPECT_EQ(al_programa.size(), 18u);
  EXPECT_EQ(a_instalaciones.size(), 116u - 18u - 5u);
}

TEST_F(Canal, NombresFueraDeLaTablaSeRechazanTalComoLlegaron) {
  for (std::string n : {"Abrir_salida", "ABRIR_SALIDA", "abrir_salida ", " abrir_salida", "abrir_salid",
                        "__detener_todo__", "no_existe", "", "plataforma:ventana|fijar_tamano",
                        "plataforma:ventana|fijar_posicion", "plataforma:ventana|cerrar",
                        "plataforma:ventana|fijar_siempre_encima", "plataforma:ventana|ocultar",
                        "plataforma:vista|crear", "plataforma:proceso|salir", "plataforma:atajo_global|registrar",
                        "plataforma:atajo_global|desregistrar_todos", "plataforma:ventana", "plataforma:Ventana|titulo"}) {
    auto r = llamar(n, principal, "main");
    EXPECT_EQ(r.desenlace, Desenlace::rechazada) << n;
    ASSERT_EQ(r.enviados.size(), 1u) << n;
    EXPECT_EQ(r.enviados[0], std::make_pair(false, rechazo(n)));
  }
  EXPECT_TRUE(al_programa.empty());
  EXPECT_TRUE(a_instalaciones.empty());
}

TEST_F(Canal, ReiniciarArrastrarYMaximizarVanASuInstalacion) {
  for (std::string n : {"plataforma:proceso|reiniciar", "plataforma:ventana|iniciar_arrastre",
                        "plataforma:ventana|alternar_maximizado", "plataforma:actualizador|descargar_e_instalar"}) {
    auto r = llamar(n, principal, "main");
    EXPECT_EQ(r.desenlace, Desenlace::a_instalacion) << n;
  }
  EXPECT_EQ(a_instalaciones, (std::vector<std::string>{"plataforma:proceso reiniciar",
                                                       "plataforma:ventana iniciar_arrastre",
                                                       "plataforma:ventana alternar_maximizado",
                                                       "plataforma:actualizador descargar_e_instalar"}));
}

TEST_F(Canal, SinLaClaveNadaResponde) {
  auto otra = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(otra);
  for (std::optional<std::string> k : std::initializer_list<std::optional<std::string>>{
           std::string(), otra->texto(), clave.substr(1), clave + " ", std::string("null")}) {
    for (std::string n : {std::string("abrir_salida"), std::string("no_existe"),
                          std::string("plataforma:proceso|reiniciar"),
                          std::string(kit::ordenes::traer_datos_del_canal)}) {
      auto r = llamar(n, local, "main", k);
      EXPECT_EQ(r.desenlace, Desenlace::descartada) << n;
      EXPECT_TRUE(r.enviados.empty()) << n;
    }
  }
  // No header at all.
  auto respuesta = std::make_shared<RespondedorDePrueba>();
  kit::canal::PeticionDeCanal p{"abrir_salida", "application/json", "{}", std::nullopt, local, "main", "main"};
  EXPECT_EQ(canal->recibir(nullptr, std::move(p), respuesta), Desenlace::descartada);
  EXPECT_TRUE(respuesta->enviados.empty());
  EXPECT_FALSE(respuesta->respondida());
  EXPECT_TRUE(al_programa.empty());
  EXPECT_TRUE(a_instalaciones.empty());
}

TEST_F(Canal, LaTraidaDeDatosDelCanalPasaSinTabla) {
  // From a window no entry names, and a page of no origin of ours.
  auto r = llamar(std::string(kit::ordenes::traer_datos_del_canal), "https://otro.example", "tabla-mvps");
  EXPECT_EQ(r.desenlace, Desenlace::a_instalacion);
  EXPECT_EQ(a_instalaciones, std::vector<std::string>{"plataforma:__canal__ traer"});
  // Only that exact name: a neighbour of it is refused.
  r = llamar("plataforma:__canal__|traer2", local, "main");
  EXPECT_EQ(r.desenlace, Desenlace::rechazada);
}

TEST_F(Canal, NoEncontrada) {
  declinar = true;  // the dispatcher declines (a body not linked in)
  auto r = llamar("leer_clave", principal, "main");
  EXPECT_EQ(r.desenlace, Desenlace::no_encontrada);
  EXPECT_EQ(r.enviados.at(0), std::make_pair(false, std::string("Command leer_clave not found")));
}

TEST_F(Canal, LaCargaSeLeeDespuesDelPermiso) {
  // Bytes.
  auto r = llamar("guardar_en_descargas", principal, "main", std::nullopt, std::string("\x00\xff", 2),
                  "application/octet-stream");
  ASSERT_EQ(r.desenlace, Desenlace::al_programa);
  EXPECT_EQ(std::get<kit::CargaBytes>(al_programa.back().carga).bytes, (std::vector<uint8_t>{0, 255}));
  // No body: an empty object.
  r = llamar("leer_clave", principal, "main", std::nullopt, "");
  ASSERT_EQ(r.desenlace, Desenlace::al_programa);
  EXPECT_EQ(std::get<kit::CargaJson>(al_programa.back().carga).texto, "{}");
  // A JSON text with a charset parameter.
  r = llamar("guardar_clave", principal, "main", std::nullopt, "{\"email\":\"a\"}", "application/json; charset=utf-8");
  ASSERT_EQ(r.desenlace, Desenlace::al_programa);
  EXPECT_EQ(std::get<kit::CargaJson>(al_programa.back().carga).texto, "{\"email\":\"a\"}");
  // A body that is no JSON: an error, and no command runs.
  size_t antes = al_programa.size();
  r = llamar("guardar_clave", principal, "main", std::nullopt, "{\"email\":");
  EXPECT_EQ(r.desenlace, Desenlace::carga_invalida);
  ASSERT_EQ(r.enviados.size(), 1u);
  EXPECT_FALSE(r.enviados[0].first);
  EXPECT_EQ(al_programa.size(), antes);
  // The refusal comes first: a refused call tells nothing about its body.
  r = llamar("guardar_clave", principal, "tabla-mvps", std::nullopt, "{\"email\":");
  EXPECT_EQ(r.desenlace, Desenlace::rechazada);
  EXPECT_EQ(r.enviados.at(0).second, rechazo("guardar_clave"));
}

TEST_F(Canal, OrdenDesconocidaDeUnaInstalacion) {
  // A facility that does not know a command part answers not-found.
  kit::ReglasDeAcceso abiertas;
  abiertas.registros = kit::registros_de_la_plataforma();
  abiertas.permisos_propios = true;
  ASSERT_TRUE(kit::resolver(abiertas, {{"x", true, {}, {"*"}, {}, {"ventana:permitir-cerrar"}}}));
  auto t = std::make_shared<kit::ReglasDeAcceso>();
  t->registros = abiertas.registros;
  t->permitidos = abiertas.permitidos;
  t->permitidos["plataforma:ventana|desconocida"] = abiertas.permitidos["plataforma:ventana|cerrar"];
  t->permisos_propios = true;
  auto inst = std::make_shared<kit::Instalaciones>();
  inst->instalar("plataforma:ventana", [](kit::Llamada&&, std::string_view) { return false; });
  kit::canal::Canal c(t, *kit::ClaveDeInvocacion::nueva(), nullptr, inst);
  auto r = std::make_shared<RespondedorDePrueba>();
  kit::canal::PeticionDeCanal p{"plataforma:ventana|desconocida", "", "", c.clave().texto(), local, "x", "x"};
  EXPECT_EQ(c.recibir(nullptr, std::move(p), r), Desenlace::no_encontrada);
  EXPECT_EQ(r->enviados.at(0).second, "Command plataforma:ventana|desconocida not found");
}

TEST(CanalSinPermisosPropios, LasPaginasLocalesLlamanLoPropioSinTabla) {
  // Without permissions of its own, the program's commands from local pages
  // pass unchecked; remote pages and toolkit commands stay bound.
  auto t = std::make_shared<kit::ReglasDeAcceso>();
  t->registros = kit::registros_de_la_plataforma();
  t->permisos_propios = false;
  int llegadas = 0;
  kit::canal::Canal c(t, *kit::ClaveDeInvocacion::nueva(),
                      [&](kit::Llamada&& l) {
                        ++llegadas;
                        l.respuesta->exito("null");
                        return true;
                      },
                      nullptr);
  auto llamar = [&](std::string n, std::string origen) {
    kit::canal::PeticionDeCanal p{std::move(n), "", "", c.clave().texto(), std::move(origen), "main", "main"};
    return c.recibir(nullptr, std::move(p), std::make_shared<RespondedorDePrueba>());
  };
  EXPECT_EQ(llamar("leer_clave", local), Desenlace::al_programa);
  EXPECT_EQ(llamar("leer_clave", principal), Desenlace::rechazada);
  EXPECT_EQ(llamar("plataforma:ventana|titulo", local), Desenlace::rechazada);
  EXPECT_EQ(llegadas, 1);
}

TEST(CanalHttp, ComandoDeLaDireccion) {
  struct Caso {
    const char* url;
    std::optional<std::string> comando;
  };
  const Caso casos[] = {
      {"quillora-ipc://localhost/abrir_salida", "abrir_salida"},
      {"quillora-ipc://localhost/plataforma%3Aventana%7Ctamano_interior", "plataforma:ventana|tamano_interior"},
      {"quillora-ipc://localhost/abrir_salida%20", "abrir_salida "},
      {"quillora-ipc://localhost/Leer_Clave", "Leer_Clave"},
      {"quillora-ipc://localhost/", std::nullopt},
      {"quillora-ipc://localhost/a%zz", std::nullopt},
      {"quillora-ipc://localhost/a%2", std::nullopt},
      {"quillora-ipc://otro/abrir_salida", std::nullopt},
      {"quillora-ipc://localhost:1/abrir_salida", std::nullopt},
      {"https://localhost/abrir_salida", std::nullopt},
      {"no es una direccion", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(kit::canal::comando_de_url(c.url), c.comando) << c.url;
}

TEST(CanalHttp, Respuestas) {
  auto ok = kit::canal::respuesta_http(true, "{\"a\":1}", "https://panel.brenwick.com");
  EXPECT_EQ(ok.estado, 200);
  EXPECT_EQ(ok.cuerpo, "{\"a\":1}");
  auto mal = kit::canal::respuesta_http(false, "Command x not allowed by ACL \"«»\"", "https://panel.brenwick.com");
  EXPECT_EQ(mal.estado, 400);
  EXPECT_EQ(mal.cuerpo, "\"Command x not allowed by ACL \\\"«»\\\"\"");
  auto cabecera = [](const kit::canal::RespuestaHttp& r, std::string n) -> std::optional<std::string> {
    for (auto& [k, v] : r.cabeceras)
      if (k == n) return v;
    return std::nullopt;
  };
  EXPECT_EQ(cabecera(mal, "Content-Type"), "application/json");
  EXPECT_EQ(cabecera(mal, "Access-Control-Allow-Origin"), "https://panel.brenwick.com");
  EXPECT_EQ(cabecera(kit::canal::respuesta_http(true, "1", ""), "Access-Control-Allow-Origin"), std::nullopt);
  auto pre = kit::canal::cabeceras_de_preflight("https://panel.brenwick.com");
  EXPECT_NE(std::find(pre.begin(), pre.end(),
                      std::make_pair(std::string("Access-Control-Allow-Headers"),
                                     std::string("Content-Type, Quillora-Clave"))),
            pre.end());
}

}  // namespace

// ---- on the simulated toolkit, with the program's own dispatcher

#include "kit/simulado/simulado.hpp"
#include "src/main/despachador.hpp"

namespace {

class CanalSimulado : public ::testing::Test {
 protected:
  void SetUp() override {
    app = kit::simulado::AplicacionSimulada::crear(std::nullopt);
    auto r = quillora::reglas_de_acceso(ajustes::origen_principal, ajustes::origen_alterno);
    ASSERT_TRUE(r);
    auto c = kit::canal::crear_canal(*r, quillora::manejador_de_comandos);
    ASSERT_TRUE(c);
    canal.emplace(std::move(*c));
  }

  // A page request as a toolkit would hand it over; the answer arrives on
  // the simulated call.
  std::pair<Desenlace, kit::simulado::LlamadaSimulada> pedir(std::string comando, std::string cuerpo,
                                                             std::string origen, std::string ventana) {
    auto ll = app->nueva_llamada(comando, "{}", ventana);
    kit::canal::PeticionDeCanal p{std::move(comando), "application/json", std::move(cuerpo), canal->clave().texto(),
                                  std::move(origen), ventana, ventana};
    auto d = canal->recibir(app, std::move(p), ll.llamada.respuesta);
    return {d, std::move(ll)};
  }

  std::shared_ptr<kit::simulado::AplicacionSimulada> app;
  std::optional<kit::canal::Canal> canal;
};

TEST_F(CanalSimulado, UnaLlamadaPermitidaLlegaAlDespachador) {
  auto [d, ll] = pedir("version_de_la_app", "[]", ajustes::origen_principal + std::string("/panel"), "main");
  EXPECT_EQ(d, Desenlace::al_programa);
  auto r = ll.esperar();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exito);
  EXPECT_EQ(r->contenido, "\"0.6.2\"");
  EXPECT_EQ(ll.veces_respondida(), 1);
}

TEST_F(CanalSimulado, UnaLlamadaRechazadaNoLlegaAlPrograma) {
  auto [d, ll] = pedir("guardar_clave", "{\"email\":\"a@b.c\",\"clave\":\"x\"}", ajustes::origen_principal, "ver-live");
  EXPECT_EQ(d, Desenlace::rechazada);
  auto r = ll.respuesta();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exito);
  EXPECT_EQ(r->contenido, "Command guardar_clave not allowed by ACL");
  EXPECT_EQ(app->llavero_simulado().cuantas_entradas(), 0u);
  EXPECT_TRUE(app->registro().empty());
}

TEST_F(CanalSimulado, EmitirLlegaATodasLasPaginas) {
  auto [d, ll] = pedir("plataforma:evento|emitir", "{\"evento\":\"atajo:disparado\",\"carga\":{\"n\":1}}",
                       "quillora://localhost/", "salida");
  EXPECT_EQ(d, Desenlace::a_instalacion);
  ASSERT_TRUE(ll.respuesta());
  EXPECT_TRUE(ll.respuesta()->exito);
  EXPECT_EQ(app->eventos(), (std::vector<std::pair<std::string, std::string>>{{"atajo:disparado", "{\"n\":1}"}}));

  auto [d2, mal] = pedir("plataforma:evento|escuchar", "{\"evento\":\"a b\"}", "quillora://localhost/", "main");
  EXPECT_EQ(d2, Desenlace::a_instalacion);
  ASSERT_TRUE(mal.respuesta());
  EXPECT_FALSE(mal.respuesta()->exito);
  EXPECT_NE(mal.respuesta()->contenido.find("Event name"), std::string::npos);
  auto [d3, sin] = pedir("plataforma:evento|emitir", "{\"evento\":\"x\"}", "quillora://localhost/", "main");
  ASSERT_TRUE(sin.respuesta());
  EXPECT_EQ(sin.respuesta()->contenido,
            "invalid args `carga` for command `plataforma:evento|emitir`: command plataforma:evento|emitir missing "
            "required key carga");
  // From a window the rules do not name, not even the events pass.
  auto [d4, fuera] = pedir("plataforma:evento|emitir", "{\"evento\":\"x\",\"carga\":1}", "quillora://localhost/",
                           "tabla-mvps");
  EXPECT_EQ(d4, Desenlace::rechazada);
  EXPECT_EQ(app->eventos().size(), 1u);
}

}  // namespace

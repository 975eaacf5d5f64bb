// The check and routing of every page call, over the program's real rules.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "ajustes.hpp"
#include "config/permisos.hpp"
#include "kit/base/formato.hpp"
#include "kit/canal/canal.hpp"
#include "kit/canal/instalaciones.hpp"

namespace {

using kit::canal::Desenlace;

// Records every answer in order as a (success, content) pair; tests compare the list to see one
// answer per call, or none for a dropped call.
struct RespondedorDePrueba : kit::Respondedor {
  std::vector<std::pair<bool, std::string>> enviados;
  // Called once per answer; the content is moved into the list.
  void enviar(bool exito, std::string contenido) override {
    enviados.emplace_back(exito, std::move(contenido));
  }
};

// A body left in its request, as a web view leaves it: the channel can
// read it only through the reader, which counts what it is asked for.
struct CuerpoEnPeticion {
  // By default the stream does not fail.
  explicit CuerpoEnPeticion(std::string b, bool f = false) : bytes(std::move(b)), falla(f) {}
  const std::string bytes;
  const bool falla;  // the stream breaks at the first read
  // Number of times the reader was called; a call refused before reading leaves it at 0.
  std::atomic<int> lecturas{0};
  std::atomic<size_t> pedidos{0};  // bytes asked for, all reads together
  // Offset of the bytes already handed out; once it reaches the end, reads return 0.
  size_t dados = 0;
};

// The reader keeps its own shared pointer to the body, so the body lives as long as the reader
// does; tests check use_count to see that the channel let go of the reader.
kit::canal::LectorDeCuerpo lector_de(std::shared_ptr<CuerpoEnPeticion> c) {
  return [c](char* destino, size_t capacidad) -> std::optional<size_t> {
    ++c->lecturas;
    // Counts what the channel asked for, not what it got, so tests can bound how far the channel
    // tried to read.
    c->pedidos += capacidad;
    // A broken stream fails on its first read, before handing out any byte.
    if (c->falla) return std::nullopt;
    // At the end of the body n is 0, which is how the reader signals that nothing is left.
    size_t n = std::min(capacidad, c->bytes.size() - c->dados);
    std::copy_n(c->bytes.data() + c->dados, n, destino);
    c->dados += n;
    return n;
  };
}

// The 18 names the test dispatcher accepts as the program's own; any other name is for a facility
// or is not found.
const std::set<std::string> propios = {
    "abrir_salida",          "abrir_tabla_mvps", "abrir_ver_live",    "cerrar_salida",
    "cerrar_tabla_mvps",     "colocar_salida",   "configurar_atajos", "datos_de_la_maquina",
    "estado_de_atajos",      "estado_de_salida", "guardar_clave",     "guardar_en_descargas",
    "id_del_equipo",         "leer_clave",       "olvidar_clave",     "salida_al_fondo",
    "salida_siempre_encima", "version_de_la_app"};

// The outcome the channel returned and the answers the responder got.
struct Resultado {
  Desenlace desenlace;
  std::vector<std::pair<bool, std::string>> enviados;
};

// Builds the program's real access rules from its two configured origins, a fresh invocation key,
// a facility table with every platform facility but "imagen" installed as a recorder, and a
// channel whose program dispatcher records what reaches it.
class Canal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rules are built from the configured origins; a failure stops the test with its message.
    auto r = quillora::reglas_de_acceso(ajustes::origen_principal, ajustes::origen_alterno);
    ASSERT_TRUE(r) << r.error();
    reglas = *r;
    // A new key for each test, so the key of another test, like another launch's, never matches.
    auto c = kit::ClaveDeInvocacion::nueva();
    ASSERT_TRUE(c);
    clave = c->texto();
    auto instalaciones = std::make_shared<kit::Instalaciones>();
    for (const auto& d : kit::instalaciones_de_la_plataforma())
      if (d.clave != "imagen")  // one facility left out on purpose
        instalaciones->instalar(d.nombre(),
                                [this, n = d.nombre()](kit::Llamada&& l, std::string_view orden) {
                                  // A facility declines an order it does not know, which the
                                  // channel turns into "not found".
                                  if (orden == "desconocida") return false;
                                  // Recorded as "facility order", the command name split at "|".
                                  a_instalaciones.push_back(n + " " + std::string(orden));
                                  l.respuesta->exito("\"instalacion\"");
                                  return true;
                                });
    // The channel is held in an optional because it can only be built once the rules and key
    // exist.
    canal.emplace(
        reglas, std::move(*c),
        [this](kit::Llamada&& l) {
          // Returning false tells the channel the command is not there; declinar turns every
          // command into that case.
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

  // Sends one request with this launch's key unless one is given, the same label for window and
  // web view, and a JSON "{}" body by default.
  Resultado llamar(std::string comando, std::string origen, std::string ventana,
                   std::optional<std::string> con_clave = std::nullopt, std::string cuerpo = "{}",
                   std::string tipo = "application/json") {
    auto r = std::make_shared<RespondedorDePrueba>();
    kit::canal::PeticionDeCanal p{std::move(comando),
                                  std::move(tipo),
                                  std::move(cuerpo),
                                  con_clave ? con_clave : std::optional<std::string>(clave),
                                  std::move(origen),
                                  ventana,
                                  ventana};
    auto d = canal->recibir(nullptr, std::move(p), r);
    // The answers are copied so each call's result can be checked on its own.
    return {d, r->enviados};
  }

  // The channel holds the same rules; the dispatcher uses them to check the lock.
  std::shared_ptr<const kit::ReglasDeAcceso> reglas;
  std::string clave;
  std::optional<kit::canal::Canal> canal;
  // Every call the program dispatcher accepted, in order, with its payload and labels.
  std::vector<kit::Llamada> al_programa;
  // Each routed facility call as "facility order".
  std::vector<std::string> a_instalaciones;
  // Set by a test to make the dispatcher decline every command.
  bool declinar = false;
};

const std::string principal = ajustes::origen_principal;
const std::string alterno = ajustes::origen_alterno;
// A page served by the app itself, the origin that can call every entry of the table.
const std::string local = "quillora://localhost/index.html";

// The exact text the channel sends for a refused command, the name quoted as it arrived.
std::string rechazo(const std::string& n) { return "Command " + n + " not allowed by ACL"; }

// The origin is compared without its path, query, fragment or a trailing slash, while the window
// label must match exactly, case included; each command has its own windows. An empty origin or
// "null" (a sandboxed frame) is refused.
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
    // Exactly one answer whether the call passes or not.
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

// Our host on another port, over plain http, under a subdomain or as the prefix of another host
// gets no command of the table.
TEST_F(Canal, OrigenesVecinosNoPuedenNada) {
  const std::string anfitrion = principal.substr(std::string("https://").size());
  const std::string vecinos[] = {principal + ":8443", "http://" + anfitrion,
                                 "https://www." + anfitrion,
                                 "https://" + anfitrion + ".evil.example"};
  // Every name in the table, tried from each neighbouring origin.
  for (const auto& [nombre, _] : reglas->permitidos)
    for (const auto& o : vecinos) {
      auto r = llamar(nombre, o, "main");
      EXPECT_EQ(r.desenlace, Desenlace::rechazada) << nombre << " " << o;
    }
  EXPECT_TRUE(al_programa.empty());
  EXPECT_TRUE(a_instalaciones.empty());
}

// From a local page in window "main", every one of the 116 table entries passes the check; the
// "imagen" ones then find no facility, since the fixture left it out.
TEST_F(Canal, UnaPaginaPropiaPuedeLosCientoDieciseis) {
  size_t n = 0;
  for (const auto& [nombre, _] : reglas->permitidos) {
    auto r = llamar(nombre, local, "main");
    if (nombre.starts_with("plataforma:imagen|")) {
      // Allowed, but the facility is not installed here.
      EXPECT_EQ(r.desenlace, Desenlace::no_encontrada) << nombre;
      EXPECT_EQ(r.enviados.at(0).second, "Command " + nombre + " not found");
    } else {
      EXPECT_TRUE(r.desenlace == Desenlace::al_programa || r.desenlace == Desenlace::a_instalacion)
          << nombre;
    }
    ++n;
  }
  // 116 names: 18 reach the program, 93 reach a facility (116 - 18 - 5) and the remaining 5 are
  // the "imagen" ones.
  EXPECT_EQ(n, 116u);
  EXPECT_EQ(al_programa.size(), 18u);
  EXPECT_EQ(a_instalaciones.size(), 116u - 18u - 5u);
}

// Names not in the table are refused with the name echoed exactly as sent: other case, surrounding
// spaces, prefixes, the empty name, and platform orders the rules do not grant.
TEST_F(Canal, NombresFueraDeLaTablaSeRechazanTalComoLlegaron) {
  for (std::string n :
       {"Abrir_salida", "ABRIR_SALIDA", "abrir_salida ", " abrir_salida", "abrir_salid",
        "__detener_todo__", "no_existe", "", "plataforma:ventana|fijar_tamano",
        "plataforma:ventana|fijar_posicion", "plataforma:ventana|cerrar",
        "plataforma:ventana|fijar_siempre_encima", "plataforma:ventana|ocultar",
        "plataforma:vista|crear", "plataforma:proceso|salir", "plataforma:atajo_global|registrar",
        "plataforma:atajo_global|desregistrar_todos", "plataforma:ventana",
        "plataforma:Ventana|titulo"}) {
    // Sent from the main origin and window, where the table's own names do pass.
    auto r = llamar(n, principal, "main");
    EXPECT_EQ(r.desenlace, Desenlace::rechazada) << n;
    ASSERT_EQ(r.enviados.size(), 1u) << n;
    EXPECT_EQ(r.enviados[0], std::make_pair(false, rechazo(n)));
  }
  EXPECT_TRUE(al_programa.empty());
  EXPECT_TRUE(a_instalaciones.empty());
}

// These four platform orders are granted and reach their facility, which receives the facility
// name and the order separately.
TEST_F(Canal, ReiniciarArrastrarYMaximizarVanASuInstalacion) {
  for (std::string n :
       {"plataforma:proceso|reiniciar", "plataforma:ventana|iniciar_arrastre",
        "plataforma:ventana|alternar_maximizado", "plataforma:actualizador|descargar_e_instalar"}) {
    auto r = llamar(n, principal, "main");
    EXPECT_EQ(r.desenlace, Desenlace::a_instalacion) << n;
  }
  EXPECT_EQ(a_instalaciones,
            (std::vector<std::string>{"plataforma:proceso reiniciar",
                                      "plataforma:ventana iniciar_arrastre",
                                      "plataforma:ventana alternar_maximizado",
                                      "plataforma:actualizador descargar_e_instalar"}));
}

// A missing or wrong key gets no answer at all, not even a refusal, whatever the name: the key is
// checked before anything else. An empty key, another launch's, one cut by a character, one with a
// space and the text "null" are all tried.
TEST_F(Canal, SinLaClaveNadaResponde) {
  auto otra = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(otra);
  for (std::optional<std::string> k : std::initializer_list<std::optional<std::string>>{
           std::string(), otra->texto(), clave.substr(1), clave + " ", std::string("null")}) {
    for (std::string n : {std::string("abrir_salida"), std::string("no_existe"),
                          std::string("plataforma:proceso|reiniciar"),
                          std::string(kit::ordenes::TRAER_DATOS_DEL_CANAL)}) {
      // A local page in "main", which could otherwise call every name.
      auto r = llamar(n, local, "main", k);
      EXPECT_EQ(r.desenlace, Desenlace::descartada) << n;
      EXPECT_TRUE(r.enviados.empty()) << n;
    }
  }
  // No header at all.
  auto respuesta = std::make_shared<RespondedorDePrueba>();
  kit::canal::PeticionDeCanal p{
      "abrir_salida", "application/json", "{}", std::nullopt, local, "main", "main"};
  EXPECT_EQ(canal->recibir(nullptr, std::move(p), respuesta), Desenlace::descartada);
  EXPECT_TRUE(respuesta->enviados.empty());
  // The responder was never even marked as answered.
  EXPECT_FALSE(respuesta->respondida());
  EXPECT_TRUE(al_programa.empty());
  EXPECT_TRUE(a_instalaciones.empty());
}

// The channel-data fetch is not looked up in the table: it passes from any origin and window.
TEST_F(Canal, LaTraidaDeDatosDelCanalPasaSinTabla) {
  // From a window no entry names, and a page of no origin of ours.
  auto r = llamar(std::string(kit::ordenes::TRAER_DATOS_DEL_CANAL), "https://otro.example",
                  "tabla-mvps");
  // Routed to the channel's own facility with the order "traer".
  EXPECT_EQ(r.desenlace, Desenlace::a_instalacion);
  EXPECT_EQ(a_instalaciones, std::vector<std::string>{"plataforma:__canal__ traer"});
  // Only that exact name: a neighbour of it is refused.
  r = llamar("plataforma:__canal__|traer2", local, "main");
  EXPECT_EQ(r.desenlace, Desenlace::rechazada);
}

// A permitted command the dispatcher declines is answered "not found".
TEST_F(Canal, NoEncontrada) {
  declinar = true;  // the dispatcher declines (a body not linked in)
  auto r = llamar("leer_clave", principal, "main");
  EXPECT_EQ(r.desenlace, Desenlace::no_encontrada);
  EXPECT_EQ(r.enviados.at(0), std::make_pair(false, std::string("Command leer_clave not found")));
}

// The body is decoded only after the call is permitted: octet-stream becomes bytes, no body
// becomes "{}", a charset parameter is accepted, and text that is not JSON is answered as an
// invalid payload without running the command.
TEST_F(Canal, LaCargaSeLeeDespuesDelPermiso) {
  // Bytes.
  auto r = llamar("guardar_en_descargas", principal, "main", std::nullopt,
                  std::string("\x00\xff", 2), "application/octet-stream");
  ASSERT_EQ(r.desenlace, Desenlace::al_programa);
  EXPECT_EQ(std::get<kit::CargaBytes>(al_programa.back().carga).bytes,
            (std::vector<uint8_t>{0, 255}));
  // No body: an empty object.
  r = llamar("leer_clave", principal, "main", std::nullopt, "");
  ASSERT_EQ(r.desenlace, Desenlace::al_programa);
  EXPECT_EQ(std::get<kit::CargaJson>(al_programa.back().carga).texto, "{}");
  // A JSON text with a charset parameter.
  r = llamar("guardar_clave", principal, "main", std::nullopt, "{\"email\":\"a\"}",
             "application/json; charset=utf-8");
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

// A facility that declines an order gets the call answered "not found" even though the rules
// permit it.
TEST_F(Canal, OrdenDesconocidaDeUnaInstalacion) {
  // A facility that does not know a command part answers not-found.
  kit::ReglasDeAcceso abiertas;
  abiertas.registros = kit::registros_de_la_plataforma();
  abiertas.permisos_propios = true;
  // Builds the permitted table for a window "x" from one entry, as the rules' own resolver does.
  ASSERT_TRUE(kit::resolver(abiertas, {{"x", true, {}, {"*"}, {}, {"ventana:permitir-cerrar"}}}));
  auto t = std::make_shared<kit::ReglasDeAcceso>();
  t->registros = abiertas.registros;
  t->permitidos = abiertas.permitidos;
  // The grant of a real order is copied to an invented one, so only the facility can turn it down.
  t->permitidos["plataforma:ventana|desconocida"] =
      abiertas.permitidos["plataforma:ventana|cerrar"];
  t->permisos_propios = true;
  auto inst = std::make_shared<kit::Instalaciones>();
  // This facility declines every order.
  inst->instalar("plataforma:ventana", [](kit::Llamada&&, std::string_view) { return false; });
  // No program dispatcher and only this one facility.
  kit::canal::Canal c(t, *kit::ClaveDeInvocacion::nueva(), nullptr, inst);
  auto r = std::make_shared<RespondedorDePrueba>();
  // Empty content type and body, with window and web view both "x".
  kit::canal::PeticionDeCanal p{
      "plataforma:ventana|desconocida", "", "", c.clave().texto(), local, "x", "x"};
  EXPECT_EQ(c.recibir(nullptr, std::move(p), r), Desenlace::no_encontrada);
  EXPECT_EQ(r->enviados.at(0).second, "Command plataforma:ventana|desconocida not found");
}

// ---- a body in pieces

// One piece of a call, as the page script sends it.
struct Pieza {
  std::string id;
  size_t indice, cuantos, total;
  std::string bytes;
  // Defaults make a permitted call: the main origin, window "main" and a JSON command.
  std::string origen = principal;
  std::string ventana = "main";
  std::string comando = "guardar_clave";
  std::optional<std::string> clave;  // none: the launch's
  std::string tipo = "application/json";
  // Set: the bytes stay in the request, behind a reader, and the request
  // declares this length (none: no length told).
  std::shared_ptr<CuerpoEnPeticion> en_peticion;
  std::optional<size_t> declarado;
};

class CanalEnTrozos : public Canal {
 protected:
  // Sends a piece with its header written as "id index count total" in the request's last field.
  Resultado enviar(const Pieza& z) {
    auto r = std::make_shared<RespondedorDePrueba>();
    kit::canal::PeticionDeCanal p{
        z.comando, z.tipo,
        z.bytes,   z.clave ? z.clave : std::optional<std::string>(clave),
        z.origen,  z.ventana,
        z.ventana, kit::formatear("{} {} {} {}", z.id, z.indice, z.cuantos, z.total)};
    // The inline bytes are cleared and the body is read through the reader instead, with the
    // declared length, if any.
    if (z.en_peticion) {
      p.cuerpo.clear();
      p.lector = lector_de(z.en_peticion);
      p.largo_declarado = z.declarado;
    }
    auto d = canal->recibir(nullptr, std::move(p), r);
    return {d, r->enviados};
  }
  // A request whose body stays in it, behind a reader.
  Resultado pedir(kit::canal::PeticionDeCanal p, std::shared_ptr<CuerpoEnPeticion> cuerpo) {
    auto r = std::make_shared<RespondedorDePrueba>();
    p.lector = lector_de(std::move(cuerpo));
    auto d = canal->recibir(nullptr, std::move(p), r);
    return {d, r->enviados};
  }
  // Sends `cuerpo` as `cuantos` pieces of the call `id` (the last takes the rest).
  std::vector<Resultado> en_trozos(const std::string& id, const std::string& cuerpo, size_t cuantos,
                                   Pieza base = {}) {
    std::vector<Resultado> r;
    size_t largo = cuerpo.size() / cuantos;
    for (size_t i = 0; i < cuantos; ++i) {
      Pieza z = base;
      z.id = id, z.indice = i, z.cuantos = cuantos, z.total = cuerpo.size();
      // npos takes everything from the last piece's start to the end.
      z.bytes = cuerpo.substr(i * largo, i + 1 == cuantos ? std::string::npos : largo);
      r.push_back(enviar(z));
    }
    return r;
  }
  static std::string texto_de(const kit::Llamada& l) {
    return std::get<kit::CargaJson>(l.carga).texto;
  }
  // Two ids of 32 characters, the length the header needs.
  const std::string id_a = std::string(32, 'a'), id_b = std::string(31, 'b') + "0";
  // What each piece but the last gets: the outcome "trozo" and a successful "null".
  const Resultado nulo{Desenlace::trozo, {{true, "null"}}};
};

// The pieces are joined in order and the call runs with the last one, taking its labels from the
// pieces.
TEST_F(CanalEnTrozos, LasPiezasSeJuntanEnOrdenYLaLlamadaSigueConLaUltima) {
  // Letters of two, three and four bytes cut across the pieces.
  const std::string cuerpo =
      "{\"email\":\"ñandú€𝄞@b.c\",\"clave\":\"" + std::string(100, 'x') + "€\"}";
  // Seven pieces, so cuts fall inside letters of two, three and four bytes; the joined body must
  // still be the exact text.
  auto r = en_trozos(id_a, cuerpo, 7);
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    EXPECT_EQ(r[i].desenlace, nulo.desenlace) << i;
    EXPECT_EQ(r[i].enviados, nulo.enviados) << i;
  }
  EXPECT_EQ(r.back().desenlace, Desenlace::al_programa);
  EXPECT_EQ(r.back().enviados, (std::vector<std::pair<bool, std::string>>{{true, "\"programa\""}}));
  ASSERT_EQ(al_programa.size(), 1u);
  EXPECT_EQ(texto_de(al_programa[0]), cuerpo);
  EXPECT_EQ(al_programa[0].etiqueta_de_ventana, "main");
  // A completed call leaves nothing pending.
  EXPECT_EQ(canal->llamadas_en_trozos(), 0u);

  // Bytes the same way, and a call of one piece.
  std::string bytes;
  // 1000 bytes of varied values, sent as an octet-stream body.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  Pieza b;
  b.tipo = "application/octet-stream";
  en_trozos(id_b, bytes, 3, b);
  // A call of one piece completes at once.
  auto uno = en_trozos(id_a, "{}", 1);
  EXPECT_EQ(uno.at(0).desenlace, Desenlace::al_programa);
  ASSERT_EQ(al_programa.size(), 3u);
  // The byte call was dispatched second, after the first JSON call.
  auto& recibidos = std::get<kit::CargaBytes>(al_programa[1].carga).bytes;
  EXPECT_EQ(std::string(recibidos.begin(), recibidos.end()), bytes);
  EXPECT_EQ(texto_de(al_programa[2]), "{}");
}

// Calls are told apart by id and by page: the same id from another window is a separate call, and
// interleaved pieces each join their own.
TEST_F(CanalEnTrozos, DosLlamadasALaVezNoSeMezclan) {
  // Two calls of one page, and one of the same id from another window,
  // their pieces interleaved.
  const std::string a = "{\"email\":\"a@a.a\",\"clave\":\"" + std::string(50, 'a') + "\"}";
  const std::string b = "{\"email\":\"b@b.b\",\"clave\":\"" + std::string(50, 'b') + "\"}";
  const std::string c = "{\"email\":\"c@c.c\",\"clave\":\"" + std::string(50, 'c') + "\"}";
  auto pieza = [](const std::string& id, const std::string& cuerpo, size_t i, std::string ventana) {
    Pieza z;
    z.id = id, z.indice = i, z.cuantos = 2, z.total = cuerpo.size(), z.ventana = ventana;
    z.bytes = i == 0 ? cuerpo.substr(0, 10) : cuerpo.substr(10);
    return z;
  };
  EXPECT_EQ(enviar(pieza(id_a, a, 0, "main")).desenlace, Desenlace::trozo);
  EXPECT_EQ(enviar(pieza(id_b, b, 0, "main")).desenlace, Desenlace::trozo);
  EXPECT_EQ(enviar(pieza(id_a, c, 0, "salida")).desenlace, Desenlace::trozo);
  // Three calls pending at once, two of them sharing an id.
  EXPECT_EQ(canal->llamadas_en_trozos(), 3u);
  // b completes first, so it reaches the program first, whatever order the calls began in.
  EXPECT_EQ(enviar(pieza(id_b, b, 1, "main")).desenlace, Desenlace::al_programa);
  EXPECT_EQ(enviar(pieza(id_a, c, 1, "salida")).desenlace, Desenlace::al_programa);
  EXPECT_EQ(enviar(pieza(id_a, a, 1, "main")).desenlace, Desenlace::al_programa);
  ASSERT_EQ(al_programa.size(), 3u);
  EXPECT_EQ(texto_de(al_programa[0]), b);
  EXPECT_EQ(texto_de(al_programa[1]), c);
  EXPECT_EQ(al_programa[1].etiqueta_de_ventana, "salida");
  EXPECT_EQ(texto_de(al_programa[2]), a);
}

// Every piece passes the key and permission checks by itself; a piece that passes them but belongs
// to no call is answered without touching the call it looks like.
TEST_F(CanalEnTrozos, CadaPiezaPasaLaClaveYElPermisoPorSiMisma) {
  const std::string cuerpo = "{\"email\":\"a@b.c\",\"clave\":\"x\"}";
  auto primera = [&] {
    // The first five bytes, as the first of two pieces.
    Pieza z{id_a, 0, 2, cuerpo.size(), cuerpo.substr(0, 5)};
    return z;
  };
  Pieza resto{id_a, 1, 2, cuerpo.size(), cuerpo.substr(5)};
  ASSERT_EQ(enviar(primera()).desenlace, Desenlace::trozo);

  // Pieces that must not join the call, whatever they carry.
  auto otra = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(otra);
  struct Caso {
    const char* por_que;
    Pieza pieza;
    Resultado esperado;
  };
  // A copy of the valid last piece with one thing changed.
  auto con = [&](auto cambiar) {
    Pieza z = resto;
    cambiar(z);
    return z;
  };
  // What a piece that passes the checks but matches no pending call gets.
  const std::string sin_llamada = "invalid payload piece: no such call";
  // Another key is dropped silently; a refused origin or window gets the refusal; our other
  // origin, another window of ours or another id names a page or call that has nothing pending.
  const Caso ajenas[] = {
      {"another launch's key",
       con([&](Pieza& z) { z.clave = otra->texto(); }),
       {Desenlace::descartada, {}}},
      {"an origin the rules refuse",
       con([](Pieza& z) { z.origen = "https://otro.example"; }),
       {Desenlace::rechazada, {{false, rechazo("guardar_clave")}}}},
      {"no origin",
       con([](Pieza& z) { z.origen = ""; }),
       {Desenlace::rechazada, {{false, rechazo("guardar_clave")}}}},
      {"a window the rules refuse",
       con([](Pieza& z) { z.ventana = "tabla-mvps"; }),
       {Desenlace::rechazada, {{false, rechazo("guardar_clave")}}}},
      {"the other origin of ours",
       con([](Pieza& z) { z.origen = alterno; }),
       {Desenlace::carga_invalida, {{false, sin_llamada}}}},
      {"another window of ours",
       con([](Pieza& z) { z.ventana = "salida"; }),
       {Desenlace::carga_invalida, {{false, sin_llamada}}}},
      {"another id",
       con([&](Pieza& z) { z.id = id_b; }),
       {Desenlace::carga_invalida, {{false, sin_llamada}}}},
  };
  for (const auto& c : ajenas) {
    auto r = enviar(c.pieza);
    EXPECT_EQ(r.desenlace, c.esperado.desenlace) << c.por_que;
    EXPECT_EQ(r.enviados, c.esperado.enviados) << c.por_que;
  }
  // None of them touched the call: its own last piece completes it.
  EXPECT_TRUE(al_programa.empty());
  EXPECT_EQ(enviar(resto).desenlace, Desenlace::al_programa);
  ASSERT_EQ(al_programa.size(), 1u);
  EXPECT_EQ(texto_de(al_programa[0]), cuerpo);

  // A piece that does not fit its call drops the call.
  const Caso rotas[] = {
      {"out of order", con([](Pieza& z) { z.indice = 2, z.cuantos = 3; }), {}},
      {"another count", con([](Pieza& z) { z.cuantos = 3; }), {}},
      {"another total", con([](Pieza& z) { z.total += 1; }), {}},
      {"short of the total", con([](Pieza& z) { z.bytes.pop_back(); }), {}},
      {"past the total", con([](Pieza& z) { z.bytes += " "; }), {}},
      {"another command", con([](Pieza& z) { z.comando = "leer_clave"; }), {}},
      {"another content type", con([](Pieza& z) { z.tipo = "application/octet-stream"; }), {}},
      {"the first again", primera(), {}},
  };
  for (const auto& c : rotas) {
    // The call is started again for each case, since the previous case dropped it.
    ASSERT_EQ(enviar(primera()).desenlace, Desenlace::trozo) << c.por_que;
    auto r = enviar(c.pieza);
    EXPECT_EQ(r.desenlace, Desenlace::carga_invalida) << c.por_que;
    ASSERT_EQ(r.enviados.size(), 1u) << c.por_que;
    EXPECT_TRUE(r.enviados[0].second.starts_with("invalid payload piece: ")) << c.por_que;
    // The true last piece now finds no call: the broken piece ended it.
    EXPECT_EQ(enviar(resto).enviados,
              (std::vector<std::pair<bool, std::string>>{{false, sin_llamada}}))
        << c.por_que;
    // Nothing pending after the drop.
    EXPECT_EQ(canal->llamadas_en_trozos(), 0u) << c.por_que;
  }
  EXPECT_EQ(al_programa.size(), 1u);

  // A piece longer than the page script ever makes.
  Pieza larga{id_b, 0, 2, 2 * kit::canal::TAMANO_DE_TROZO + 2,
              std::string(kit::canal::TAMANO_DE_TROZO + 1, ' ')};
  EXPECT_EQ(enviar(larga).desenlace, Desenlace::carga_invalida);
  // No call is kept for a piece refused like this.
  EXPECT_EQ(canal->llamadas_en_trozos(), 0u);
}

// The header must be exactly 32 lowercase characters, one space and three plain decimal numbers:
// no uppercase, no extra field, no leading zero or sign or double space, an index below the count,
// a count from 1 up to the total, and a total no more than the body limit.
TEST_F(CanalEnTrozos, CabecerasQueNoSeLeen) {
  for (std::string v : std::vector<std::string>{
           "", "x", std::string(32, 'a') + " 0 2", std::string(32, 'a') + " 0 2 10 ",
           std::string(31, 'a') + " 0 2 10", std::string(33, 'a') + " 0 2 10",
           std::string(32, 'A') + " 0 2 10", std::string(32, 'a') + " 2 2 10",
           std::string(32, 'a') + " 0 0 10", std::string(32, 'a') + " 0 11 10",
           std::string(32, 'a') + " -1 2 10", std::string(32, 'a') + " 00 2 10",
           std::string(32, 'a') + "  0 2 10", std::string(32, 'a') + " 0 2 +10",
           std::string(32, 'a') + " 0 2 " + std::to_string(kit::canal::LIMITE_DEL_CUERPO + 1)}) {
    EXPECT_EQ(kit::canal::leer_trozo(v), std::nullopt) << v;
    auto r = std::make_shared<RespondedorDePrueba>();
    kit::canal::PeticionDeCanal p{
        "guardar_clave", "application/json", "{}", clave, principal, "main", "main", v};
    // An unreadable header is refused the same way from the channel, before the call is
    // dispatched.
    EXPECT_EQ(canal->recibir(nullptr, std::move(p), r), Desenlace::carga_invalida) << v;
    EXPECT_EQ(r->enviados,
              (std::vector<std::pair<bool, std::string>>{
                  {false, "invalid payload piece: unreadable Quillora-Trozo header"}}));
  }
  // The largest total the header allows still reads.
  auto t = kit::canal::leer_trozo(std::string(32, 'f') + " 3 4 " +
                                  std::to_string(kit::canal::LIMITE_DEL_CUERPO));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->indice, 3u);
  EXPECT_EQ(t->cuantos, 4u);
  EXPECT_EQ(t->total, kit::canal::LIMITE_DEL_CUERPO);
  EXPECT_TRUE(al_programa.empty());
}

// Unfinished calls are dropped when their window's page navigates away, and each page may hold
// only so many at once.
TEST_F(CanalEnTrozos, LasLlamadasSinTerminarSeOlvidan) {
  const std::string cuerpo = "{\"email\":\"a@b.c\",\"clave\":\"x\"}";
  auto pieza = [&](std::string id, size_t i, std::string ventana = "main") {
    Pieza z{id, i, 2, cuerpo.size(), i == 0 ? cuerpo.substr(0, 5) : cuerpo.substr(5)};
    z.ventana = ventana;
    return z;
  };
  // The page of window "main" navigates: its calls go, "salida"'s stay.
  enviar(pieza(id_a, 0));
  enviar(pieza(id_a, 0, "salida"));
  // Drops the calls of window "main" only.
  canal->olvidar_trozos("main");
  EXPECT_EQ(enviar(pieza(id_a, 1)).desenlace, Desenlace::carga_invalida);
  EXPECT_EQ(enviar(pieza(id_a, 1, "salida")).desenlace, Desenlace::al_programa);

  // One page has at most so many calls unfinished at once.
  std::vector<std::string> ids;
  // One more than the maximum, so the last one is refused.
  for (size_t i = 0; i <= kit::canal::MAXIMO_DE_LLAMADAS_EN_TROZOS; ++i) {
    std::string id = std::to_string(i + 1);
    // The ids are zero-padded to the 32 characters the header needs.
    ids.push_back(std::string(32 - id.size(), '0') + id);
    auto r = enviar(pieza(ids.back(), 0));
    if (i < kit::canal::MAXIMO_DE_LLAMADAS_EN_TROZOS) {
      EXPECT_EQ(r.desenlace, Desenlace::trozo) << i;
    } else {
      EXPECT_EQ(r.enviados,
                (std::vector<std::pair<bool, std::string>>{
                    {false, "invalid payload piece: too many calls in pieces at once"}}));
    }
  }
  // Another window is not held back by it.
  EXPECT_EQ(enviar(pieza(id_b, 0, "salida")).desenlace, Desenlace::trozo);
  // The refused call evicted nothing: the first call of the page still completes.
  EXPECT_EQ(enviar(pieza(ids[0], 1)).desenlace, Desenlace::al_programa);
}

// Every call refused, dropped or failed before reading leaves its body unread and lets go of the
// reader: key first, then permission, then lookup, then the piece header and declared length.
TEST_F(CanalEnTrozos, UnaLlamadaQueNoPasaNuncaLeeSuCuerpo) {
  auto otra = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(otra);
  // An id of 32 characters ending in a digit.
  const std::string id = std::string(31, 'e') + "1";
  enum class Llave { ninguna, otra, la_de_hoy };
  struct Caso {
    const char* por_que;
    std::string comando, origen, ventana;
    Llave llave;
    std::optional<std::string> trozo;
    std::optional<size_t> declarado;
    Desenlace desenlace;
    std::string texto;  // the answer's; none for a dropped call
  };
  const std::string traer(kit::ordenes::TRAER_DATOS_DEL_CANAL);
  const std::string de_trozos = "invalid payload piece: ";
  // The limits of the whole body and of one piece, used to build the oversize cases.
  const size_t limite = kit::canal::LIMITE_DEL_CUERPO, pieza = kit::canal::TAMANO_DE_TROZO;
  // The fetch in pieces is refused outright, and its declared length is checked against its own
  // smaller limit, as is every body against the general one, before any read.
  const Caso casos[] = {
      {"no key", "guardar_clave", principal, "main", Llave::ninguna, {}, 30, Desenlace::descartada},
      {"another launch's key",
       "guardar_clave",
       principal,
       "main",
       Llave::otra,
       {},
       30,
       Desenlace::descartada},
      {"a piece with another launch's key", "guardar_clave", principal, "main", Llave::otra,
       id + " 0 2 20", 10, Desenlace::descartada},
      {"a frame of another origin",
       "guardar_clave",
       "https://otro.example",
       "main",
       Llave::la_de_hoy,
       {},
       30,
       Desenlace::rechazada,
       rechazo("guardar_clave")},
      {"a sandboxed frame",
       "guardar_en_descargas",
       "null",
       "main",
       Llave::la_de_hoy,
       {},
       {},
       Desenlace::rechazada,
       rechazo("guardar_en_descargas")},
      {"a piece from a frame of another origin", "guardar_en_descargas", "https://otro.example",
       "main", Llave::la_de_hoy, id + " 0 2 20", 10, Desenlace::rechazada,
       rechazo("guardar_en_descargas")},
      {"window tabla-mvps",
       "guardar_clave",
       principal,
       "tabla-mvps",
       Llave::la_de_hoy,
       {},
       30,
       Desenlace::rechazada,
       rechazo("guardar_clave")},
      {"window ver-live, in pieces", "guardar_en_descargas", principal, "ver-live",
       Llave::la_de_hoy, id + " 0 2 20", 10, Desenlace::rechazada, rechazo("guardar_en_descargas")},
      {"a name outside the table",
       "no_existe",
       principal,
       "main",
       Llave::la_de_hoy,
       {},
       30,
       Desenlace::rechazada,
       rechazo("no_existe")},
      {"a facility nobody installed", "plataforma:imagen|tamano", principal, "main",
       Llave::la_de_hoy, id + " 0 2 20", 10, Desenlace::no_encontrada,
       "Command plataforma:imagen|tamano not found"},
      {"the channel-data fetch in pieces", traer, "https://otro.example", "tabla-mvps",
       Llave::la_de_hoy, id + " 0 2 20", 10, Desenlace::carga_invalida,
       de_trozos + traer + " takes no pieces"},
      {"the channel-data fetch with a longer body",
       traer,
       principal,
       "main",
       Llave::la_de_hoy,
       {},
       kit::canal::LIMITE_DEL_CUERPO_DE_LA_TRAIDA + 1,
       Desenlace::carga_invalida,
       "payload too large: more than 1024 bytes"},
      {"a body over the limit",
       "guardar_en_descargas",
       principal,
       "main",
       Llave::la_de_hoy,
       {},
       limite + 1,
       Desenlace::carga_invalida,
       "payload too large: more than 536870912 bytes"},
      {"a piece header that does not read", "guardar_en_descargas", principal, "main",
       Llave::la_de_hoy, id + " 0 2 " + std::to_string(limite + 1), 10, Desenlace::carga_invalida,
       de_trozos + "unreadable Quillora-Trozo header"},
      {"a piece of no call", "guardar_en_descargas", principal, "main", Llave::la_de_hoy,
       id + " 1 2 20", 10, Desenlace::carga_invalida, de_trozos + "no such call"},
      {"a piece longer than a piece may be", "guardar_en_descargas", principal, "main",
       Llave::la_de_hoy, kit::formatear("{} 0 2 {}", id, 2 * pieza), pieza + 1,
       Desenlace::carga_invalida, de_trozos + "the pieces do not make the declared length"},
      {"a last piece shorter than the rest", "guardar_en_descargas", principal, "main",
       Llave::la_de_hoy, id + " 0 1 20", 10, Desenlace::carga_invalida,
       de_trozos + "the pieces do not make the declared length"},
  };
  // A fresh 30-byte body per case, so counts from an earlier case do not carry over.
  for (const auto& c : casos) {
    auto cuerpo = std::make_shared<CuerpoEnPeticion>(std::string(30, '1'));
    kit::canal::PeticionDeCanal p;
    p.comando = c.comando;
    p.tipo_de_contenido = "application/json";
    // No key, another launch's, or this one.
    if (c.llave != Llave::ninguna) p.clave = c.llave == Llave::otra ? otra->texto() : clave;
    p.origen = c.origen;
    p.etiqueta_de_ventana = p.etiqueta_de_vista = c.ventana;
    p.trozo = c.trozo;
    p.largo_declarado = c.declarado;
    auto r = pedir(std::move(p), cuerpo);
    EXPECT_EQ(r.desenlace, c.desenlace) << c.por_que;
    // An empty expected text means the call was dropped with no answer.
    if (c.texto.empty())
      EXPECT_TRUE(r.enviados.empty()) << c.por_que;
    else
      EXPECT_EQ(r.enviados, (std::vector<std::pair<bool, std::string>>{{false, c.texto}}))
          << c.por_que;
    // Not a single read, whatever the outcome.
    EXPECT_EQ(cuerpo->lecturas, 0) << c.por_que;
    // 1 means only this test still holds the body: the channel dropped the reader with the
    // request.
    EXPECT_EQ(cuerpo.use_count(), 1) << c.por_que;  // the reader went with its request
  }
  EXPECT_TRUE(al_programa.empty());
  EXPECT_TRUE(a_instalaciones.empty());
  // Piece cases left no pending call and no reservation behind.
  EXPECT_EQ(canal->llamadas_en_trozos(), 0u);
  EXPECT_EQ(canal->bytes_en_trozos(), 0u);
}

// A body that is read is read to its permitted length and not beyond: the declared length and one
// byte more to see the end, or a bounded first read when no length is given.
TEST_F(CanalEnTrozos, UnCuerpoSeLeeHastaLoPermitidoYNadaMas) {
  const std::string json = "{\"email\":\"a@b.c\",\"clave\":\"x\"}";
  auto peticion = [&](std::string comando, std::optional<size_t> declarado,
                      std::string tipo = "application/json") {
    kit::canal::PeticionDeCanal p;
    p.comando = std::move(comando);
    p.tipo_de_contenido = std::move(tipo);
    p.clave = clave;
    p.origen = principal;
    p.etiqueta_de_ventana = p.etiqueta_de_vista = "main";
    p.largo_declarado = declarado;
    return p;
  };
  // Admitted: read whole, the declared length and one byte to see the end.
  auto c = std::make_shared<CuerpoEnPeticion>(json);
  auto r = pedir(peticion("guardar_clave", json.size()), c);
  ASSERT_EQ(r.desenlace, Desenlace::al_programa);
  EXPECT_EQ(texto_de(al_programa.back()), json);
  // The declared length plus one byte, asked to see that the stream ends there.
  EXPECT_EQ(c->pedidos, json.size() + 1);
  // With no length told, as WebKit hands a request.
  c = std::make_shared<CuerpoEnPeticion>(json);
  r = pedir(peticion("guardar_clave", std::nullopt), c);
  ASSERT_EQ(r.desenlace, Desenlace::al_programa);
  EXPECT_EQ(texto_de(al_programa.back()), json);
  c = std::make_shared<CuerpoEnPeticion>(std::string("\x00\xff", 2));
  r = pedir(peticion("guardar_en_descargas", 2, "application/octet-stream"), c);
  ASSERT_EQ(r.desenlace, Desenlace::al_programa);
  EXPECT_EQ(std::get<kit::CargaBytes>(al_programa.back().carga).bytes,
            (std::vector<uint8_t>{0, 255}));
  c = std::make_shared<CuerpoEnPeticion>("");
  // A body of zero bytes becomes "{}".
  r = pedir(peticion("leer_clave", 0), c);
  ASSERT_EQ(r.desenlace, Desenlace::al_programa);
  EXPECT_EQ(texto_de(al_programa.back()), "{}");

  // Refused once read, and never read further than that.
  struct Caso {
    const char* por_que;
    std::string comando;
    std::string bytes;
    std::optional<size_t> declarado;
    bool falla;
    std::string texto;
    // An upper bound on what the channel asked for in that case.
    size_t a_lo_sumo;  // bytes the channel may ask for
  };
  const std::string distinto = "invalid payload: the body does not have its declared length";
  const std::string traer(kit::ordenes::TRAER_DATOS_DEL_CANAL);
  // A body longer or shorter than declared and a stream that breaks all fail as invalid payloads;
  // without a declared length the channel asks at most the first read's threshold, and the fetch
  // at most its limit plus one before refusing.
  const Caso casos[] = {
      {"longer than declared", "guardar_clave", json + "  ", json.size(), false, distinto,
       json.size() + 1},
      {"shorter than declared", "guardar_clave", json.substr(2), json.size(), false, distinto,
       json.size() + 1},
      {"a stream that breaks", "guardar_clave", json, json.size(), true,
       "invalid payload: the body could not be read", json.size() + 1},
      {"the same, no length told", "guardar_clave", json, std::nullopt, true,
       "invalid payload: the body could not be read", kit::canal::UMBRAL_DE_LECTURA_APARTE},
      {"the channel-data fetch, no length told", traer, std::string(1 << 20, ' '), std::nullopt,
       false, "payload too large: more than 1024 bytes",
       kit::canal::LIMITE_DEL_CUERPO_DE_LA_TRAIDA + 1},
  };
  size_t antes = al_programa.size();
  for (const auto& k : casos) {
    c = std::make_shared<CuerpoEnPeticion>(k.bytes, k.falla);
    r = pedir(peticion(k.comando, k.declarado), c);
    EXPECT_EQ(r.desenlace, Desenlace::carga_invalida) << k.por_que;
    EXPECT_EQ(r.enviados, (std::vector<std::pair<bool, std::string>>{{false, k.texto}}))
        << k.por_que;
    EXPECT_LE(c->pedidos, k.a_lo_sumo) << k.por_que;
  }
  // None of the refused cases ran a command.
  EXPECT_EQ(al_programa.size(), antes);
  EXPECT_TRUE(a_instalaciones.empty());
  // The fetch itself with a short body goes to its facility.
  c = std::make_shared<CuerpoEnPeticion>("{}");
  // The fetch itself, with a short body, goes to its facility.
  EXPECT_EQ(pedir(peticion(traer, std::nullopt), c).desenlace, Desenlace::a_instalacion);
}

// The cap on unfinished calls belongs to a page, meaning a web view and an origin together, so a
// frame filling its own quota does not block the panel in the same window.
TEST_F(CanalEnTrozos, UnaPaginaQueAgotaSuCupoNoDetieneAlPanel) {
  // A frame of our other origin in the panel's window, its own page (web
  // view and origin), holds as many unfinished calls as a page may.
  const std::string cuerpo = "{\"email\":\"a@b.c\",\"clave\":\"" + std::string(40, 'x') + "\"}";
  Pieza del_marco;
  del_marco.origen = alterno;
  // A full quota of calls from the frame's origin, each with only its first piece sent.
  for (size_t i = 0; i < kit::canal::MAXIMO_DE_LLAMADAS_EN_TROZOS; ++i) {
    Pieza z = del_marco;
    std::string n = std::to_string(i);
    z.id = std::string(32 - n.size(), 'c') + n, z.indice = 0, z.cuantos = 2, z.total = 20;
    z.bytes = std::string(10, ' ');
    EXPECT_EQ(enviar(z).desenlace, Desenlace::trozo) << i;
  }
  // One more is refused from its header alone.
  Pieza otra = del_marco;
  // A body behind a reader shows that the refusal comes from the header alone.
  otra.id = id_a, otra.indice = 0, otra.cuantos = 2, otra.total = 20;
  otra.en_peticion = std::make_shared<CuerpoEnPeticion>(std::string(10, ' '));
  EXPECT_EQ(enviar(otra).enviados,
            (std::vector<std::pair<bool, std::string>>{
                {false, "invalid payload piece: too many calls in pieces at once"}}));
  // The refused piece's body was never read.
  EXPECT_EQ(otra.en_peticion->lecturas, 0);
  // The panel, in the same window and web view, sends its call in pieces,
  // read from their requests, and so does a page of our own there.
  for (auto origen : {principal, local}) {
    Pieza base;
    base.origen = origen;
    auto r = en_trozos(id_a, cuerpo, 3, base);
    EXPECT_EQ(r.back().desenlace, Desenlace::al_programa) << origen;
    EXPECT_EQ(texto_de(al_programa.back()), cuerpo) << origen;
  }
  Pieza leida;
  // A call of one piece whose bytes are read from the request.
  leida.id = id_b, leida.indice = 0, leida.cuantos = 1, leida.total = cuerpo.size();
  leida.en_peticion = std::make_shared<CuerpoEnPeticion>(cuerpo);
  EXPECT_EQ(enviar(leida).desenlace, Desenlace::al_programa);
  EXPECT_EQ(texto_de(al_programa.back()), cuerpo);
  // The piece, and one byte to see that it ends there.
  EXPECT_EQ(leida.en_peticion->pedidos, cuerpo.size() + 1);
  // The frame's unfinished calls are all still pending.
  EXPECT_EQ(canal->llamadas_en_trozos(), kit::canal::MAXIMO_DE_LLAMADAS_EN_TROZOS);
}

// Not in the ThreadSanitizer run (one thread; its shadow memory would
// count in the resident size).
class ReservaDeTrozos : public CanalEnTrozos {};

// Resident memory of this process in bytes, read from the VmRSS line in kB; 0 if the line is
// missing.
size_t residente() {
  std::ifstream f("/proc/self/status");
  std::string linea;
  while (std::getline(f, linea))
    if (linea.starts_with("VmRSS:")) return std::stoull(linea.substr(6)) * 1024;
  return 0;
}

// Unfinished calls reserve their declared totals against a shared limit, twice the body limit, but
// only the pieces actually received take memory.
TEST_F(ReservaDeTrozos, TodasLasLlamadasSinTerminarReservanUnGibibyteComoMucho) {
  const size_t total = kit::canal::LIMITE_DEL_CUERPO, pieza = kit::canal::TAMANO_DE_TROZO;
  // The reservation limit is checked at compile time to be twice the body limit, so two largest
  // bodies fill it exactly.
  static_assert(2 * kit::canal::LIMITE_DEL_CUERPO == kit::canal::LIMITE_DE_LA_RESERVA);
  const std::string primera(pieza, ' ');
  size_t antes = residente();
  // Two pages declare the longest body there may be, and send one piece.
  for (auto origen : {principal, alterno}) {
    // One piece of the longest body, counted as total / pieza pieces.
    Pieza z{id_a, 0, total / pieza, total, primera, origen};
    EXPECT_EQ(enviar(z).desenlace, Desenlace::trozo) << origen;
  }
  // Both declared totals are reserved, though only one piece of each was sent.
  EXPECT_EQ(canal->bytes_en_trozos(), kit::canal::LIMITE_DE_LA_RESERVA);
  // What is reserved is not memory taken: only the pieces sent are.
  EXPECT_LT(residente(), antes + (64u << 20));
  // A third page's call, however short, would go past it.
  Pieza tercera{id_b, 0, 2, 20, std::string(10, ' '), principal, "salida"};
  tercera.en_peticion = std::make_shared<CuerpoEnPeticion>(std::string(10, ' '));
  // Even a 20-byte call is refused while the reservation is full, from its header alone.
  EXPECT_EQ(enviar(tercera).enviados,
            (std::vector<std::pair<bool, std::string>>{
                {false,
                 "invalid payload piece: the calls in pieces at once would hold more than "
                 "1073741824 bytes"}}));
  // The refused piece's body was not read.
  EXPECT_EQ(tercera.en_peticion->lecturas, 0);
  // Once the first two are gone it goes through.
  canal->olvidar_trozos("main");
  EXPECT_EQ(canal->bytes_en_trozos(), 0u);
  // The inline bytes are sent this time instead of a reader.
  tercera.en_peticion = nullptr;
  EXPECT_EQ(enviar(tercera).desenlace, Desenlace::trozo);
  // Only the new call's declared total is reserved.
  EXPECT_EQ(canal->bytes_en_trozos(), 20u);
}

namespace {

// Puts `bytes` in the hole and closes it.
kit::Resultado<std::optional<std::string>> llenar(kit::canal::Trozos& t,
                                                  kit::canal::Trozos::Hueco h,
                                                  const std::string& bytes) {
  // Bytes that do not fit close the hole with no length, the same as a failed read.
  if (bytes.size() > h.capacidad) return t.cerrar(std::move(h), std::nullopt);
  std::copy(bytes.begin(), bytes.end(), h.destino);
  // Closing with the byte count gives the whole body once the last piece closes, and nothing
  // before.
  return t.cerrar(std::move(h), bytes.size());
}

}  // namespace

// reservar opens a hole for the next piece, which cerrar fills; the call's body comes back once,
// when the last piece closes.
TEST(Trozos, LosHuecosSeLlenanEnOrdenYDanElCuerpoUnaVez) {
  kit::canal::Trozos t;
  const std::string id(32, 'a');
  std::vector<kit::canal::Trozo> trozos;
  for (size_t i = 0; i < 3; ++i)
    trozos.push_back(*kit::canal::leer_trozo(id + " " + std::to_string(i) + " 3 6"));
  auto pieza = [&](size_t i) {
    return kit::canal::PiezaDeLlamada{"main",   "main", principal, "x", "application/json",
                                      trozos[i]};
  };
  for (size_t i = 0; i < 3; ++i) {
    auto h = t.reservar(pieza(i));
    ASSERT_TRUE(h) << h.error();
    // queda is what the call still needs: 6, 4 and 2 bytes before pieces 0, 1 and 2.
    EXPECT_EQ(h->queda, 6 - 2 * i);
    // "ab", "cd" and "ef", two bytes per piece.
    std::string dos =
        std::string(1, static_cast<char>('a' + 2 * i)) + static_cast<char>('b' + 2 * i);
    auto cuerpo = llenar(t, std::move(*h), dos);
    ASSERT_TRUE(cuerpo) << cuerpo.error();
    if (i < 2) {
      EXPECT_EQ(*cuerpo, std::nullopt) << i;
      EXPECT_EQ(t.pendientes(), 1u);
    } else {
      // The last piece returns the whole body in order.
      EXPECT_EQ(*cuerpo, std::optional<std::string>("abcdef"));
    }
  }
  EXPECT_EQ(t.pendientes(), 0u);  // the last piece took the call out

  // One piece at a time: the next one while a hole is out drops the call.
  auto h = t.reservar(pieza(0));
  ASSERT_TRUE(h);
  ASSERT_TRUE(llenar(t, std::move(*h), "ab"));
  auto abierto = t.reservar(pieza(1));
  ASSERT_TRUE(abierto);
  auto otro = t.reservar(pieza(2));
  ASSERT_FALSE(otro);
  EXPECT_EQ(otro.error(), "invalid payload piece: out of order");
  EXPECT_EQ(t.pendientes(), 0u);
  auto tarde = llenar(t, std::move(*abierto), "cd");
  ASSERT_FALSE(tarde);
  EXPECT_EQ(tarde.error(), "invalid payload piece: no such call");

  // A piece that carries more than its hole, or none, drops the call.
  for (std::string mal : {"abcdefg", ""}) {
    auto p = t.reservar(pieza(0));
    ASSERT_TRUE(p);
    // The first piece's hole can take up to the whole remaining total, 6 bytes.
    EXPECT_EQ(p->capacidad, 6u);
    auto r = llenar(t, std::move(*p), mal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid payload piece: the pieces do not make the declared length");
    EXPECT_EQ(t.pendientes(), 0u);
  }
}

// vencer(call, n) is a timer that expires the call only if it still has n pieces; a call that
// moved on, is mid-piece, or is already gone is left alone. olvidar drops a window's calls even
// with a hole open.
TEST(Trozos, UnaLlamadaQueEsperaDemasiadoONavegaSeOlvida) {
  kit::canal::Trozos t;
  auto trozo = kit::canal::leer_trozo(std::string(32, 'a') + " 0 2 4");
  auto segundo = kit::canal::leer_trozo(std::string(32, 'a') + " 1 2 4");
  ASSERT_TRUE(trozo && segundo);
  kit::canal::PiezaDeLlamada p{"main", "main", principal, "x", "application/json", *trozo};
  kit::canal::PiezaDeLlamada q{"main", "main", principal, "x", "application/json", *segundo};
  auto h = t.reservar(p);
  ASSERT_TRUE(h);
  // A weak pointer, as a timer would hold, so the timer does not keep a dropped call alive.
  std::weak_ptr<kit::canal::Trozos::Llamada> llamada = h->llamada;
  ASSERT_TRUE(llenar(t, std::move(*h), "ab"));
  EXPECT_EQ(t.pendientes(), 1u);
  // The reservation is the declared total, 4 bytes, not what has arrived.
  EXPECT_EQ(t.reservados(), 4u);
  // The timer of an earlier piece finds the call moved on.
  t.vencer(llamada, 0);
  EXPECT_EQ(t.pendientes(), 1u);
  // Nothing came after its first piece: it goes, and its reservation too.
  t.vencer(llamada, 1);
  EXPECT_EQ(t.pendientes(), 0u);
  EXPECT_EQ(t.reservados(), 0u);
  auto tarde = t.reservar(q);
  ASSERT_FALSE(tarde);
  EXPECT_EQ(tarde.error(), "invalid payload piece: no such call");

  // While a piece is being put in place the call is not idle, and once it
  // is done a timer finds nothing.
  h = t.reservar(p);
  ASSERT_TRUE(h);
  llamada = h->llamada;
  ASSERT_TRUE(llenar(t, std::move(*h), "ab"));
  auto a_tiempo = t.reservar(q);
  ASSERT_TRUE(a_tiempo);
  // A hole is open, so the call is not idle and the timer leaves it.
  t.vencer(llamada, 1);
  EXPECT_EQ(t.pendientes(), 1u);
  auto cuerpo = llenar(t, std::move(*a_tiempo), "cd");
  ASSERT_TRUE(cuerpo);
  EXPECT_EQ(*cuerpo, std::optional<std::string>("abcd"));
  // The call is done; neither count finds it.
  t.vencer(llamada, 1);
  t.vencer(llamada, 2);
  EXPECT_EQ(t.pendientes(), 0u);
  EXPECT_EQ(t.reservados(), 0u);

  // A call dropped while a piece of it is being put in place never completes.
  auto en_curso = t.reservar(p);
  ASSERT_TRUE(en_curso);
  // Dropping the window while a hole is out frees the call and its reservation at once.
  t.olvidar("main");
  EXPECT_EQ(t.pendientes(), 0u);
  EXPECT_EQ(t.reservados(), 0u);
  auto olvidada = llenar(t, std::move(*en_curso), "ab");
  ASSERT_FALSE(olvidada);
  EXPECT_EQ(olvidada.error(), "invalid payload piece: no such call");
}

// Without rules of their own, the program's commands from local pages skip the table, while remote
// pages and platform orders are still refused.
TEST(CanalSinPermisosPropios, LasPaginasLocalesLlamanLoPropioSinTabla) {
  // Without permissions of its own, the program's commands from local pages
  // pass unchecked; remote pages and toolkit commands stay bound.
  auto t = std::make_shared<kit::ReglasDeAcceso>();
  t->registros = kit::registros_de_la_plataforma();
  t->permisos_propios = false;
  int llegadas = 0;
  // A program dispatcher that counts calls, and no facilities.
  kit::canal::Canal c(
      t, *kit::ClaveDeInvocacion::nueva(),
      [&](kit::Llamada&& l) {
        ++llegadas;
        l.respuesta->exito("null");
        return true;
      },
      nullptr);
  auto llamar = [&](std::string n, std::string origen) {
    kit::canal::PeticionDeCanal p{std::move(n),      "",     "",    c.clave().texto(),
                                  std::move(origen), "main", "main"};
    return c.recibir(nullptr, std::move(p), std::make_shared<RespondedorDePrueba>());
  };
  EXPECT_EQ(llamar("leer_clave", local), Desenlace::al_programa);
  EXPECT_EQ(llamar("leer_clave", principal), Desenlace::rechazada);
  EXPECT_EQ(llamar("plataforma:ventana|titulo", local), Desenlace::rechazada);
  // Only the local page's call reached the program.
  EXPECT_EQ(llegadas, 1);
}

// The command is the whole query after "?", percent-decoded with "+" kept as a literal; the host
// must be localhost with no port, the path "/", and there may be no fragment or broken escape.
TEST(CanalHttp, ComandoDeLaDireccion) {
  struct Caso {
    const char* url;
    std::optional<std::string> comando;
  };
  const Caso casos[] = {
      {"quillora-ipc://localhost/?abrir_salida", "abrir_salida"},
      {"quillora-ipc://localhost/?plataforma%3Aventana%7Ctamano_interior",
       "plataforma:ventana|tamano_interior"},
      {"quillora-ipc://localhost/?abrir_salida%20", "abrir_salida "},
      {"quillora-ipc://localhost/?Leer_Clave", "Leer_Clave"},
      // Names that a path would lose reach the check as they were sent.
      {"quillora-ipc://localhost/?", ""},
      {"quillora-ipc://localhost/?.", "."},
      {"quillora-ipc://localhost/?..", ".."},
      {"quillora-ipc://localhost/?%2E%2E", ".."},
      {"quillora-ipc://localhost/?a%2Fb%3Fc%23d%25", "a/b?c#d%"},
      {"quillora-ipc://localhost/?a+b", "a+b"},
      {"quillora-ipc://localhost/", std::nullopt},
      {"quillora-ipc://localhost/abrir_salida", std::nullopt},
      {"quillora-ipc://localhost/?a#b", std::nullopt},
      {"quillora-ipc://localhost/?a%zz", std::nullopt},
      {"quillora-ipc://localhost/?a%2", std::nullopt},
      {"quillora-ipc://otro/?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost:1/?abrir_salida", std::nullopt},
      {"https://localhost/?abrir_salida", std::nullopt},
      {"no es una direccion", std::nullopt},
  };
  // Each URL is streamed on failure.
  for (const auto& c : casos) EXPECT_EQ(kit::canal::comando_de_url(c.url), c.comando) << c.url;
}

// With the launch's path segment, that one path and no other.
TEST(CanalHttp, ComandoDeLaDireccionConSuSegmento) {
  // The launch's path segment.
  const std::string s = "0a1b2c";
  struct Caso {
    std::string url;
    std::optional<std::string> comando;
  };
  // The path must be exactly "/" plus the segment plus "/": the trailing slash is required, case
  // matters, and no segment or slash may be added.
  const Caso casos[] = {
      {"quillora-ipc://localhost/0a1b2c/?abrir_salida", "abrir_salida"},
      {"quillora-ipc://localhost/0a1b2c/?plataforma%3Aevento%7Cemitir", "plataforma:evento|emitir"},
      {"quillora-ipc://localhost/0a1b2c/?", ""},
      {"quillora-ipc://localhost/?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost/0a1b2c?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost/0a1b2/?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost/0a1b2c0/?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost/0A1B2C/?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost/0a1b2c/x/?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost/x/0a1b2c/?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost//0a1b2c/?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost/0a1b2c//?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost/0a1b2c/", std::nullopt},
      {"quillora-ipc://localhost/0a1b2c/?a#b", std::nullopt},
      {"quillora-ipc://otro/0a1b2c/?abrir_salida", std::nullopt},
      {"quillora-ipc://localhost:1/0a1b2c/?abrir_salida", std::nullopt},
      {"https://localhost/0a1b2c/?abrir_salida", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(kit::canal::comando_de_url(c.url, s), c.comando) << c.url;
}

// A success is 200 with its body as given; a failure is 400 with the message as a JSON string,
// quotes escaped and non-ASCII kept; both are JSON, and the allowed origin is echoed only when one
// is given.
TEST(CanalHttp, Respuestas) {
  auto ok = kit::canal::respuesta_http(true, "{\"a\":1}", "https://panel.brenwick.com");
  EXPECT_EQ(ok.estado, 200);
  EXPECT_EQ(ok.cuerpo, "{\"a\":1}");
  auto mal = kit::canal::respuesta_http(false, "Command x not allowed by ACL \"«»\"",
                                        "https://panel.brenwick.com");
  EXPECT_EQ(mal.estado, 400);
  EXPECT_EQ(mal.cuerpo, "\"Command x not allowed by ACL \\\"«»\\\"\"");
  // The value of the first header with that exact name, if any.
  auto cabecera = [](const kit::canal::RespuestaHttp& r,
                     std::string n) -> std::optional<std::string> {
    for (auto& [k, v] : r.cabeceras)
      if (k == n) return v;
    return std::nullopt;
  };
  EXPECT_EQ(cabecera(mal, "Content-Type"), "application/json");
  EXPECT_EQ(cabecera(mal, "Access-Control-Allow-Origin"), "https://panel.brenwick.com");
  EXPECT_EQ(cabecera(kit::canal::respuesta_http(true, "1", ""), "Access-Control-Allow-Origin"),
            std::nullopt);
  // The preflight allows both custom request headers besides Content-Type.
  auto pre = kit::canal::cabeceras_de_preflight("https://panel.brenwick.com");
  EXPECT_NE(std::find(pre.begin(), pre.end(),
                      std::make_pair(std::string("Access-Control-Allow-Headers"),
                                     std::string("Content-Type, Quillora-Clave, Quillora-Trozo"))),
            pre.end());
}

}  // namespace

// ---- on the simulated toolkit, with the program's own rules and dispatcher

#include "ayuda/paginas.hpp"
#include "kit/simulado/simulado.hpp"

namespace {

using kit::simulado::PaginaSimulada;

// Runs the program's real rules and dispatcher on the simulated toolkit; each request returns a
// simulated call that records its outcome and answer.
class CanalSimulado : public ::testing::Test {
 protected:
  std::shared_ptr<kit::simulado::AplicacionSimulada> app = ayuda::con_el_programa(std::nullopt);

  // A page request as the toolkit hands it over; the answer arrives on the
  // simulated call.
  kit::simulado::LlamadaSimulada pedir(std::string comando, std::string cuerpo, std::string origen,
                                       std::string ventana) {
    // The same label is used for window and web view, as in a page that is its window's only view.
    return app->llamar({std::move(origen), ventana, ventana}, std::move(comando),
                       std::move(cuerpo));
  }

  // What a command that ran would have left: a keychain entry, a window,
  // a record of any operation.
  void nada_llego_al_programa() {
    EXPECT_EQ(app->llavero_simulado().cuantas_entradas(), 0u);
    EXPECT_TRUE(app->ventanas().empty());
    EXPECT_EQ(app->pendientes(), 0u);
    EXPECT_TRUE(app->registro().empty());
  }
};

const std::string clave_json = "{\"email\":\"a@b.c\",\"clave\":\"x\"}";
const std::string salida_json = "{\"url\":\"" + principal + "/salida/abc\"}";

// A permitted call reaches the dispatcher and is answered exactly once.
TEST_F(CanalSimulado, UnaLlamadaPermitidaLlegaAlDespachador) {
  auto ll =
      pedir("version_de_la_app", "[]", ajustes::origen_principal + std::string("/panel"), "main");
  EXPECT_EQ(ll.desenlace(), Desenlace::al_programa);
  auto r = ll.esperar();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exito);
  EXPECT_EQ(r->contenido, "\"0.6.2\"");
  EXPECT_EQ(ll.veces_respondida(), 1);
  // And one that writes: the keychain holds it afterwards.
  auto guardada = app->llamar(ayuda::panel("salida"), "guardar_clave", clave_json);
  EXPECT_EQ(guardada.esperar(), (kit::simulado::Respuesta{true, "null"}));
  EXPECT_EQ(app->llavero_simulado().cuantas_entradas(), 1u);
}

// Refused pages, whether by window, origin or port, get one refusal per call and no effect, even
// after pending work runs.
TEST_F(CanalSimulado, UnaLlamadaRechazadaNoLlegaAlPrograma) {
  struct Caso {
    PaginaSimulada pagina;
    const char* por_que;
  };
  const Caso casos[] = {
      {{principal, "ver-live", "ver-live"}, "a window the rules do not name"},
      {{principal, "tabla-mvps", "tabla-mvps"}, "a window the rules do not name"},
      {{principal, "ver-live", "main"}, "a web view named main in another window"},
      {{"https://otro.example", "main", "main"}, "an origin not ours"},
      {{principal + ":8443", "main", "main"}, "our host on another port"},
      {{"", "main", "main"}, "no Origin at all"},
  };
  for (const auto& c : casos) {
    for (const auto& [comando, cuerpo] :
         {std::pair{"guardar_clave", clave_json}, std::pair{"abrir_salida", salida_json}}) {
      auto ll = app->llamar(c.pagina, comando, cuerpo);
      EXPECT_EQ(ll.desenlace(), Desenlace::rechazada) << c.por_que;
      EXPECT_EQ(ll.respuesta(), (kit::simulado::Respuesta{false, rechazo(comando)})) << c.por_que;
      EXPECT_EQ(ll.veces_respondida(), 1) << c.por_que;
    }
  }
  // Runs queued work, so a deferred effect would show before the check below.
  app->bombear();
  nada_llego_al_programa();
}

// Without this launch's key nothing answers and nothing runs, the restart included.
TEST_F(CanalSimulado, SinLaClaveONoEsLaDeEsteArranqueNadaResponde) {
  auto otra = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(otra);
  const std::string clave = app->canal().clave().texto();
  for (std::optional<std::string> k : std::initializer_list<std::optional<std::string>>{
           std::nullopt, std::string(), otra->texto(), clave.substr(1), clave + "0"}) {
    for (const auto& [comando, cuerpo] :
         {std::pair{"guardar_clave", clave_json}, std::pair{"abrir_salida", salida_json},
          std::pair{"plataforma:proceso|reiniciar", std::string("{}")}}) {
      kit::canal::PeticionDeCanal p{comando, "application/json", cuerpo, k, principal, "main",
                                    "main"};
      auto ll = app->pedir(std::move(p));
      EXPECT_EQ(ll.desenlace(), Desenlace::descartada) << comando;
      // Even after a wait, no answer arrives.
      EXPECT_EQ(ll.esperar(std::chrono::milliseconds(1)), std::nullopt) << comando;
      EXPECT_EQ(ll.veces_respondida(), 0) << comando;
    }
  }
  // The restart order never ran.
  EXPECT_EQ(app->reinicios(), 0);
  nada_llego_al_programa();
  // The same request with the key goes through.
  kit::canal::PeticionDeCanal p{
      "guardar_clave", "application/json", clave_json, clave, principal, "main", "main"};
  auto ll = app->pedir(std::move(p));
  EXPECT_EQ(ll.desenlace(), Desenlace::al_programa);
  EXPECT_EQ(ll.esperar(), (kit::simulado::Respuesta{true, "null"}));
  EXPECT_EQ(app->llavero_simulado().cuantas_entradas(), 1u);
}

// Calls that do not pass never touch their body; a call that passes has its body read, and a long
// one is read away from the loop.
TEST_F(CanalSimulado, LoQueNoPasaNoLeeSuCuerpoYLoQuePasaLoLeeFueraDelBucle) {
  // Requests whose body stays in them, as a web view holds it.
  auto pedir_con = [&](std::string comando, PaginaSimulada pagina, std::optional<std::string> k,
                       std::shared_ptr<CuerpoEnPeticion> cuerpo,
                       std::optional<std::string> trozo = std::nullopt) {
    kit::canal::PeticionDeCanal p;
    p.comando = std::move(comando);
    p.tipo_de_contenido = "application/json";
    p.clave = std::move(k);
    p.origen = pagina.origen;
    p.etiqueta_de_ventana = pagina.ventana;
    p.etiqueta_de_vista = pagina.vista;
    p.trozo = std::move(trozo);
    // The declared length is the body's own size.
    p.largo_declarado = cuerpo->bytes.size();
    p.lector = lector_de(cuerpo);
    return app->pedir(std::move(p));
  };
  const std::string clave = app->canal().clave().texto();
  const std::string id = std::string(32, 'd');
  struct Caso {
    const char* por_que;
    std::string comando;
    PaginaSimulada pagina;
    std::optional<std::string> clave;
    std::optional<std::string> trozo;
    Desenlace desenlace;
  };
  // The fetch sent in pieces from the panel is expected to end as "not found" here, still without
  // reading.
  const Caso casos[] = {
      {"no key", "guardar_clave", {principal}, std::nullopt, {}, Desenlace::descartada},
      {"a frame of another origin",
       "guardar_clave",
       {"https://otro.example"},
       clave,
       {},
       Desenlace::rechazada},
      {"a sandboxed frame, in pieces",
       "guardar_en_descargas",
       {"null"},
       clave,
       id + " 0 2 60",
       Desenlace::rechazada},
      {"the MVP table",
       "guardar_clave",
       {principal, "tabla-mvps", "tabla-mvps"},
       clave,
       {},
       Desenlace::rechazada},
      {"the live view, in pieces",
       "guardar_en_descargas",
       {principal, "ver-live", "ver-live"},
       clave,
       id + " 0 2 60",
       Desenlace::rechazada},
      {"a misspelt name", "Guardar_clave", {principal}, clave, {}, Desenlace::rechazada},
      {"the channel-data fetch in pieces",
       std::string(kit::ordenes::TRAER_DATOS_DEL_CANAL),
       {principal},
       clave,
       id + " 0 2 60",
       Desenlace::no_encontrada},
  };
  for (const auto& c : casos) {
    auto cuerpo = std::make_shared<CuerpoEnPeticion>(clave_json);
    auto ll = pedir_con(c.comando, c.pagina, c.clave, cuerpo, c.trozo);
    EXPECT_EQ(ll.desenlace(), c.desenlace) << c.por_que;
    // Not a single read in any case.
    EXPECT_EQ(cuerpo->lecturas, 0) << c.por_que;
  }
  // Pending work is run before checking that no effect appeared.
  app->bombear();
  nada_llego_al_programa();

  // The panel's call is read once admitted; a body over the first bytes
  // read on the loop is read on the blocking pool, and routed on the loop.
  auto cuerpo = std::make_shared<CuerpoEnPeticion>(clave_json);
  // A small body is read where the request arrives.
  auto ll = pedir_con("guardar_clave", ayuda::panel(), clave, cuerpo);
  EXPECT_EQ(ll.desenlace(), Desenlace::al_programa);
  EXPECT_EQ(cuerpo->lecturas, 2);  // the body, and one byte to see its end
  EXPECT_EQ(ll.esperar(), (kit::simulado::Respuesta{true, "null"}));  // from the blocking pool
  EXPECT_EQ(app->llavero_simulado().cuantas_entradas(), 1u);
  // A body longer than the first-read threshold, so the call is deferred to the blocking pool.
  auto grande = std::make_shared<CuerpoEnPeticion>(
      "[\"" + std::string(kit::canal::UMBRAL_DE_LECTURA_APARTE, 'x') + "\"]");
  auto version = pedir_con("version_de_la_app", ayuda::panel(), clave, grande);
  EXPECT_EQ(version.desenlace(), Desenlace::diferida);
  EXPECT_EQ(version.esperar(), (kit::simulado::Respuesta{true, "\"0.6.2\""}));
  // Every byte was handed out before the call was routed.
  EXPECT_EQ(grande->dados, grande->bytes.size());
}

// A body that is not JSON is answered with a failure, and no command runs.
TEST_F(CanalSimulado, UnCuerpoQueNoEsJsonNoLlegaAlPrograma) {
  auto ll = pedir("guardar_clave", "{\"email\":", principal, "main");
  EXPECT_EQ(ll.desenlace(), Desenlace::carga_invalida);
  ASSERT_TRUE(ll.respuesta());
  EXPECT_FALSE(ll.respuesta()->exito);
  nada_llego_al_programa();
}

// Emitting an event reaches its facility and is recorded once; a bad event name or a missing
// "carga" is answered with an error, and a window the rules do not name cannot emit.
TEST_F(CanalSimulado, EmitirLlegaATodasLasPaginas) {
  auto ll =
      pedir("plataforma:evento|emitir", "{\"evento\":\"atajo:disparado\",\"carga\":{\"n\":1}}",
            "quillora://localhost/", "salida");
  EXPECT_EQ(ll.desenlace(), Desenlace::a_instalacion);
  ASSERT_TRUE(ll.respuesta());
  EXPECT_TRUE(ll.respuesta()->exito);
  EXPECT_EQ(app->eventos(),
            (std::vector<std::pair<std::string, std::string>>{{"atajo:disparado", "{\"n\":1}"}}));

  auto mal =
      pedir("plataforma:evento|escuchar", "{\"evento\":\"a b\"}", "quillora://localhost/", "main");
  EXPECT_EQ(mal.desenlace(), Desenlace::a_instalacion);
  ASSERT_TRUE(mal.respuesta());
  EXPECT_FALSE(mal.respuesta()->exito);
  // The error text mentions "Event name".
  EXPECT_NE(mal.respuesta()->contenido.find("Event name"), std::string::npos);
  auto sin =
      pedir("plataforma:evento|emitir", "{\"evento\":\"x\"}", "quillora://localhost/", "main");
  ASSERT_TRUE(sin.respuesta());
  // The missing key is named twice: as the argument and in the command's own message.
  EXPECT_EQ(sin.respuesta()->contenido,
            "invalid args `carga` for command `plataforma:evento|emitir`: command "
            "plataforma:evento|emitir missing "
            "required key carga");
  // From a window the rules do not name, not even the events pass.
  auto fuera = pedir("plataforma:evento|emitir", "{\"evento\":\"x\",\"carga\":1}",
                     "quillora://localhost/", "tabla-mvps");
  EXPECT_EQ(fuera.desenlace(), Desenlace::rechazada);
  // Still one event: the refused emit added none.
  EXPECT_EQ(app->eventos().size(), 1u);
}

}  // namespace

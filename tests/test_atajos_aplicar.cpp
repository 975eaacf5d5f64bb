/*
 * Exercises applying a list of global shortcuts. aplicar_configuracion and the configurar_atajos
 * command pass each entry through the typing rule and the combination parser, then register what
 * passes with the desktop service. Every entry is recorded as set or failed with its reason and
 * logged on its own line. The token goes to the keychain and the other settings to a JSON file.
 * EntornoDeAtajos wraps a simulated application whose shortcut service and keychain can be told to
 * fail or to hold registrations, and bombear_hasta pumps its loop until a condition holds. Later
 * tests cover the start-up read of the saved file, applies queued one after another, and shortcuts
 * the desktop drops.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ayuda/entorno_de_atajos.hpp"
#include "ayuda/paginas.hpp"
#include "kit/nucleo/combinacion.hpp"
#include "src/atajos/atajos.hpp"

using namespace quillora;

namespace {

// The reason given for shortcuts the typing rule refuses. It also picks the "NO PUESTO" log prefix
// instead of "FALLÓ" below.
const std::string escribe = std::string(MOTIVO_ESCRIBE_SIMBOLOS);

// The text expected when the parser rejects an entry: the parser's own message set inside this
// sentence.
std::string no_entiende(const std::string& texto) {
  return "el sistema no entiende esa combinación (" + texto + ")";
}
// The parser's message for a part it does not know as a key.
std::string no_reconocida(const std::string& pieza) {
  return "Couldn't recognize \"" + pieza +
         "\" as a valid key for hotkey. Please report the key at "
         "https://soporte.brenwick.com/quillora/teclas";
}
// The parser's message when modifiers are not first or there is not exactly one main key.
std::string formato(const std::string& t) {
  return "Invalid hotkey format: \"" + t +
         "\", an hotkey should have the modifiers first and only one main key, for example: "
         "\"Shift + Alt + K\"";
}

// Only for texts known to parse; the dereference assumes success.
kit::Combinacion combinacion(std::string_view t) { return *kit::analizar_combinacion(t); }

// The canonical text of each combination, in the service's order.
std::vector<std::string> textos(const std::vector<kit::Combinacion>& cs) {
  std::vector<std::string> v;
  for (auto& c : cs) v.push_back(kit::texto_de_combinacion(c));
  return v;
}

// Returns the permission bits, including setuid, setgid and sticky, so they compare directly with
// 0600. If stat fails, s stays zeroed and the result is 0.
mode_t modo(const std::filesystem::path& p) {
  struct stat s {};
  stat(p.c_str(), &s);
  return s.st_mode & 07777;
}

// The set-up hook's branch, to its end: the read, the log and the apply.
bool aplicar_la_guardada(ayuda::EntornoDeAtajos& e) {
  // The callback sets hecho; bombear_hasta runs the loop until then and returns whether it
  // happened.
  bool hecho = false;
  aplicar_configuracion_guardada(*e.app, [&hecho] { hecho = true; });
  return e.bombear_hasta([&hecho] { return hecho; });
}

}  // namespace

TEST(Aplicar, ReglaDeEscrituraYPartes) {
  // True cases mix Alt, Shift, Option, CmdOrCtrl and Hyper with letters, digits, space and
  // symbols, also with spaces around the parts. False cases include Ctrl, Cmd and Meta
  // combinations, function and Enter keys, a bare key, wrong letter case (DIGIT1, space, CTRL) and
  // malformed text such as Ctrl++ or KeyAB.
  for (std::string t : {"Alt+A", "Shift+1", "Option+Space", "Shift+Digit1", "Alt+KeyQ",
                        "CmdOrCtrl+A", "Alt + ñ", "Shift+Alt+/", "Hyper+K", " Alt + A "})
    EXPECT_TRUE(escribe_simbolos(t)) << t;
  for (std::string t :
       {"Ctrl+A", "Cmd+1", "Meta+Space", "Shift+F1", "Alt+Enter", "Shift+DIGIT1", "A", "Alt+space",
        "CTRL+Alt+A", "Shift+Command+1", "Ctrl++", "+A", "", "Alt+KeyAB", "Alt+Digit12"})
    EXPECT_FALSE(escribe_simbolos(t)) << t;

  std::vector<std::string_view> partes;
  size_t pos = 0;
  // The splitter trims spaces, the non-breaking one included, and yields no part from the trailing
  // ++.
  std::string texto = "Ctrl + Shift\u00a0+ K ++";
  while (auto p = siguiente_parte_de_atajo(texto, pos)) partes.push_back(*p);
  EXPECT_EQ(partes, (std::vector<std::string_view>{"Ctrl", "Shift", "K"}));
}

// Every entry ends in puestos or in fallidos with a reason, in list order. The typing rule and the
// parser refuse entries before any registration. Ctrl+F21 and Ctrl+J fail at the service, since J
// is set to be rejected. mediaplaypause fails as already registered because it parses to the same
// combination as MediaPlayPause.
TEST(Aplicar, CadaEntradaTerminaPuestaOFallidaConSuMotivo) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  e.app->atajos_simulados().rechazar(combinacion("Ctrl+J"));
  struct Caso {
    std::string atajo;
    std::optional<std::string> motivo;  // none: registered
  };
  std::vector<Caso> casos = {
      {"Ctrl+Shift+K", std::nullopt},
      {"Alt+A", escribe},
      {"Shift+1", escribe},
      {"Option+Space", escribe},
      {"Alt+Digit1", escribe},
      {"Alt+KeyQ", escribe},
      {"CmdOrCtrl+A", escribe},
      {"Alt+DIGIT1", std::nullopt},
      {"A", std::nullopt},
      {"Meta+A", no_entiende(no_reconocida("Meta"))},
      {"Ctrl++", no_entiende("Found empty token while parsing hotkey: Ctrl++")},
      {"+A", no_entiende("Found empty token while parsing hotkey: +A")},
      {"", no_entiende(no_reconocida(""))},
      {"Ctrl+A+B", no_entiende(formato("Ctrl+A+B"))},
      {"A+Ctrl", no_entiende(formato("A+Ctrl"))},
      {"Ctrl+Shift", no_entiende(formato("Ctrl+Shift"))},
      {"Ctrl+F21", "Unable to register hotkey: Unknown scancode for F21"},
      {"Ctrl+J", "Unable to register hotkey: RegisterEventHotKey failed for KeyJ"},
      {"MediaPlayPause", std::nullopt},
      {"mediaplaypause",
       "HotKey already registered: Combinacion { modificadores: ninguno, tecla: MediaPlayPause, "
       "id: 95 }"},
  };
  Configuracion c;
  c.baseUrl = "https://b";
  c.token = "tok";
  // Each name is "N-" plus the shortcut, so every log line can be matched to its entry.
  for (auto& k : casos) c.lista.push_back({k.atajo, "e", "N-" + k.atajo});
  auto estado = e.aplicar(c);

  EstadoDeAtajos esperado;
  esperado.conToken = true;
  // The expected log has "NO PUESTO" for the typing rule's refusals, "FALLÓ" for other failures,
  // and "puesto" with the entry's name for successes.
  std::vector<std::string> lineas;
  for (auto& k : casos) {
    if (k.motivo) {
      esperado.fallidos.push_back({k.atajo, *k.motivo});
      lineas.push_back((*k.motivo == escribe ? "NO PUESTO " : "FALLÓ ") + k.atajo + " → " +
                       *k.motivo);
    } else {
      esperado.puestos.push_back(k.atajo);
      lineas.push_back("puesto " + k.atajo + " → N-" + k.atajo);
    }
  }
  EXPECT_EQ(estado, esperado);
  EXPECT_EQ(e.lineas(), lineas);
  // Four registrations remain, in canonical form. Alt+DIGIT1 gets past the typing rule, which
  // refuses Alt+Digit1, yet it parses to the same alt+Digit1. A becomes KeyA.
  EXPECT_EQ(
      textos(e.app->atajos_simulados().registradas()),
      (std::vector<std::string>{"shift+control+KeyK", "alt+Digit1", "KeyA", "MediaPlayPause"}));
  // No registration was asked for what the typing rule or the parser refused.
  size_t pedidas = 0;
  // The 4 successes plus Ctrl+F21, Ctrl+J and mediaplaypause, which reached the service and failed
  // there, give 7.
  for (auto& op : e.app->registro()) pedidas += op.starts_with("atajos.registrar(");
  EXPECT_EQ(pedidas, 7u);
  // The state holds the whole list, and estado_de_atajos answers the outcome.
  EXPECT_EQ(atajos_de(*e.app).bloquear()->configuracion, c);
  auto r = e.llamar("estado_de_atajos");
  EXPECT_TRUE(r.exito);
  EXPECT_EQ(r.contenido, json_de_estado(esperado));
}

// The entry is stored and reported as typed, spaces included; only the registration uses the
// canonical form. An empty token gives conToken false.
TEST(Aplicar, BlancosConservadosYCombinacionEnListaPropia) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  auto estado = e.aplicar(Configuracion{{{"Ctrl + Shift + K", "e", "N"}}, "", ""});
  EXPECT_EQ(estado.puestos, std::vector<std::string>{"Ctrl + Shift + K"});
  EXPECT_FALSE(estado.conToken);
  EXPECT_EQ(textos(e.app->atajos_simulados().registradas()),
            std::vector<std::string>{"shift+control+KeyK"});
  EXPECT_EQ(e.lineas(), std::vector<std::string>{"puesto Ctrl + Shift + K → N"});
}

// An empty list unregisters the previous shortcuts. A failed unregister is logged, yet the state,
// the service's list and the saved list all end empty. The file keeps baseUrl, has no token field
// and gets mode 0600.
TEST(Aplicar, UnaListaVaciaQuitaLoAnteriorYGuardaElArchivo) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  // Alt+A is refused by the typing rule, so only Ctrl+K is registered.
  e.aplicar(Configuracion{{{"Ctrl+K", "e", "N"}, {"Alt+A", "e", "M"}}, "", "https://b"});
  EXPECT_EQ(e.app->atajos_simulados().registradas().size(), 1u);
  e.app->atajos_simulados().fallar_desregistro(
      "Failed to unregister hotkey: Combinacion { modificadores: control, tecla: KeyK, id: 131082 "
      "}");
  auto estado = e.aplicar(Configuracion{{}, "", "https://otra"});
  EXPECT_EQ(estado, EstadoDeAtajos{});
  EXPECT_TRUE(e.app->atajos_simulados().registradas().empty());
  EXPECT_EQ(e.lineas().back(),
            "no se pudieron quitar los anteriores: Failed to unregister hotkey: Combinacion { "
            "modificadores: control, "
            "tecla: KeyK, id: 131082 }");
  EXPECT_EQ(e.leer_json(), "{\n  \"lista\": [],\n  \"baseUrl\": \"https://otra\"\n}");
  EXPECT_EQ(modo(e.ruta_json()), 0600u);
  auto s = atajos_de(*e.app).bloquear();
  EXPECT_TRUE(s->puestos.empty());
  EXPECT_TRUE(s->fallidos.empty());
}

// Saving replaces the file as a whole. The hard link still holds the old text, and the new file is
// 0600 though the old one was 0644. No other file is left behind, and the token goes to the
// keychain instead of the JSON.
TEST(Aplicar, ElArchivoSeReemplazaEnteroYNoSeReescribeEncima) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  const std::string viejo = R"({"lista":[],"token":"viejo","baseUrl":"u"})";
  e.escribir_json(viejo);
  chmod(e.ruta_json().c_str(), 0644);
  // A second name for the old file: writing in place would change it too.
  auto enlace = e.ruta_json().parent_path() / "copia-del-viejo";
  std::filesystem::create_hard_link(e.ruta_json(), enlace);

  e.aplicar(Configuracion{{{"Ctrl+K", "e1", "Uno"}}, "tok", "https://b"});
  EXPECT_EQ(e.leer_json(),
            "{\n  \"lista\": [\n    {\n      \"atajo\": \"Ctrl+K\",\n      \"efectoId\": \"e1\",\n "
            "     \"nombre\": "
            "\"Uno\"\n    }\n  ],\n  \"baseUrl\": \"https://b\"\n}");
  EXPECT_EQ(modo(e.ruta_json()), 0600u);
  std::ifstream f(enlace);
  std::string antes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(antes, viejo);
  // Nothing but the file and the link is left in the folder.
  size_t cuantos = 0;
  for (auto& x : std::filesystem::directory_iterator(e.ruta_json().parent_path())) {
    (void)x;
    ++cuantos;
  }
  EXPECT_EQ(cuantos, 2u);
  EXPECT_EQ(e.token_del_llavero(), "tok");
  EXPECT_EQ(e.leer_json()->find("tok\""), std::string::npos);
}

TEST(Aplicar, SinCarpetaDeDatosNoSeGuardaNada) {
  // Without a data folder the shortcuts are still applied and conToken reflects the token. No file
  // is written under casa, and the keychain gets nothing.
  ayuda::EntornoDeAtajos e(false);
  auto estado = e.aplicar(Configuracion{{{"Ctrl+K", "e", "N"}}, "tok", "u"});
  EXPECT_EQ(estado.puestos.size(), 1u);
  EXPECT_TRUE(estado.conToken);
  EXPECT_EQ(e.token_del_llavero(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(e.casa / "Library"));
}

// A keychain write error is logged with the platform's message, the JSON is still saved, and the
// token never appears in the log.
TEST(Aplicar, ElLlaveroQueRehusaQuedaEnElRegistro) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  e.app->llavero_simulado().fallar(
      "fijar", -25293, std::string("The user name or passphrase you entered is not correct."));
  e.aplicar(Configuracion{{}, "tok-secreto", "u"});
  auto lineas = e.lineas();
  ASSERT_EQ(lineas.size(), 1u);
  EXPECT_EQ(lineas[0],
            "el llavero no guardó el token: Platform secure storage failure: The user name or "
            "passphrase you entered "
            "is not correct.");
  EXPECT_EQ(e.leer_json(), "{\n  \"lista\": [],\n  \"baseUrl\": \"u\"\n}");
  EXPECT_EQ(e.log_entero().find("tok-secreto"), std::string::npos);
}

// configurar_atajos accepts an entry as a three-element array or as an object with atajo, efectoId
// and nombre. The second call's empty token keeps the stored tok-1, so conToken stays true, while
// its empty baseUrl replaces the old one.
TEST(Comandos, ConfigurarConTokenVacioConservaElGuardado) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  auto r = e.llamar("configurar_atajos",
                    R"({"lista":[["Ctrl+K","e1","Uno"]],"token":"tok-1","baseUrl":"https://b"})");
  ASSERT_TRUE(r.exito) << r.contenido;
  EXPECT_EQ(r.contenido, R"({"puestos":["Ctrl+K"],"fallidos":[],"conToken":true})");

  r = e.llamar(
      "configurar_atajos",
      R"({"baseUrl":"","lista":[{"atajo":"Alt+A","efectoId":"e","nombre":"N"}],"token":""})");
  ASSERT_TRUE(r.exito) << r.contenido;
  EXPECT_EQ(r.contenido, R"({"puestos":[],"fallidos":[{"atajo":"Alt+A","motivo":")" + escribe +
                             R"("}],"conToken":true})");
  EXPECT_EQ(atajos_de(*e.app).bloquear()->configuracion.token, "tok-1");
  EXPECT_EQ(atajos_de(*e.app).bloquear()->configuracion.baseUrl, "");  // only the token falls back
  EXPECT_EQ(e.token_del_llavero(), "tok-1");
  EXPECT_EQ(e.lineas().front(), "configurando 1 atajos");
  EXPECT_EQ(e.log_entero().find("tok-1"), std::string::npos);

  // estado_de_atajos answers a null payload with the last apply's status.
  r = e.llamar("estado_de_atajos", "null");
  EXPECT_EQ(r.contenido, R"({"puestos":[],"fallidos":[{"atajo":"Alt+A","motivo":")" + escribe +
                             R"("}],"conToken":true})");
}

// An exception thrown while the guard from bloquear is held damages the state. After that, an
// empty token gets no fallback, so conToken is false, while the keychain keeps tok.
TEST(Comandos, ConElEstadoDanadoUnTokenVacioQuedaVacio) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  e.aplicar(Configuracion{{}, "tok", "u"});
  try {
    auto g = atajos_de(*e.app).bloquear();
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  auto r = e.llamar("configurar_atajos", R"({"lista":[],"token":"","baseUrl":"u"})");
  EXPECT_EQ(r.contenido, R"({"puestos":[],"fallidos":[],"conToken":false})");
  EXPECT_EQ(e.token_del_llavero(), "tok");  // an empty token never clears the stored one
}

// Each malformed payload is rejected with the key and the reason, and nothing is logged or saved.
// Unlike top-level keys, a field repeated inside an entry is an error.
TEST(Comandos, ErroresDeArgumentosNoHacenNada) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  struct Caso {
    std::string carga, error;
  };
  std::vector<Caso> casos = {
      {R"({"token":"t","baseUrl":"u"})",
       "invalid args `lista` for command `configurar_atajos`: command configurar_atajos missing "
       "required key lista"},
      {R"({"lista":{},"token":"t","baseUrl":"u"})",
       "invalid args `lista` for command `configurar_atajos`: invalid type: map, expected a "
       "sequence"},
      {R"({"lista":[5],"token":"t","baseUrl":"u"})",
       "invalid args `lista` for command `configurar_atajos`: invalid type: integer `5`, expected "
       "struct AtajoDeEfecto"},
      {R"({"lista":[["a","b","c","d"]],"token":"t","baseUrl":"u"})",
       "invalid args `lista` for command `configurar_atajos`: invalid length 4, expected struct "
       "AtajoDeEfecto with 3 "
       "elements"},
      {R"({"lista":[{"atajo":"a","efectoId":"b","nombre":"c","nombre":"d"}],"token":"t","baseUrl":"u"})",
       "invalid args `lista` for command `configurar_atajos`: duplicate field `nombre`"},
      {R"({"lista":[],"token":null,"baseUrl":"u"})",
       "invalid args `token` for command `configurar_atajos`: invalid type: null, expected a "
       "string"},
      {R"({"lista":[],"token":""})",
       "invalid args `baseUrl` for command `configurar_atajos`: command configurar_atajos missing "
       "required key baseUrl"},
  };
  for (auto& c : casos) {
    auto r = e.llamar("configurar_atajos", c.carga);
    EXPECT_FALSE(r.exito) << c.carga;
    EXPECT_EQ(r.contenido, c.error);
  }
  EXPECT_EQ(e.log_entero(), "");
  EXPECT_FALSE(e.leer_json());
}

// With no file, or a file that is not JSON, start-up only logs that nothing was saved and
// registers nothing. It leaves the unreadable file as it was.
TEST(Arranque, SinConfiguracionGuardadaSoloSeAnota) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  ASSERT_TRUE(aplicar_la_guardada(e));
  EXPECT_EQ(e.lineas(), std::vector<std::string>{"no había configuración guardada"});
  EXPECT_TRUE(e.app->atajos_simulados().registradas().empty());
  EXPECT_EQ(e.llamar("estado_de_atajos").contenido,
            R"({"puestos":[],"fallidos":[],"conToken":false})");

  e.escribir_json("{no es json");
  ASSERT_TRUE(aplicar_la_guardada(e));
  EXPECT_EQ(e.lineas().back(), "no había configuración guardada");
  EXPECT_EQ(e.leer_json(), "{no es json");
}

// An older file still carries a token field. The token moves to the keychain, and the rewritten
// file holds neither the field nor its value. The three entries are applied in order, one log line
// each.
TEST(Arranque, UnArchivoAntiguoPasaElTokenAlLlavero) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  e.escribir_json(
      R"({"lista":[["Ctrl+K","e1","Uno"],["Alt+A","e2","Dos"],["Ctrl+F21","e3","Tres"]],"token":"tok-viejo","baseUrl":"https://b"})");
  ASSERT_TRUE(aplicar_la_guardada(e));
  EXPECT_EQ(e.lineas(), (std::vector<std::string>{
                            "al arrancar, 3 atajos guardados",
                            "puesto Ctrl+K → Uno",
                            "NO PUESTO Alt+A → " + escribe,
                            "FALLÓ Ctrl+F21 → Unable to register hotkey: Unknown scancode for F21",
                        }));
  EXPECT_EQ(e.token_del_llavero(), "tok-viejo");
  auto json = e.leer_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("token"), std::string::npos);
  EXPECT_EQ(json->find("tok-viejo"), std::string::npos);
  EXPECT_EQ(
      e.llamar("estado_de_atajos").contenido,
      R"({"puestos":["Ctrl+K"],"fallidos":[{"atajo":"Alt+A","motivo":")" + escribe +
          R"("},{"atajo":"Ctrl+F21","motivo":"Unable to register hotkey: Unknown scancode for F21"}],"conToken":true})");
}

// When the keychain cannot be read at start, the saved list is applied without a token. The stored
// token is neither cleared nor overwritten, so a later read finds it.
TEST(Arranque, ConElLlaveroIlegibleSeAplicaSinTokenYElLlaveroNoCambia) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  e.escribir_json(R"({"lista":[],"baseUrl":"https://b"})");
  e.app->llavero_simulado().poner_bytes("Quillora", "token-de-atajos", "guardado");
  e.app->llavero_simulado().fallar("leer", -25293, std::nullopt);
  ASSERT_TRUE(aplicar_la_guardada(e));
  EXPECT_EQ(e.lineas(), std::vector<std::string>{"al arrancar, 0 atajos guardados"});
  EXPECT_EQ(e.llamar("estado_de_atajos").contenido,
            R"({"puestos":[],"fallidos":[],"conToken":false})");
  e.app->llavero_simulado().no_fallar("leer");
  EXPECT_EQ(e.token_del_llavero(), "guardado");
  EXPECT_EQ(leer_configuracion_guardada(*e.app)->token,
            "guardado");  // the next start finds it again
}

// An apply from another thread runs on the loop: the callback fires on the pumping thread, which
// here is the test thread after join.
TEST(Aplicar, DesdeOtroHiloSeHaceEnElBucle) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  std::optional<EstadoDeAtajos> estado;
  std::thread::id donde;
  std::thread otro([&] {
    aplicar_configuracion(*e.app, Configuracion{{{"Ctrl+K", "e", "N"}}, "", ""},
                          [&](EstadoDeAtajos r) {
                            donde = std::this_thread::get_id();
                            estado = std::move(r);
                          });
  });
  otro.join();
  ASSERT_TRUE(e.bombear_hasta([&] { return estado.has_value(); }));
  EXPECT_EQ(donde, std::this_thread::get_id()) << "answered on the loop (the pumping thread)";
  EXPECT_EQ(estado->puestos, std::vector<std::string>{"Ctrl+K"});
}

// A desktop that asks its user first holds up no other call, and a second
// apply waits for the first: it starts, and takes the stored token, only
// when the first has ended.
TEST(Aplicar, UnaTrasOtraYLosDemasComandosSiguen) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  auto& servicio = e.app->atajos_simulados();
  // The service holds each registration request until soltar_registros, so an apply stays pending
  // at its first registration.
  servicio.retener_registros(true);
  auto primera =
      e.app->llamar(ayuda::panel(), "configurar_atajos",
                    R"({"lista":[["Ctrl+K","e1","Uno"]],"token":"tok-1","baseUrl":"u"})");
  // No answer yet; the command waits on its held registration while other calls go on.
  EXPECT_FALSE(primera.respuesta());
  EXPECT_EQ(servicio.registros_retenidos(), 1u);
  // Meanwhile the state is the last apply's, and commands are answered.
  EXPECT_EQ(e.llamar("estado_de_atajos").contenido,
            R"({"puestos":[],"fallidos":[],"conToken":false})");
  EXPECT_EQ(e.llamar("version_de_la_app").contenido, "\"0.6.2\"");
  auto segunda = e.app->llamar(ayuda::panel(), "configurar_atajos",
                               R"({"lista":[["Ctrl+J","e2","Dos"]],"token":"","baseUrl":"u"})");
  // One pump: the second apply has not reached the service while the first is pending.
  e.app->bombear();
  EXPECT_EQ(servicio.registros_retenidos(), 1u) << "the second waits for the first";
  EXPECT_TRUE(textos(servicio.registradas()).empty());

  servicio.soltar_registros();
  auto r1 = primera.esperar(std::chrono::seconds(30));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->contenido, R"({"puestos":["Ctrl+K"],"fallidos":[],"conToken":true})");
  EXPECT_EQ(primera.veces_respondida(), 1);
  // Once the first has answered, pumping starts the second, whose one registration is then held.
  ASSERT_TRUE(e.bombear_hasta([&] { return servicio.registros_retenidos() == 1; }));
  EXPECT_FALSE(segunda.respuesta());
  EXPECT_EQ(e.llamar("estado_de_atajos").contenido,
            R"({"puestos":["Ctrl+K"],"fallidos":[],"conToken":true})");

  servicio.soltar_registros();
  auto r2 = segunda.esperar(std::chrono::seconds(30));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->contenido, R"({"puestos":["Ctrl+J"],"fallidos":[],"conToken":true})");
  // The second call's empty token took the first's tok-1, which the second read only after the
  // first had finished. Its Ctrl+J replaced Ctrl+K at the service.
  EXPECT_EQ(atajos_de(*e.app).bloquear()->configuracion.token, "tok-1");
  EXPECT_EQ(textos(servicio.registradas()), std::vector<std::string>{"control+KeyJ"});
  // Both "configurando" lines appear when the calls arrive, and each "puesto" line when its apply
  // ends.
  EXPECT_EQ(e.lineas(), (std::vector<std::string>{"configurando 1 atajos", "configurando 1 atajos",
                                                  "puesto Ctrl+K → Uno", "puesto Ctrl+J → Dos"}));
  // The saves finish before the keychain and the file are read; the file no longer lists Ctrl+K.
  ASSERT_TRUE(e.esperar_aplicaciones());
  EXPECT_EQ(e.token_del_llavero(), "tok-1");
  EXPECT_EQ(e.leer_json()->find("Ctrl+K"), std::string::npos);
}

// Shortcuts the desktop dropped on its own: one line says so, and the
// status stays the last apply's until the next one.
TEST(Aplicar, AtajosQueElEscritorioQuitaQuedanEnElRegistro) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  e.aplicar(Configuracion{{{"Ctrl+K", "e", "N"}}, "tok", "u"});
  // The service drops every shortcut with a reason. One line with PREFIJO_DE_ATAJOS_PERDIDOS is
  // logged, and the reported status stays unchanged.
  ASSERT_TRUE(e.app->atajos_simulados().perder_atajos("the desktop closed the shortcuts' session"));
  EXPECT_EQ(e.lineas().back(),
            std::string(PREFIJO_DE_ATAJOS_PERDIDOS) + "the desktop closed the shortcuts' session");
  EXPECT_EQ(e.llamar("estado_de_atajos").contenido,
            R"({"puestos":["Ctrl+K"],"fallidos":[],"conToken":true})");
  // A new apply registers the same entry again.
  EXPECT_EQ(e.aplicar(Configuracion{{{"Ctrl+K", "e", "N"}}, "", "u"}).puestos,
            std::vector<std::string>{"Ctrl+K"});
}

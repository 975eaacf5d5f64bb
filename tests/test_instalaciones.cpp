// The toolkit's facility commands, called as a page calls them: through the
// channel, over the program's real access rules, on the in-memory toolkit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ajustes.hpp"
#include "ayuda/firmas.hpp"
#include "ayuda/paginas.hpp"
#include "ayuda/red_del_actualizador.hpp"
#include "ayuda/servidor_https.hpp"
#include "kit/actualizador/actualizador.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/canal.hpp"
#include "kit/simulado/extension_simulada.hpp"
#include "kit/simulado/simulado.hpp"

namespace fs = std::filesystem;
using kit::simulado::Respuesta;

namespace kit::simulado {
// Lets gtest print a Respuesta as "ok" or "error" followed by its content. It sits in
// kit::simulado so gtest finds it by argument-dependent lookup.
void PrintTo(const Respuesta& r, std::ostream* os) {
  *os << (r.exito ? "ok " : "error ") << r.contenido;
}
}  // namespace kit::simulado

namespace {

// Reads in binary so the bytes compare exactly with the downloaded package. A file that cannot be
// opened reads as an empty string.
std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Builds expected answers: success carries JSON text, failure carries the exact error message the
// page would see.
Respuesta ok(std::string json) { return {true, std::move(json)}; }
Respuesta mal(std::string texto) { return {false, std::move(texto)}; }

// Each test gets a fresh temporary home folder, the program's real access rules, and a simulated
// application with two windows, "main" and "salida".
class Instalaciones : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer.
    // Known-folder answers are rooted at this folder.
    std::string plantilla = (fs::temp_directory_path() / "quillora-inst-XXXXXX").string();
    casa = mkdtemp(plantilla.data());
    // The same rules object goes to the app and is also walked by the table test.
    reglas = ayuda::reglas_del_programa();
    // The facilities alone: no program behind the channel.
    app = kit::simulado::AplicacionSimulada::crear(casa, reglas);
    // Raw pointer into the application. It stays valid only while app is alive.
    extension = &app->extension_simulada();
    // These values are what the window-state test reads back: the title, 1440×900 and the dark
    // theme.
    kit::AjustesDeVentana main;
    main.etiqueta = "main";
    main.titulo = "Quillora v0.6.2";
    main.tamano = kit::TamanoLogico{1440, 900};
    main.tema = kit::Tema::oscuro;
    ASSERT_TRUE(app->crear_ventana(main));
    // No decorations, position 100,50 and 540×960. The tests read these back through the "salida"
    // label.
    kit::AjustesDeVentana salida;
    salida.etiqueta = "salida";
    salida.decoraciones = false;
    salida.posicion = kit::PosicionFisica{100, 50};
    salida.tamano = kit::TamanoLogico{540, 960};
    ASSERT_TRUE(app->crear_ventana(salida));
  }
  void TearDown() override { fs::remove_all(casa); }

  // One page call; `desenlace` gets where the channel sent it.
  Respuesta llamar(const std::string& comando, std::string args = "{}",
                   std::string ventana = "main", kit::canal::Desenlace* desenlace = nullptr) {
    // Calls as a page from the main origin plus "/panel", passing the window label twice.
    auto ll = app->llamar({std::string(ajustes::origen_principal) + "/panel", ventana, ventana},
                          comando, std::move(args));
    // The outcome is read before waiting, so the channel must already have chosen the route when
    // the call is made.
    if (desenlace) *desenlace = ll.desenlace().value();
    auto r = ll.esperar();
    // Each command must be answered exactly once. A missing answer becomes a failure reading "(sin
    // respuesta)", so comparisons fail visibly.
    EXPECT_TRUE(r) << comando << " was not answered";
    EXPECT_EQ(ll.veces_respondida(), 1) << comando;
    return r.value_or(Respuesta{false, "(sin respuesta)"});
  }

  fs::path casa;
  std::shared_ptr<kit::simulado::AplicacionSimulada> app;
  std::shared_ptr<const kit::ReglasDeAcceso> reglas;
  // Not owned here. It points into app.
  kit::simulado::ExtensionSimulada* extension = nullptr;
};

}  // namespace

// Arguments are always "{}", so many calls fail on their arguments. The test checks only that each
// one is routed to a facility and none reports "not found".
TEST_F(Instalaciones, CadaOrdenDeLaTablaLlegaASuInstalacion) {
  size_t n = 0;
  for (const auto& [nombre, entradas] : reglas->permitidos) {
    if (!nombre.starts_with(kit::PREFIJO_DE_INSTALACION)) continue;
    ++n;
    // Value-initialised, so a route that is never reported shows up as a mismatch.
    kit::canal::Desenlace d{};
    auto r = llamar(nombre, "{}", "main", &d);
    EXPECT_EQ(d, kit::canal::Desenlace::a_instalacion) << nombre << ": " << r.contenido;
    EXPECT_EQ(r.contenido.find("not found"), std::string::npos) << nombre << ": " << r.contenido;
  }
  // Pins how many facility commands the table allows.
  EXPECT_EQ(n, 98u);
  // The one restart above was answered and carried out.
  EXPECT_EQ(app->reinicios(), 1);
}

// Strings come back JSON-quoted. Each registration gets a new id, and removing the same id a
// second time fails.
TEST_F(Instalaciones, Aplicacion) {
  EXPECT_EQ(llamar("plataforma:aplicacion|nombre"), ok("\"Quillora\""));
  EXPECT_EQ(llamar("plataforma:aplicacion|version"), ok("\"0.6.2\""));
  EXPECT_EQ(llamar("plataforma:aplicacion|identificador"), ok("\"com.brenwick.quillora\""));
  EXPECT_EQ(llamar("plataforma:aplicacion|version_de_la_plataforma"), ok("\"kit simulado\""));
  EXPECT_EQ(llamar("plataforma:aplicacion|tipo_de_paquete"), ok("\"ejecutable\""));
  EXPECT_EQ(llamar("plataforma:aplicacion|admite_varias_ventanas"), ok("true"));
  auto uno = llamar("plataforma:aplicacion|registrar_oyente", R"({"evento":"reanudada"})");
  auto dos = llamar("plataforma:aplicacion|registrar_oyente", R"({"evento":"reanudada"})");
  ASSERT_TRUE(uno.exito && dos.exito);
  EXPECT_NE(uno.contenido, dos.contenido);
  EXPECT_EQ(llamar("plataforma:aplicacion|quitar_oyente", "{\"id\":" + uno.contenido + "}"),
            ok("null"));
  EXPECT_EQ(llamar("plataforma:aplicacion|quitar_oyente", "{\"id\":" + uno.contenido + "}"),
            mal("listener " + uno.contenido + " is not registered"));
  EXPECT_EQ(llamar("plataforma:aplicacion|registrar_oyente", R"({"evento":"con espacio"})"),
            mal("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
}

// emitir reaches every window and is recorded by app->eventos(). emitir_a goes to one target and
// is recorded only by the extension.
TEST_F(Instalaciones, EventosATodosYAUnaVentana) {
  EXPECT_EQ(llamar("plataforma:evento|emitir", R"({"evento":"panel:listo","carga":{"a":1}})"),
            ok("null"));
  EXPECT_EQ(llamar("plataforma:evento|emitir_a",
                   R"({"destino":"salida","evento":"panel:hola","carga":[1,"x"]})"),
            ok("null"));
  EXPECT_EQ(app->eventos(),
            (std::vector<std::pair<std::string, std::string>>{{"panel:listo", R"({"a":1})"}}));
  ASSERT_EQ(extension->eventos_a().size(), 1u);
  EXPECT_EQ(
      extension->eventos_a()[0],
      std::make_tuple(std::string("salida"), std::string("panel:hola"), std::string(R"([1,"x"])")));
  // A missing required key fails with a message naming the key and the command.
  auto sin_destino = llamar("plataforma:evento|emitir_a", R"({"evento":"x","carga":1})");
  EXPECT_EQ(sin_destino,
            mal("invalid args `destino` for command `plataforma:evento|emitir_a`: command "
                "plataforma:evento|emitir_a missing required key destino"));
  EXPECT_EQ(llamar("plataforma:evento|escuchar", R"({"evento":"atajo:fallo"})"), ok("null"));
}

// Trace: in "/a//b/./c/../d/" the double slash and "." go away and "c/.." cancels out, leaving
// "/a/b/d/" with its trailing slash. ".." above the root is dropped, but it is kept on relative
// paths. In resolver, the last absolute entry ("/a") restarts the result.
TEST_F(Instalaciones, Rutas) {
  struct Caso {
    std::string orden, args, esperado;
  } casos[] = {
      {"normalizar", R"({"ruta":"/a//b/./c/../d/"})", "\"/a/b/d/\""},
      {"normalizar", R"({"ruta":"../../a/.."})", "\"../..\""},
      {"normalizar", R"({"ruta":"/../.."})", "\"/\""},
      {"normalizar", R"({"ruta":""})", "\".\""},
      {"unir", R"({"rutas":["/a","b/","../c",""]})", "\"/a/c\""},
      {"unir", R"({"rutas":[]})", "\".\""},
      {"resolver", R"({"rutas":["/x","y","/a","b/c/.."]})", "\"/a/b\""},
      {"carpeta", R"({"ruta":"/a/b/c.txt"})", "\"/a/b\""},
      {"carpeta", R"({"ruta":"c.txt"})", "\".\""},
      {"carpeta", R"({"ruta":"/a"})", "\"/\""},
      {"carpeta", R"({"ruta":"/a/b//"})", "\"/a\""},
      {"extension", R"({"ruta":"/a/informe.pdf"})", "\".pdf\""},
      {"extension", R"({"ruta":"/a/.bashrc"})", "\"\""},
      {"extension", R"({"ruta":"a.tar.gz"})", "\".gz\""},
      {"extension", R"({"ruta":"a."})", "\".\""},
      {"extension", R"({"ruta":"/a.b/c"})", "\"\""},
      {"nombre_base", R"({"ruta":"/a/informe.pdf"})", "\"informe.pdf\""},
      {"nombre_base", R"({"ruta":"/a/informe.pdf","extension":".pdf"})", "\"informe\""},
      {"nombre_base", R"({"ruta":"/a/b/"})", "\"b\""},
      {"es_absoluta", R"({"ruta":"/a"})", "true"},
      {"es_absoluta", R"({"ruta":"a/b"})", "false"},
  };
  // Each case must succeed with exactly the expected JSON text.
  for (const auto& c : casos)
    EXPECT_EQ(llamar("plataforma:ruta|" + c.orden, c.args), ok(c.esperado))
        << c.orden << " " << c.args;
  // A relative start resolves against the working folder.
  EXPECT_EQ(llamar("plataforma:ruta|resolver", R"({"rutas":["a","./b"]})"),
            ok(kit::json::cadena((fs::current_path() / "a/b").string())));
  // A wrong element type fails, and the message names the key, the command and the value found.
  EXPECT_EQ(llamar("plataforma:ruta|unir", R"({"rutas":["a",1]})"),
            mal("invalid args `rutas` for command `plataforma:ruta|unir`: invalid type: integer "
                "`1`, expected a string"));
}

// The known folders are derived from the temporary home: "personal" is casa itself, and data and
// logs sit under Library paths that include the app identifier.
TEST_F(Instalaciones, CarpetasConocidas) {
  auto carpeta = [&](std::string n) {
    return llamar("plataforma:ruta|carpeta_conocida", "{\"carpeta\":\"" + n + "\"}");
  };
  auto cadena = [](const fs::path& p) { return ok(kit::json::cadena(p.string())); };
  EXPECT_EQ(carpeta("datos"), cadena(casa / "Library/Application Support/com.brenwick.quillora"));
  EXPECT_EQ(carpeta("registros"), cadena(casa / "Library/Logs/com.brenwick.quillora"));
  EXPECT_EQ(carpeta("personal"), cadena(casa));
  EXPECT_EQ(carpeta("descargas"), cadena(casa / "Downloads"));

  // Saved so the variable can be restored afterwards and does not leak into later tests.
  const char* antes = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> guardado = antes ? std::optional<std::string>(antes) : std::nullopt;
  fs::create_directories(casa / "cfg");
  setenv("XDG_CONFIG_HOME", (casa / "cfg").c_str(), 1);
  {
    // The block closes the file before any folder is requested.
    std::ofstream f(casa / "cfg/user-dirs.dirs");
    f << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
         "XDG_MUSIC_DIR=\"/srv/musica\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n";
  }
  // "configuracion" comes from XDG_CONFIG_HOME plus the identifier. Documents and music come from
  // user-dirs.dirs, with $HOME expanded to casa and absolute paths kept as written.
  EXPECT_EQ(carpeta("configuracion"), cadena(casa / "cfg/com.brenwick.quillora"));
  EXPECT_EQ(carpeta("documentos"), cadena(casa / "Documentos"));
  EXPECT_EQ(carpeta("musica"), cadena("/srv/musica"));
  // An entry that is only the home folder counts as unknown, as does a name with no entry at all,
  // such as "videos".
  EXPECT_EQ(carpeta("escritorio"), mal("the folder `escritorio` is not known on this system"));
  EXPECT_EQ(carpeta("videos"), mal("the folder `videos` is not known on this system"));
  if (guardado)
    setenv("XDG_CONFIG_HOME", guardado->c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");

  // Folder names are case-sensitive. The error lists the accepted variants.
  auto r = carpeta("Documentos");
  EXPECT_FALSE(r.exito);
  EXPECT_NE(r.contenido.find("unknown variant `Documentos`, expected one of `datos`"),
            std::string::npos)
      << r.contenido;
  // Folders the toolkit cannot tell are the toolkit's failures.
  app->fallar("carpeta_de_datos", "the home folder is not known");
  // fallar makes the toolkit's own lookup fail, and its text reaches the page unchanged.
  EXPECT_EQ(carpeta("datos"), mal("the home folder is not known"));
}

TEST_F(Instalaciones, EstadoDeLasVentanas) {
  // Used to change the window state directly, not through a page command.
  auto main = app->ventana_simulada("main");
  EXPECT_EQ(llamar("plataforma:ventana|ventanas"), ok(R"(["main","salida"])"));
  EXPECT_EQ(llamar("plataforma:ventana|titulo"), ok("\"Quillora v0.6.2\""));
  EXPECT_EQ(llamar("plataforma:ventana|tema"), ok("\"oscuro\""));
  // Read-only calls with no label target the calling window, here "main".
  EXPECT_EQ(llamar("plataforma:ventana|tamano_interior"), ok(R"({"ancho":1440,"alto":900})"));
  EXPECT_EQ(llamar("plataforma:ventana|factor_de_escala"), ok("1.0"));
  EXPECT_EQ(llamar("plataforma:ventana|decorada", R"({"etiqueta":"salida"})"), ok("false"));
  EXPECT_EQ(llamar("plataforma:ventana|posicion_exterior", R"({"etiqueta":"salida"})"),
            ok(R"({"x":100,"y":50})"));
  EXPECT_EQ(llamar("plataforma:ventana|tamano_exterior", R"({"etiqueta":"salida"})"),
            ok(R"({"ancho":540,"alto":960})"));
  EXPECT_EQ(llamar("plataforma:ventana|visible"), ok("true"));
  main->minimizar();
  EXPECT_EQ(llamar("plataforma:ventana|minimizada"), ok("true"));
  EXPECT_EQ(llamar("plataforma:ventana|maximizada"), ok("false"));
  // The toggle is permitted by the rules and flips maximizada from false to true, only for "main".
  EXPECT_EQ(llamar("plataforma:ventana|alternar_maximizado"), ok("null"));
  EXPECT_EQ(llamar("plataforma:ventana|maximizada"), ok("true"));
  EXPECT_EQ(llamar("plataforma:ventana|maximizada", R"({"etiqueta":"salida"})"), ok("false"));
  EXPECT_EQ(llamar("plataforma:ventana|iniciar_arrastre"), ok("null"));
  // cambios records actions as "label.method()" text, so the drag and the toggle can be found in
  // it.
  auto cambios = app->cambios();
  EXPECT_NE(std::find(cambios.begin(), cambios.end(), "main.iniciar_arrastre()"), cambios.end());
  EXPECT_NE(std::find(cambios.begin(), cambios.end(), "main.alternar_maximizado()"), cambios.end());
  // Called from "salida", the window is the caller's own.
  EXPECT_EQ(llamar("plataforma:ventana|decorada", "{}", "salida"), ok("false"));
  // An unknown label fails with "window not found".
  EXPECT_EQ(llamar("plataforma:ventana|titulo", R"({"etiqueta":"tabla-mvps"})"),
            mal("window not found"));
  EXPECT_EQ(llamar("plataforma:ventana|nombre_de_actividad"),
            mal("the activity name is not supported on this system"));
  // What would change the window never reaches it.
  EXPECT_EQ(llamar("plataforma:ventana|fijar_tamano", R"({"ancho":10,"alto":10})"),
            mal("Command plataforma:ventana|fijar_tamano not allowed by ACL"));
  EXPECT_EQ(llamar("plataforma:proceso|salir"),
            mal("Command plataforma:proceso|salir not allowed by ACL"));
  // Confirms that the rejected exit never reached the application.
  EXPECT_FALSE(app->estado_de_salida());
}

TEST_F(Instalaciones, MonitoresYCursor) {
  // The second argument selects the primary monitor. Index 1 makes "Derecha" primary.
  app->fijar_monitores(
      {{"Izquierda", {0, 0}, {1920, 1080}, 1.0}, {"Derecha", {1920, -200}, {2560, 1440}, 2.0}}, 1);
  EXPECT_EQ(
      llamar("plataforma:ventana|monitores"),
      ok(R"([{"nombre":"Izquierda","posicion":{"x":0,"y":0},"tamano":{"ancho":1920,"alto":1080},"escala":1.0},)"
         R"({"nombre":"Derecha","posicion":{"x":1920,"y":-200},"tamano":{"ancho":2560,"alto":1440},"escala":2.0}])"));
  auto derecha =
      R"({"nombre":"Derecha","posicion":{"x":1920,"y":-200},"tamano":{"ancho":2560,"alto":1440},"escala":2.0})";
  EXPECT_EQ(llamar("plataforma:ventana|monitor_principal"), ok(derecha));
  // "Derecha" spans x 1920 to 4480 and y -200 to 1240. Its own top-left corner belongs to it,
  // 1919.5,0 falls in "Izquierda", and 100,-1 lies in neither, so the answer is null.
  EXPECT_EQ(llamar("plataforma:ventana|monitor_en_punto", R"({"x":1920,"y":-200})"), ok(derecha));
  EXPECT_EQ(llamar("plataforma:ventana|monitor_en_punto", R"({"x":1919.5,"y":0})")
                .contenido.substr(0, 22),
            R"({"nombre":"Izquierda",)");
  EXPECT_EQ(llamar("plataforma:ventana|monitor_en_punto", R"({"x":100,"y":-1})"), ok("null"));
  // A non-numeric coordinate fails the call.
  EXPECT_FALSE(llamar("plataforma:ventana|monitor_en_punto", R"({"x":"1"})").exito);
  // The cursor is set on the extension, and the command reads it back unchanged.
  extension->fijar_cursor({2000, -10});
  EXPECT_EQ(llamar("plataforma:ventana|posicion_del_cursor"), ok(R"({"x":2000,"y":-10})"));
  // The display failure text reaches the page as-is.
  app->fallar("monitores", "no display");
  EXPECT_EQ(llamar("plataforma:ventana|monitores"), mal("no display"));
}

TEST_F(Instalaciones, VistasYRecursos) {
  EXPECT_EQ(
      llamar("plataforma:vista|vistas"),
      ok(R"([{"etiqueta":"main","ventana":"main"},{"etiqueta":"salida","ventana":"salida"}])"));
  // The view position defaults to 0,0. A label selects another view, and an unknown label fails
  // with "webview not found".
  EXPECT_EQ(llamar("plataforma:vista|posicion"), ok(R"({"x":0,"y":0})"));
  EXPECT_EQ(llamar("plataforma:vista|tamano", R"({"etiqueta":"salida"})"),
            ok(R"({"ancho":540,"alto":960})"));
  EXPECT_EQ(llamar("plataforma:vista|tamano", R"({"etiqueta":"nadie"})"), mal("webview not found"));
  // The toggle is checked through the extension's record for "main".
  EXPECT_EQ(llamar("plataforma:vista|alternar_herramientas"), ok("null"));
  EXPECT_TRUE(extension->herramientas_abiertas("main"));
  // An id that was never issued fails, and a negative id fails while reading the arguments.
  EXPECT_EQ(llamar("plataforma:recurso|liberar", R"({"recurso":9})"),
            mal("resource id 9 is invalid"));
  EXPECT_FALSE(llamar("plataforma:recurso|liberar", R"({"recurso":-1})").exito);
}

// Unsupported facilities answer with a fixed message, not "not found".
TEST_F(Instalaciones, LoQueEsteSistemaNoTiene) {
  EXPECT_EQ(llamar("plataforma:menu|nuevo"), mal("menus are not supported on this system"));
  EXPECT_EQ(llamar("plataforma:bandeja|fijar_titulo", R"({"titulo":"x"})"),
            mal("tray icons are not supported on this system"));
  EXPECT_EQ(llamar("plataforma:imagen|desde_bytes"),
            mal("images are not supported on this system"));
}

TEST_F(Instalaciones, ActualizarDesdeUnServidorRealYReiniciar) {
  // Makes the updater trust the test server's authority for the rest of this test.
  ayuda::confiar_en_autoridad_del_actualizador(ayuda::certificados_de_prueba().ca_pem);
  auto clave = ayuda::nueva_clave();
  ayuda::ServidorHttps srv;
  // The package is the bytes of /bin/true. The install check compares the target file with exactly
  // these bytes.
  const std::string paquete = leer("/bin/true");
  // formatear fills each {} in order, first the download URL and then the signature, both
  // JSON-quoted.
  srv.ruta(
      "/api/escritorio/actualizacion/darwin/x86_64/0.6.2",
      ayuda::Ruta{200,
                  {},
                  kit::formatear(R"({"version":"0.7.0","notes":"Nuevo","url":{},"signature":{}})",
                                 kit::json::cadena(srv.base() + "/quillora"),
                                 kit::json::cadena(ayuda::firmar(clave, paquete, true)))});
  srv.ruta("/quillora", ayuda::Ruta{200, {}, paquete});
  // This is the file the install overwrites. It starts out as "viejo".
  const fs::path programa = casa / "instalado" / "quillora";
  fs::create_directories(programa.parent_path());
  { std::ofstream(programa) << "viejo"; }

  // Before the plug-in is set up the updater says so.
  EXPECT_EQ(llamar("plataforma:actualizador|comprobar"), mal("the updater plug-in is not set up"));
  kit::AjustesDelActualizador a;
  // The template is expanded to the path registered above, which is how the manifest is found.
  a.puntos_de_consulta = {srv.base() +
                          "/api/escritorio/actualizacion/{{target}}/{{arch}}/{{current_version}}"};
  a.clave_publica = clave.publica_base64;
  // Both the settings and the install target must be registered before comprobar can run.
  app->gestionar(std::make_shared<kit::AjustesDelActualizador>(a));
  app->gestionar(std::make_shared<kit::actualizador::DestinoDeInstalacion>(
      kit::actualizador::DestinoDeInstalacion{programa}));

  auto r = llamar("plataforma:actualizador|comprobar");
  ASSERT_TRUE(r.exito) << r.contenido;
  auto v = kit::json::analizar(r.contenido);
  ASSERT_TRUE(v);
  // The resource id names the pending update in the later calls.
  auto id = std::get<kit::json::Numero>(v->buscar("recurso")->v).sin_signo;
  EXPECT_EQ(std::get<std::string>(v->buscar("version")->v), "0.7.0");
  EXPECT_EQ(std::get<std::string>(v->buscar("versionActual")->v), "0.6.2");
  EXPECT_EQ(std::get<std::string>(v->buscar("notas")->v), "Nuevo");
  // The closing brace is appended after formatting, outside the formatear pattern.
  std::string recurso = kit::formatear("{\"recurso\":{}", id) + "}";

  // Installing before downloading installs nothing.
  EXPECT_EQ(llamar("plataforma:actualizador|instalar", recurso),
            mal("the update has not been downloaded"));
  // Installing before downloading writes nothing.
  EXPECT_EQ(leer(programa), "viejo");
  // Progress events go out under the event name given here.
  EXPECT_EQ(llamar("plataforma:actualizador|descargar",
                   kit::formatear("{\"recurso\":{},\"evento\":\"act:progreso\"}", id)),
            ok("null"));
  // Downloading alone leaves the installed file untouched.
  EXPECT_EQ(leer(programa), "viejo");
  // The events run from "inicio" with the total size, through a last "progreso" where received
  // equals the total, to "fin".
  auto eventos = app->eventos();
  ASSERT_GE(eventos.size(), 3u);
  EXPECT_EQ(eventos.front(),
            std::make_pair(std::string("act:progreso"),
                           kit::formatear(R"({"tipo":"inicio","total":{}})", paquete.size())));
  EXPECT_EQ(eventos[eventos.size() - 2].second,
            kit::formatear(R"({"tipo":"progreso","recibidos":{},"total":{}})", paquete.size(),
                           paquete.size()));
  EXPECT_EQ(eventos.back().second,
            kit::formatear(R"({"tipo":"fin","recibidos":{}})", paquete.size()));
  // Only now are the package bytes written into place.
  EXPECT_EQ(llamar("plataforma:actualizador|instalar", recurso), ok("null"));
  EXPECT_EQ(leer(programa), paquete);

  // The pages restart the program after an update.
  EXPECT_EQ(llamar("plataforma:proceso|reiniciar"), ok("null"));
  // The restart is counted once. After fallar, the same call fails with the toolkit's text.
  EXPECT_EQ(app->reinicios(), 1);
  app->fallar("reiniciar", "cannot restart");
  EXPECT_EQ(llamar("plataforma:proceso|reiniciar"), mal("cannot restart"));

  // Released, the handle is gone.
  EXPECT_EQ(llamar("plataforma:recurso|liberar", recurso), ok("null"));
  // Once released, the id is unknown to every updater command.
  EXPECT_EQ(llamar("plataforma:actualizador|descargar_e_instalar", recurso),
            mal(kit::formatear("resource id {} is invalid", id)));

  // A plain-http endpoint: the exact text reaches the page.
  a.puntos_de_consulta = {"http://127.0.0.1:" + std::to_string(srv.puerto()) + "/api/{{target}}"};
  // Registering new settings replaces the old ones. A plain-http endpoint is rejected with this
  // exact text.
  app->gestionar(std::make_shared<kit::AjustesDelActualizador>(a));
  EXPECT_EQ(llamar("plataforma:actualizador|comprobar"),
            mal("The configured updater endpoint must use a secure protocol like `https`."));
  // Clears the updater network setup made at the start of the test.
  ayuda::olvidar_red_del_actualizador();
}

// The signature covers the original package, but the served bytes differ by one bit. Downloading
// and installing must fail, and the installed file must keep its old content.
TEST_F(Instalaciones, UnaDescargaAlteradaNoSeInstalaPorElCanal) {
  ayuda::confiar_en_autoridad_del_actualizador(ayuda::certificados_de_prueba().ca_pem);
  auto clave = ayuda::nueva_clave();
  ayuda::ServidorHttps srv;
  std::string paquete = leer("/bin/true");
  std::string firma = ayuda::firmar(clave, paquete, false);
  // XOR with 1 flips the lowest bit of byte 200, which requires the package to be longer than 200
  // bytes.
  paquete[200] ^= 1;
  srv.ruta("/u", ayuda::Ruta{200,
                             {},
                             kit::formatear(R"({"version":"0.6.3","url":{},"signature":{}})",
                                            kit::json::cadena(srv.base() + "/p"),
                                            kit::json::cadena(firma))});
  // The altered bytes are what the server serves, while the manifest carries the signature of the
  // original.
  srv.ruta("/p", ayuda::Ruta{200, {}, paquete});
  const fs::path programa = casa / "quillora";
  std::ofstream(programa) << "viejo";
  kit::AjustesDelActualizador a;
  a.puntos_de_consulta = {srv.base() + "/u"};
  a.clave_publica = clave.publica_base64;
  app->gestionar(std::make_shared<kit::AjustesDelActualizador>(a));
  app->gestionar(std::make_shared<kit::actualizador::DestinoDeInstalacion>(
      kit::actualizador::DestinoDeInstalacion{programa}));
  auto r = llamar("plataforma:actualizador|comprobar");
  ASSERT_TRUE(r.exito) << r.contenido;
  auto v = kit::json::analizar(r.contenido);
  auto id = std::get<kit::json::Numero>(v->buscar("recurso")->v).sin_signo;
  auto d = llamar("plataforma:actualizador|descargar_e_instalar",
                  kit::formatear("{\"recurso\":{}", id) + "}");
  EXPECT_FALSE(d.exito);
  // The failure text must mention the signature check, and the installed file still reads "viejo".
  EXPECT_NE(d.contenido.find("signature does not verify"), std::string::npos) << d.contenido;
  EXPECT_EQ(leer(programa), "viejo");
  ayuda::olvidar_red_del_actualizador();
}

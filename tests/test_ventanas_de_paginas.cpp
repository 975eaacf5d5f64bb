// The MVP-table and live windows on the in-memory toolkit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ayuda/paginas.hpp"
#include "kit/base/json.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/main/comandos.hpp"
#include "src/tabla_mvps/tabla_mvps.hpp"
#include "src/ver_live/ver_live.hpp"

using namespace quillora;
using kit::TamanoLogico;
using kit::simulado::AplicacionSimulada;
using kit::simulado::LlamadaSimulada;
using kit::simulado::Respuesta;
using ::testing::ElementsAre;

namespace {

// Accepted as a valid token; its mix of letters, digits, hyphen and underscore shows those
// characters are allowed, while "corto" below is rejected.
const std::string TOKEN = "Ab-_0123456789abcdefXYZ";  // 23 characters
// A second valid token, different from TOKEN, used to prove that a reopened window navigates to
// the new address.
const std::string OTRO = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
// The success answer for both open commands: a successful response whose content is JSON null.
const Respuesta NULO{true, "null"};

class VentanasDePaginas : public ::testing::Test {
 protected:
  void con_main(
      std::string url = "https://ana:pw@panel.brenwick.com:8443/panel/inicio?pestana=2#arriba") {
    kit::AjustesDeVentana a;
    a.etiqueta = "main";
    a.url = std::move(url);
    // The live and table commands derive their addresses from this window, so most tests create it
    // first.
    ASSERT_TRUE(app->crear_ventana(a));
  }

  // Started on a worker by the dispatcher; the answer is awaited without
  // pumping the loop (nothing here needs it).
  LlamadaSimulada lanzar(std::string nombre, std::string carga) {
    return app->llamar(ayuda::panel(), std::move(nombre), std::move(carga));
  }
  static Respuesta esperar(LlamadaSimulada& ll) {
    // Polls for at most 200000 × 50 µs, about ten seconds, before giving up.
    for (int i = 0; i < 200000 && !ll.respuesta(); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    // A call must be answered exactly once, on both success and refusal.
    EXPECT_EQ(ll.veces_respondida(), 1);
    // A missing answer becomes a failed placeholder, so the comparison reports a mismatch instead
    // of dereferencing an empty optional.
    return ll.respuesta().value_or(Respuesta{false, "<sin respuesta>"});
  }
  Respuesta live(std::string token, std::string modo) {
    auto ll = lanzar("abrir_ver_live", "{\"token\":" + kit::json::cadena(token) +
                                           ",\"live\":" + kit::json::cadena(modo) + "}");
    return esperar(ll);
  }
  Respuesta tabla(std::string token) {
    auto ll = lanzar("abrir_tabla_mvps", "{\"token\":" + kit::json::cadena(token) + "}");
    return esperar(ll);
  }

  // gtest builds a new fixture for each test, so every test starts with its own app and no
  // windows.
  std::shared_ptr<AplicacionSimulada> app = ayuda::con_el_programa(std::nullopt);
};

}  // namespace

TEST_F(VentanasDePaginas, VerLiveEnElMismoOrigenQueMain) {
  con_main();
  EXPECT_EQ(live(TOKEN, "grupal"), NULO);
  auto v = app->ventana_simulada("ver-live");
  ASSERT_NE(v, nullptr);
  auto a = v->ajustes();
  // The scheme, credentials, host and port are kept from main, while its path, query and fragment
  // are replaced by /en-vivo/<token>?live=<mode>.
  EXPECT_EQ(a.url, "https://ana:pw@panel.brenwick.com:8443/en-vivo/" + TOKEN + "?live=grupal");
  EXPECT_EQ(a.titulo, "Quillora · Mi live");
  EXPECT_EQ(std::get<TamanoLogico>(a.tamano), (TamanoLogico{540, 960}));
  EXPECT_EQ(a.tamano_minimo, (TamanoLogico{320, 360}));
  EXPECT_TRUE(a.redimensionable);
  EXPECT_TRUE(a.siempre_encima);
  EXPECT_TRUE(a.centrada);
  EXPECT_TRUE(a.decoraciones);
  EXPECT_TRUE(a.enfocada);
  EXPECT_FALSE(a.siempre_al_fondo);
  EXPECT_EQ(a.agente_de_usuario, std::nullopt);

  // No smaller than the minimum.
  ASSERT_TRUE(v->fijar_tamano(TamanoLogico{100, 100}));
  // The call reports success even though the size is clamped to the 320×360 minimum.
  EXPECT_EQ(v->tamano_logico(), (TamanoLogico{320, 360}));
}

TEST_F(VentanasDePaginas, TablaDeMvpsSinLaConsultaDeMain) {
  con_main("http://127.0.0.1:5173/panel?x=1#y");
  EXPECT_EQ(tabla(TOKEN), NULO);
  auto a = app->ventana_simulada("tabla-mvps")->ajustes();
  // The table drops main's query and fragment and adds no query of its own.
  EXPECT_EQ(a.url, "http://127.0.0.1:5173/mvps/" + TOKEN);
  EXPECT_EQ(a.titulo, "Quillora · Tabla de MVPs");
  EXPECT_EQ(std::get<TamanoLogico>(a.tamano), (TamanoLogico{560, 820}));
  EXPECT_EQ(a.tamano_minimo, (TamanoLogico{320, 360}));
  EXPECT_TRUE(a.redimensionable);
  EXPECT_TRUE(a.siempre_encima);
  EXPECT_TRUE(a.centrada);
  EXPECT_TRUE(a.decoraciones);
  EXPECT_TRUE(a.enfocada);
}

TEST_F(VentanasDePaginas, OrdenDeLasComprobacionesDeVerLive) {
  // No "main": that comes before a bad token and a bad mode.
  EXPECT_EQ(live("corto", "nada"), (Respuesta{false, "No se encontró la ventana de Quillora."}));
  con_main();
  // Makes the simulated main.url_actual call fail; its error text is appended to the answer.
  app->fallar("main.url_actual", "sin dirección");
  EXPECT_EQ(live("corto", "nada"),
            (Respuesta{false, "No se pudo leer la dirección de Quillora: sin dirección"}));
  app->no_fallar("main.url_actual");
  // Once the address is readable, the token is checked before the mode, so a bad token hides the
  // bad mode.
  EXPECT_EQ(live("corto", "nada"),
            (Respuesta{false, "El link de la pantalla del live no es válido."}));
  // Mode matching is exact: a different case or a trailing space is refused.
  EXPECT_EQ(live(TOKEN, "Grupal"), (Respuesta{false, "Ese live no existe."}));
  EXPECT_EQ(live(TOKEN, "individual "), (Respuesta{false, "Ese live no existe."}));
  // None of the refusals left a live window behind.
  EXPECT_EQ(app->ventana("ver-live"), nullptr);
  EXPECT_EQ(live(TOKEN, "individual"), NULO);
  EXPECT_EQ(app->ventana_simulada("ver-live")->url(),
            "https://ana:pw@panel.brenwick.com:8443/en-vivo/" + TOKEN + "?live=individual");
}

TEST_F(VentanasDePaginas, OrdenDeLasComprobacionesDeLaTabla) {
  // The token comes first here, even before "main" is looked for.
  EXPECT_EQ(tabla("corto"), (Respuesta{false, "El link de la tabla de MVPs no es válido."}));
  // A valid token gets past the first check and then fails on the missing main window.
  EXPECT_EQ(tabla(TOKEN), (Respuesta{false, "No se encontró la ventana de Quillora."}));
  con_main();
  app->fallar("main.url_actual", "sin dirección");
  EXPECT_EQ(tabla(TOKEN),
            (Respuesta{false, "No se pudo leer la dirección de Quillora: sin dirección"}));
  app->no_fallar("main.url_actual");
  EXPECT_EQ(app->ventana("tabla-mvps"), nullptr);
}

TEST_F(VentanasDePaginas, UnaDireccionDeMainQueNoSeEntiende) {
  con_main("https://panel.brenwick.com/");
  // Navigating main to a non-URL makes its address unparseable; only the fixed prefix is checked,
  // because the rest comes from the parser.
  ASSERT_TRUE(app->ventana_simulada("main")->navegar("no es una direccion"));
  auto r = tabla(TOKEN);
  EXPECT_FALSE(r.exito);
  EXPECT_THAT(r.contenido, ::testing::StartsWith("No se pudo leer la dirección de Quillora: "));
}

TEST_F(VentanasDePaginas, LosArgumentosSeLeenAntesDeLasComprobaciones) {
  // No main window exists in this test, yet every error concerns the arguments, so decoding runs
  // first and names the offending key and the command.
  auto sin_live = lanzar("abrir_ver_live", "{\"token\":\"x\"}");
  EXPECT_EQ(esperar(sin_live),
            (Respuesta{false,
                       "invalid args `live` for command `abrir_ver_live`: command "
                       "abrir_ver_live missing required key live"}));
  auto token_numero = lanzar("abrir_ver_live", "{\"token\":7,\"live\":\"grupal\"}");
  EXPECT_EQ(esperar(token_numero),
            (Respuesta{false,
                       "invalid args `token` for command `abrir_ver_live`: invalid "
                       "type: integer `7`, expected a string"}));
  auto sin_token = lanzar("abrir_tabla_mvps", "{}");
  EXPECT_EQ(esperar(sin_token),
            (Respuesta{false,
                       "invalid args `token` for command `abrir_tabla_mvps`: command "
                       "abrir_tabla_mvps missing required key token"}));
}

TEST_F(VentanasDePaginas, UnaVentanaAbiertaSeRefrescaEnOrden) {
  con_main();
  EXPECT_EQ(tabla(TOKEN), NULO);
  auto v = app->ventana_simulada("tabla-mvps");
  v->minimizar();
  ASSERT_TRUE(v->ocultar());
  ASSERT_TRUE(v->fijar_siempre_encima(false));
  ASSERT_TRUE(app->ventana("main")->enfocar());
  // Clearing the log leaves only the refresh's own steps in cambios().
  app->limpiar_registro();

  EXPECT_EQ(tabla(OTRO), NULO);
  EXPECT_EQ(app->ventanas().size(), 2u);
  // The second open reuses the existing window object instead of creating another.
  EXPECT_EQ(app->ventana_simulada("tabla-mvps"), v);
  const std::string url = "https://ana:pw@panel.brenwick.com:8443/mvps/" + OTRO;
  // A refresh navigates, restores, shows, pins the window on top again and focuses it, in that
  // order.
  EXPECT_THAT(app->cambios(),
              ElementsAre("tabla-mvps.navegar(" + url + ")", "tabla-mvps.desminimizar()",
                          "tabla-mvps.mostrar()", "tabla-mvps.fijar_siempre_encima(true)",
                          "tabla-mvps.enfocar()"));
  EXPECT_EQ(v->url(), url);
  EXPECT_FALSE(v->minimizada());
  EXPECT_TRUE(v->visible());
  EXPECT_TRUE(v->siempre_encima());
  EXPECT_TRUE(v->enfocada());

  // Every step failing still answers null, and each is still tried.
  for (auto m : {"navegar", "desminimizar", "mostrar", "fijar_siempre_encima", "enfocar"})
    app->fallar(std::string("tabla-mvps.") + m, "no");
  app->limpiar_registro();
  EXPECT_EQ(tabla(TOKEN), NULO);
  // Five log entries, one per step, show that a failing step does not stop the later ones.
  EXPECT_EQ(app->cambios().size(), 5u);
}

TEST_F(VentanasDePaginas, UnLiveMinimizadoVuelve) {
  con_main();
  // A minimized live window is restored, shown, focused and moved to the new token and mode,
  // undoing the state set up here.
  EXPECT_EQ(live(TOKEN, "grupal"), NULO);
  auto v = app->ventana_simulada("ver-live");
  v->minimizar();
  ASSERT_TRUE(app->ventana("main")->enfocar());
  EXPECT_EQ(live(OTRO, "individual"), NULO);
  EXPECT_FALSE(v->minimizada());
  EXPECT_TRUE(v->visible());
  EXPECT_TRUE(v->enfocada());
  EXPECT_EQ(v->url(),
            "https://ana:pw@panel.brenwick.com:8443/en-vivo/" + OTRO + "?live=individual");
}

TEST_F(VentanasDePaginas, FallosAlConstruir) {
  con_main();
  // The crear_ventana:<label> key makes creation of that window fail, and the error text is
  // carried into the answer.
  app->fallar("crear_ventana:ver-live", "sin sitio");
  app->fallar("crear_ventana:tabla-mvps", "tampoco");
  EXPECT_EQ(live(TOKEN, "grupal"),
            (Respuesta{false, "No se pudo abrir la ventana del live: sin sitio"}));
  EXPECT_EQ(tabla(TOKEN), (Respuesta{false, "No se pudo abrir la tabla de MVPs: tampoco"}));
  // The lock does not outlive a failure.
  app->no_fallar("crear_ventana:ver-live");
  app->no_fallar("crear_ventana:tabla-mvps");
  // Both opens succeed once creation works again, so neither earlier failure left its lock held.
  EXPECT_EQ(live(TOKEN, "grupal"), NULO);
  EXPECT_EQ(tabla(TOKEN), NULO);
}

TEST_F(VentanasDePaginas, DosAperturasALaVezDejanUnaVentana) {
  con_main();
  std::vector<LlamadaSimulada> llamadas;
  {
    // Held while the calls start, so they all meet at the lock.
    std::unique_lock cerrojo(CERROJO_DE_VER_LIVE);
    for (int i = 0; i < 8; ++i)
      llamadas.push_back(
          lanzar("abrir_ver_live", "{\"token\":\"" + TOKEN + "\",\"live\":\"grupal\"}"));
  }
  // Every concurrent call answers success.
  for (auto& ll : llamadas) EXPECT_EQ(esperar(ll), NULO);
  auto cambios = app->cambios();
  // Exactly one call creates the window; the calls that follow it through the lock find the window
  // and refresh it.
  EXPECT_EQ(std::count(cambios.begin(), cambios.end(), "crear_ventana(ver-live)"), 1);
  // Only main and the single live window exist.
  EXPECT_EQ(app->ventanas().size(), 2u);
}

TEST_F(VentanasDePaginas, ElCerrojoSeTomaDespuesDeLasComprobaciones) {
  // This thread holds both locks. If any of the following checks ran under a lock, the call would
  // block until esperar gave up.
  std::unique_lock cerrojo(CERROJO_DE_VER_LIVE);
  std::unique_lock otro(CERROJO_DE_TABLA_MVPS);
  // With both locks held elsewhere, refused calls still answer.
  EXPECT_EQ(live(TOKEN, "grupal"), (Respuesta{false, "No se encontró la ventana de Quillora."}));
  EXPECT_EQ(tabla("corto"), (Respuesta{false, "El link de la tabla de MVPs no es válido."}));
  con_main();
  // The mode check also runs before the lock is taken.
  EXPECT_EQ(live(TOKEN, "otro"), (Respuesta{false, "Ese live no existe."}));
}

TEST_F(VentanasDePaginas, CerrarLaTabla) {
  auto sin = app->llamar(ayuda::panel(), "cerrar_tabla_mvps");
  // The answer is read right after llamar without waiting, and closing with no table open still
  // answers null.
  EXPECT_EQ(sin.respuesta(), NULO);

  con_main();
  ASSERT_EQ(tabla(TOKEN), NULO);
  app->fallar("tabla-mvps.cerrar", "no se cierra");
  auto fallida = app->llamar(ayuda::panel(), "cerrar_tabla_mvps");
  // A failing close is not reported; the answer is still null.
  EXPECT_EQ(fallida.respuesta(), NULO);
  app->no_fallar("tabla-mvps.cerrar");

  // Extra arguments are accepted and ignored.
  auto ll = app->llamar(ayuda::panel(), "cerrar_tabla_mvps", "[1,2]");
  EXPECT_EQ(ll.respuesta(), NULO);
  EXPECT_EQ(ll.veces_respondida(), 1);
  // The answer arrives before the window is gone, and the removal only takes effect once the event
  // loop is pumped.
  app->bombear();
  EXPECT_EQ(app->ventana("tabla-mvps"), nullptr);
}

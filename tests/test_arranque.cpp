/*
 * Exercises the application start-up. montar_constructor assembles the plug-ins and hooks,
 * generar_contexto supplies the context, and construir_aplicacion builds on the in-memory toolkit.
 * ejecutar then runs the loop that opens the main window and sets its title. Further tests cover
 * the single-instance guard stopping a second launch early, the start hook and the bring-to-front
 * helper carrying on past failed steps, the configuration thread's stack, and the fatal path that
 * aborts.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "ajustes.hpp"
#include "ayuda/paginas.hpp"
#include "config/configuracion.hpp"
#include "kit/actualizador/actualizador.hpp"
#include "kit/plataforma.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/main/arranque.hpp"

namespace fs = std::filesystem;
using kit::simulado::AplicacionSimulada;

namespace {

// Creates a fresh directory from a mkdtemp template and removes it, with its contents, on
// destruction. The error_code keeps a failed removal from throwing out of the destructor.
struct Carpeta {
  fs::path ruta;
  Carpeta() {
    char plantilla[] = "/tmp/quillora-arranque-XXXXXX";
    ruta = ::mkdtemp(plantilla);
  }
  ~Carpeta() {
    std::error_code ec;
    fs::remove_all(ruta, ec);
  }
};

// The order is part of the contract: the single-instance guard comes first so that a second launch
// can stop before the other plug-ins run, as a later test checks.
TEST(Arranque, ElConstructorEnSuOrden) {
  Carpeta t;
  auto c = quillora::montar_constructor({t.ruta, {}, {}});
  std::vector<std::string> nombres;
  for (const auto& p : c.complementos) nombres.push_back(p->nombre());
  EXPECT_EQ(nombres,
            (std::vector<std::string>{"single-instance", "updater", "process", "global-shortcut"}));
  EXPECT_TRUE(c.al_arrancar);
  EXPECT_TRUE(c.manejador_de_comandos);
}

// The whole start-up on the in-memory toolkit: build, loop ready, window
// "main" from the configuration, then the hook's title.
TEST(Arranque, ConstruyeAbreMainYLaTitula) {
  Carpeta t;
  auto contexto = quillora::generar_contexto(nullptr);
  ASSERT_TRUE(contexto) << contexto.error();
  auto app = kit::construir_aplicacion(quillora::montar_constructor({t.ruta, {}, {}}),
                                       std::move(*contexto));
  ASSERT_TRUE(app) << app.error();
  auto sim = std::dynamic_pointer_cast<AplicacionSimulada>(*app);
  ASSERT_TRUE(sim);
  // The guard listens; the updater kept its settings.
  EXPECT_TRUE(fs::exists(t.ruta / "com_brenwick_quillora_si.sock"));
  auto actualizador = sim->estado<kit::AjustesDelActualizador>();
  ASSERT_NE(actualizador, nullptr);
  // The first update endpoint is the main origin plus a path whose {{...}} placeholders are kept
  // verbatim in the stored settings.
  EXPECT_EQ(actualizador->puntos_de_consulta.at(0),
            std::string(ajustes::origen_principal) +
                "/api/escritorio/actualizacion/{{target}}/{{arch}}/{{current_version}}");
  // Building alone opens no window; "main" appears only once ejecutar runs the loop.
  EXPECT_TRUE(sim->ventanas().empty());

  EXPECT_EQ(kit::ejecutar(*app), 0);
  auto main = sim->ventana_simulada("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->ajustes().titulo, "Quillora");
  // The configured title is the bare name, and the hook appends " v0.6.2". cambios records exactly
  // the two changes, in this order.
  EXPECT_EQ(main->titulo_actual(), "Quillora v0.6.2");
  EXPECT_EQ(main->url(), std::string(ajustes::origen_principal) + "/");
  EXPECT_EQ(sim->cambios(), (std::vector<std::string>{"crear_ventana(main)",
                                                      "main.fijar_titulo(Quillora v0.6.2)"}));

  // Page calls reach the dispatcher through the channel, under the
  // context's rules.
  auto version = sim->llamar(ayuda::panel(), "version_de_la_app", "[]");
  EXPECT_EQ(version.desenlace(), kit::canal::Desenlace::al_programa);
  EXPECT_EQ(version.respuesta(), (kit::simulado::Respuesta{true, "\"0.6.2\""}));
  // A command name with a trailing space is a different name. The ACL rejects it, and the message
  // repeats the name as sent, trailing space included.
  auto otra = sim->llamar({"quillora://localhost/", "main", "main"}, "version_de_la_app ");
  EXPECT_EQ(otra.desenlace(), kit::canal::Desenlace::rechazada);
  EXPECT_EQ(otra.respuesta(),
            (kit::simulado::Respuesta{false, "Command version_de_la_app  not allowed by ACL"}));
  // The same valid command is refused when it comes from ayuda::panel("ver-live") instead of the
  // default panel, so permission depends on where the call comes from.
  auto de_fuera = sim->llamar(ayuda::panel("ver-live"), "version_de_la_app");
  EXPECT_EQ(de_fuera.respuesta(),
            (kit::simulado::Respuesta{false, "Command version_de_la_app not allowed by ACL"}));
}

// A second launch ends inside the guard's set-up: before any other plug-in
// is set up and before the loop or any window.
TEST(Arranque, UnaSegundaInstanciaTerminaAntesDeLosDemasComplementos) {
  Carpeta t;
  auto primera = AplicacionSimulada::crear(std::nullopt);
  auto guardia = kit::complemento_de_instancia_unica(
      [](kit::Aplicacion&, std::vector<std::string>, std::string) {}, {t.ruta, {}, {}});
  auto contexto = quillora::generar_contexto(nullptr);
  ASSERT_TRUE(contexto);
  // The first guard takes the instance slot in t.ruta, so a guard started on the same folder finds
  // an instance already running.
  ASSERT_TRUE(guardia->preparar(*primera, *contexto));

  bool entregada = false;
  bool actualizador_listo = true;
  bool hay_ventanas = true;
  // The handover callback records what existed at the moment it ran, which is inside the second
  // build's guard set-up.
  kit::OpcionesDeInstanciaUnica opciones{
      t.ruta,
      [&] {
        // It hands over before the display: no application may exist yet.
        auto app = kit::simulado::ultima_aplicacion();
        entregada = true;
        actualizador_listo = app && app->estado<kit::AjustesDelActualizador>() != nullptr;
        hay_ventanas = app && !app->ventanas().empty();
      },
      {}};
  auto segunda = quillora::generar_contexto(nullptr);
  ASSERT_TRUE(segunda);
  (void)kit::construir_aplicacion(quillora::montar_constructor(std::move(opciones)),
                                  std::move(*segunda));
  EXPECT_TRUE(entregada);
  // No updater settings and no windows existed then, so the guard ran before the updater plug-in
  // and before any window.
  EXPECT_FALSE(actualizador_listo);
  EXPECT_FALSE(hay_ventanas);
}

// preparar_al_arrancar reports success whether or not "main" exists or its title can be set, so a
// failing title never stops start-up.
TEST(GanchoDeArranque, NingunFalloSale) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  EXPECT_TRUE(quillora::preparar_al_arrancar(*app));  // no window "main": title untouched
  EXPECT_TRUE(app->cambios().empty());

  ASSERT_TRUE(app->crear_ventana(quillora::ventana_principal("https://a.example").value()));
  // The title call fails until no_fallar, and the window keeps its configured title; the next run
  // succeeds.
  app->fallar("main.fijar_titulo", "the window is gone");
  EXPECT_TRUE(quillora::preparar_al_arrancar(*app));
  EXPECT_EQ(app->ventana_simulada("main")->titulo_actual(), "Quillora");
  app->no_fallar("main.fijar_titulo");
  EXPECT_TRUE(quillora::preparar_al_arrancar(*app));
  EXPECT_EQ(app->ventana_simulada("main")->titulo_actual(), "Quillora v0.6.2");
}

// With no window, traer_ventana_principal does nothing. A failed step does not stop the rest:
// after the failed un-minimise, show and focus still run, leaving the window visible and focused.
TEST(TraerVentanaPrincipal, DesminimizaMuestraYEnfocaAunqueUnPasoFalle) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  quillora::traer_ventana_principal(*app, {"q"}, "/");  // no window: nothing
  EXPECT_TRUE(app->registro().empty());

  ASSERT_TRUE(app->crear_ventana(quillora::ventana_principal("https://a.example").value()));
  auto main = app->ventana_simulada("main");
  main->minimizar();
  ASSERT_TRUE(main->ocultar());
  app->limpiar_registro();
  app->fallar("main.desminimizar", "no");
  quillora::traer_ventana_principal(*app, {"q", "--x"}, "/tmp");
  EXPECT_EQ(app->registro(), (std::vector<std::string>{"main.desminimizar() -> fallo",
                                                       "main.mostrar()", "main.enfocar()"}));
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(main->enfocada());
}

// The callback runs on a different thread whose stack is 8 MiB (8388608 bytes). pila and otro are
// read right after the call returns, so the call must wait for the callback to finish.
TEST(HiloDeConfiguracion, PilaDe8MiBYEsperadoEnSeguida) {
  size_t pila = 0;
  std::thread::id otro;
  auto r = quillora::en_hilo_de_configuracion([&] {
    pthread_attr_t a;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &a), 0);
    pthread_attr_getstacksize(&a, &pila);
    pthread_attr_destroy(&a);
    otro = std::this_thread::get_id();
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(pila, size_t{8388608});
  EXPECT_NE(otro, std::thread::id());
  EXPECT_NE(otro, std::this_thread::get_id());
}

// The context built on that thread comes back with one window, labelled "main".
TEST(HiloDeConfiguracion, ElContextoSaleDelHilo) {
  auto c = quillora::construir_contexto();
  ASSERT_EQ(c.ventanas.size(), 1u);
  EXPECT_EQ(c.ventanas[0].etiqueta, "main");
}

// fallo_fatal prints its message and dies by SIGABRT. EXPECT_EXIT runs it in a child process and
// matches the message against the child's stderr.
TEST(FalloFatal, InformaYAborta) {
  EXPECT_EXIT(quillora::fallo_fatal("Quillora no pudo abrirse: plug-in updater has no settings"),
              testing::KilledBySignal(SIGABRT),
              "Quillora no pudo abrirse: plug-in updater has no settings");
}

}  // namespace

// The in-memory toolkit: the behaviours the program's tests lean on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "kit/base/formato.hpp"
#include "kit/plataforma.hpp"
#include "kit/simulado/simulado.hpp"

using namespace kit;
using namespace kit::simulado;
using ::testing::ElementsAre;

namespace {

// Builds window settings with a fixed URL and title. The size may be logical or physical, and
// `centrada` asks for centring on the primary monitor.
AjustesDeVentana ajustes(std::string etiqueta, Tamano tamano = TamanoLogico{800, 600},
                         bool centrada = false) {
  AjustesDeVentana a;
  a.etiqueta = std::move(etiqueta);
  a.url = "https://panel.example/";
  a.titulo = "Quillora";
  a.tamano = tamano;
  a.centrada = centrada;
  return a;
}

// A page of the program's own: with an empty rule set it may call the
// program's commands.
const PaginaSimulada propia{"quillora://localhost/", "main", "main"};

// `grande` is 3840x2160 at scale 2 at the origin; `pequeno` is 1920x1080 at scale 1 to its right.
const Monitor grande{"grande", {0, 0}, {3840, 2160}, 2.0};
const Monitor pequeno{"pequeno", {3840, 0}, {1920, 1080}, 1.0};

}  // namespace

// ------------------------------------------------------------ windows by label

TEST(Ventanas, LaEtiquetaSigueTomadaHastaQueElBucleAtiendeElCierre) {
  // Closing is queued. The window stays registered and its label stays taken until `bombear` runs
  // the queued close.
  auto app = AplicacionSimulada::crear(std::nullopt);
  auto vieja = app->crear_ventana(ajustes("salida"));
  ASSERT_TRUE(vieja);
  ASSERT_TRUE((*vieja)->cerrar());
  ASSERT_TRUE((*vieja)->cerrar());  // asked twice, handled once

  // Until the loop runs, the window is there and the label held.
  EXPECT_NE(app->ventana("salida"), nullptr);
  EXPECT_TRUE(app->ventana_simulada("salida")->cerrada());
  EXPECT_TRUE((*vieja)->tamano_interior());
  // A second window with a label that is still taken is refused, and only one close is pending
  // although `cerrar` was called twice.
  auto refusada = app->crear_ventana(ajustes("salida"));
  ASSERT_FALSE(refusada);
  EXPECT_EQ(refusada.error(), "a window with the label `salida` already exists");
  EXPECT_EQ(app->pendientes(), 1u);

  // `bombear` returns how many queued tasks it ran.
  EXPECT_EQ(app->bombear(), 1u);
  EXPECT_EQ(app->ventana("salida"), nullptr);
  EXPECT_TRUE(app->ventanas().empty());
  // The old handle outlives its window, and every operation on it then fails as "no longer
  // exists".
  auto tarde = (*vieja)->mover({1, 2});
  ASSERT_FALSE(tarde);
  EXPECT_EQ(tarde.error(), "the window `salida` no longer exists");

  auto nueva = app->crear_ventana(ajustes("salida"));
  ASSERT_TRUE(nueva);
  EXPECT_NE(*nueva, *vieja);
  // `cambios` records each change with its arguments, and a failure is marked " -> fallo".
  EXPECT_THAT(app->cambios(), ElementsAre("crear_ventana(salida)", "salida.cerrar()",
                                          "salida.cerrar()", "crear_ventana(salida) -> fallo",
                                          "salida.mover(1,2) -> fallo", "crear_ventana(salida)"));
}

// A task launched on the executor runs off the loop thread. Its close is still queued for the loop
// rather than done at once.
TEST(Ventanas, UnCierreDesdeUnaTareaTambienEsperaAlBucle) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  ASSERT_TRUE(app->crear_ventana(ajustes("salida")));
  std::promise<bool> en_bucle;
  app->ejecutor().lanzar([app, &en_bucle] {
    en_bucle.set_value(app->en_hilo_del_bucle());
    (void)app->ventana("salida")->cerrar();
  });
  EXPECT_FALSE(en_bucle.get_future().get());
  EXPECT_TRUE(app->en_hilo_del_bucle());  // the thread that made the application
  while (app->pendientes() == 0) std::this_thread::yield();
  EXPECT_NE(app->ventana("salida"), nullptr);
  app->bombear();
  EXPECT_EQ(app->ventana("salida"), nullptr);
}

// `en_el_bucle_y_esperar` blocks the worker until the test pumps, then returns the callback's
// result to it.
TEST(Ventanas, UnaTareaQueEsperaAlBucleSigueCuandoLaPruebaBombea) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  auto hecho = std::async(std::launch::async, [app] {
    return app->en_el_bucle_y_esperar([app] { return app->en_hilo_del_bucle(); });
  });
  while (app->pendientes() == 0) std::this_thread::yield();
  EXPECT_EQ(app->bombear(), 1u);
  EXPECT_TRUE(hecho.get());  // ran on the thread that pumped
}

// The handler closes the old window, waits one loop round, and creates the new one.
// `retener_cierres(true)` keeps the close pending even across pumps, so the create reliably finds
// the label still taken.
TEST(Ventanas, CierresRetenidosHacenDeterministaLaCarreraConElBucle) {
  // As abrir_salida does: close the old window, build at once, from a task.
  auto app = AplicacionSimulada::crear(std::nullopt, nullptr, [](Llamada&& ll) {
    auto app = ll.app;
    app->ejecutor().lanzar([ll = std::move(ll)] {
      if (auto v = ll.app->ventana("salida")) (void)v->cerrar();
      (void)ll.app->en_el_bucle_y_esperar([] { return 0; });  // the loop runs meanwhile
      auto r = ll.app->crear_ventana(ajustes("salida"));
      ll.respuesta->exito(r ? "\"abierta\"" : kit::formatear("\"{}\"", r.error()));
    });
    return true;
  });
  ASSERT_TRUE(app->crear_ventana(ajustes("salida")));
  app->retener_cierres(true);
  auto ll = app->llamar(propia, "abrir_salida");
  ASSERT_EQ(ll.desenlace(), canal::Desenlace::al_programa);
  // `esperar` pumps the loop while it waits, which lets the worker's loop round run.
  EXPECT_EQ(ll.esperar()->contenido, "\"a window with the label `salida` already exists\"");
  EXPECT_EQ(app->pendientes(), 1u);
  // The held close is not run by this pump.
  EXPECT_EQ(app->bombear(), 0u);

  app->retener_cierres(false);
  // Once the hold is released, the same pump runs the close and frees the label for the next call.
  EXPECT_EQ(app->bombear(), 1u);
  EXPECT_EQ(app->ventana("salida"), nullptr);
  auto otra = app->llamar(propia, "abrir_salida");
  ASSERT_EQ(otra.desenlace(), canal::Desenlace::al_programa);
  EXPECT_EQ(otra.esperar()->contenido, "\"abierta\"");
}

// Only one window holds focus: focusing one clears the others. `enfocada = false` at creation
// leaves the new window unfocused.
TEST(Ventanas, ElFocoEsDeUnaSolaYLasLecturasDeEstado) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  auto main = app->crear_ventana(ajustes("main"));
  auto otra = ajustes("salida");
  otra.enfocada = false;
  otra.siempre_encima = true;
  ASSERT_TRUE(main && app->crear_ventana(otra));
  auto m = app->ventana_simulada("main");
  auto s = app->ventana_simulada("salida");
  EXPECT_TRUE(m->enfocada());
  EXPECT_FALSE(s->enfocada());
  EXPECT_TRUE(s->siempre_encima());
  m->minimizar();
  EXPECT_TRUE(m->minimizada());
  ASSERT_TRUE(m->desminimizar() && m->mostrar() && s->enfocar());
  EXPECT_FALSE(m->minimizada());
  EXPECT_TRUE(s->enfocada());
  EXPECT_FALSE(m->enfocada());
  ASSERT_TRUE(m->fijar_titulo("Quillora v0.6.2") && m->navegar("https://panel.example/mvps/x"));
  EXPECT_EQ(*m->titulo(), "Quillora v0.6.2");
  EXPECT_EQ(*m->url_actual(), "https://panel.example/mvps/x");
  // `ajustes()` returns the settings as built; later title changes do not alter them.
  EXPECT_EQ(m->ajustes().titulo, "Quillora");  // as built
  auto vacia = app->crear_ventana(ajustes(""));
  ASSERT_FALSE(vacia);
  // An empty label is refused.
  EXPECT_EQ(vacia.error(), "a window label may not be empty");
}

// ------------------------------------------------------------------ geometry

TEST(Geometria, DosMonitoresDeEscalaDistinta) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  // The second argument is the primary's index in the list.
  app->fijar_monitores({grande, pequeno}, 0);
  ASSERT_TRUE(app->crear_ventana(ajustes("salida", TamanoLogico{540, 960}, true)));
  auto v = app->ventana_simulada("salida");

  // Centred on the primary, at its scale.
  EXPECT_EQ(*v->tamano_interior(), (TamanoFisico{1080, 1920}));
  EXPECT_EQ(*v->factor_de_escala(), 2.0);
  // Centred on `grande` at scale 2: (3840-1080)/2 = 1380, (2160-1920)/2 = 120.
  EXPECT_EQ(*v->posicion(), (PosicionFisica{1380, 120}));
  EXPECT_EQ(**v->monitor_actual(), grande);

  // Onto the scale-1 monitor: same logical size, half the pixels.
  ASSERT_TRUE(v->mover({4000, 0}));
  EXPECT_EQ(*v->tamano_interior(), (TamanoFisico{540, 960}));
  EXPECT_EQ(*v->factor_de_escala(), 1.0);
  EXPECT_EQ(**v->monitor_actual(), pequeno);

  // A physical size is kept as physical / scale.
  ASSERT_TRUE(v->fijar_tamano(TamanoFisico{1080, 1920}));
  EXPECT_EQ(v->tamano_logico(), (TamanoLogico{1080, 1920}));
  EXPECT_EQ(*v->tamano_interior(), (TamanoFisico{1080, 1920}));

  // Back onto the scale-2 monitor: the centre decides, at that monitor's scale.
  ASSERT_TRUE(v->mover({100, 100}));
  EXPECT_EQ(*v->tamano_interior(), (TamanoFisico{2160, 3840}));

  // Nowhere: unknown monitor, the primary's scale.
  ASSERT_TRUE(v->mover({-9000, -9000}));
  EXPECT_EQ(*v->monitor_actual(), std::nullopt);
  EXPECT_EQ(*v->factor_de_escala(), 2.0);

  // Reads are left out of `cambios`; only creation, moves and resizes are listed.
  EXPECT_THAT(app->cambios(), ElementsAre("crear_ventana(salida)", "salida.mover(4000,0)",
                                          "salida.fijar_tamano(fisico 1080x1920)",
                                          "salida.mover(100,100)", "salida.mover(-9000,-9000)"));
}

TEST(Geometria, TamanoFisicoAlCrearEscalaFijaYMonitorDesconocido) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  // Index 1 makes `grande`, at scale 2, the primary, so 1080x1920 physical becomes 540x960
  // logical.
  app->fijar_monitores({pequeno, grande}, 1);
  ASSERT_TRUE(app->crear_ventana(ajustes("salida", TamanoFisico{1080, 1920}, true)));
  auto v = app->ventana_simulada("salida");
  EXPECT_EQ(v->tamano_logico(), (TamanoLogico{540, 960}));  // divided by the primary's scale
  EXPECT_EQ(*v->tamano_interior(), (TamanoFisico{1080, 1920}));

  // 617.5x2 = 1235 and 1097.5x2 = 2195.
  ASSERT_TRUE(v->fijar_tamano(TamanoLogico{617.5, 1097.5}));
  EXPECT_EQ(*v->tamano_interior(), (TamanoFisico{1235, 2195}));

  // A fixed scale overrides the monitor's scale. 1080/1.75 is about 617.14 logical, and times 1.75
  // it rounds back to 1080.
  v->fijar_escala_fija(1.75);
  EXPECT_EQ(*v->factor_de_escala(), 1.75);
  ASSERT_TRUE(v->fijar_tamano(TamanoFisico{1080, 1920}));
  EXPECT_EQ(*v->tamano_interior(), (TamanoFisico{1080, 1920}));  // 617.14... x 1.75 rounds back

  v->fijar_escala_fija(std::nan(""));
  EXPECT_TRUE(std::isnan(*v->factor_de_escala()));  // reported as set; sizes convert at 1.0

  // Clearing the fixed scale and marking the monitor unknown gives the primary's scale, 2.
  v->fijar_escala_fija(std::nullopt);
  v->fijar_monitor_desconocido(true);
  EXPECT_EQ(*v->monitor_actual(), std::nullopt);
  EXPECT_EQ(*v->factor_de_escala(), 2.0);

  // With no monitors and no primary, the scale is 1.0.
  app->fijar_monitores({}, std::nullopt);
  EXPECT_EQ(*v->factor_de_escala(), 1.0);
  EXPECT_EQ(*app->monitor_principal(), std::nullopt);
  EXPECT_TRUE(app->monitores()->empty());
}

TEST(Geometria, LimitesDeTamanoYLugarAlCrear) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  app->fijar_monitores({pequeno}, 0);
  // The minimum size clamps the creation size from 300x200 up to 400x300, and later clamps each
  // axis on its own. A window that is not centred starts at the primary's origin.
  auto a = ajustes("main", TamanoLogico{300, 200});
  a.tamano_minimo = TamanoLogico{400, 300};
  ASSERT_TRUE(app->crear_ventana(a));
  auto v = app->ventana_simulada("main");
  EXPECT_EQ(v->tamano_logico(), (TamanoLogico{400, 300}));
  EXPECT_EQ(*v->posicion(), pequeno.posicion);
  ASSERT_TRUE(v->fijar_tamano(TamanoLogico{100, 1000}));
  EXPECT_EQ(v->tamano_logico(), (TamanoLogico{400, 1000}));
  ASSERT_TRUE(v->fijar_tamano_minimo(std::nullopt));
  ASSERT_TRUE(v->fijar_tamano(TamanoLogico{100, 100}));
  EXPECT_EQ(v->tamano_logico(), (TamanoLogico{100, 100}));
  // A NaN size is refused and the size stays unchanged.
  auto mal = v->fijar_tamano(TamanoLogico{std::nan(""), 1});
  ASSERT_FALSE(mal);
  EXPECT_EQ(v->tamano_logico(), (TamanoLogico{100, 100}));

  // The maximum size clamps the width from 3000 to 1000, and an explicit position wins over
  // centring.
  auto b = ajustes("salida", TamanoLogico{3000, 200}, true);
  b.tamano_maximo = TamanoLogico{1000, 1000};
  b.posicion = PosicionFisica{-50, 7};  // beats centring
  ASSERT_TRUE(app->crear_ventana(b));
  auto s = app->ventana_simulada("salida");
  EXPECT_EQ(s->tamano_logico(), (TamanoLogico{1000, 200}));
  EXPECT_EQ(s->posicion_fisica(), (PosicionFisica{-50, 7}));
}

// ------------------------------------------------ failures on demand, record

TEST(FallosYRegistro, CadaOperacionFallaPorSuNombreYQuedaAnotada) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  ASSERT_TRUE(app->crear_ventana(ajustes("salida")));
  auto v = app->ventana_simulada("salida");
  // Failures are keyed "label.operation". A failure changes nothing, and other operations
  // continue.
  app->limpiar_registro();

  app->fallar("salida.fijar_siempre_encima", "no se deja");
  auto r = v->fijar_siempre_encima(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no se deja");
  EXPECT_FALSE(v->siempre_encima());             // a failure changes nothing
  EXPECT_TRUE(v->fijar_siempre_al_fondo(true));  // other operations go on
  app->no_fallar("salida.fijar_siempre_encima");
  EXPECT_TRUE(v->fijar_siempre_encima(false));
  app->fallar("salida.tamano_interior", "sin medida");
  EXPECT_EQ(v->tamano_interior().error(), "sin medida");
  EXPECT_TRUE(v->factor_de_escala());
  ASSERT_TRUE(v->fijar_tamano(TamanoLogico{540, 960}));
  ASSERT_TRUE(v->fijar_tamano_minimo(TamanoLogico{1.5, 2}));
  ASSERT_TRUE(v->fijar_redimensionable(false));

  // `registro` records reads and changes alike, while `cambios` drops the reads `tamano_interior`
  // and `factor_de_escala`.
  EXPECT_THAT(
      app->registro(),
      ElementsAre("salida.fijar_siempre_encima(true) -> fallo",
                  "salida.fijar_siempre_al_fondo(true)", "salida.fijar_siempre_encima(false)",
                  "salida.tamano_interior() -> fallo", "salida.factor_de_escala()",
                  "salida.fijar_tamano(logico 540x960)", "salida.fijar_tamano_minimo(logico 1.5x2)",
                  "salida.fijar_redimensionable(false)"));
  EXPECT_THAT(
      app->cambios(),
      ElementsAre("salida.fijar_siempre_encima(true) -> fallo",
                  "salida.fijar_siempre_al_fondo(true)", "salida.fijar_siempre_encima(false)",
                  "salida.fijar_tamano(logico 540x960)", "salida.fijar_tamano_minimo(logico 1.5x2)",
                  "salida.fijar_redimensionable(false)"));
}

TEST(FallosYRegistro, OperacionesDeLaAplicacion) {
  auto casa = std::filesystem::path("/casa/de/prueba");
  auto app = AplicacionSimulada::crear(casa);
  struct Caso {
    std::string operacion;
    std::function<bool()> hacer;  // true: it succeeded
    std::string anotado;
  };
  // Application-level operations fail by their bare name. Window creation can also be failed for
  // one label with "crear_ventana:label".
  std::vector<Caso> casos = {
      {"monitores", [&] { return app->monitores().has_value(); }, "monitores()"},
      {"monitor_principal", [&] { return app->monitor_principal().has_value(); },
       "monitor_principal()"},
      {"emitir", [&] { return app->emitir("atajo:disparado", "\"Confeti\"").has_value(); },
       "emitir(atajo:disparado,\"Confeti\")"},
      {"carpeta_de_datos", [&] { return app->carpeta_de_datos().has_value(); },
       "carpeta_de_datos()"},
      {"carpeta_de_registros", [&] { return app->carpeta_de_registros().has_value(); },
       "carpeta_de_registros()"},
      {"carpeta_de_descargas", [&] { return app->carpeta_de_descargas().has_value(); },
       "carpeta_de_descargas()"},
      {"carpeta_personal", [&] { return app->carpeta_personal().has_value(); },
       "carpeta_personal()"},
      {"reiniciar", [&] { return app->reiniciar().has_value(); }, "reiniciar()"},
      {"crear_ventana:salida", [&] { return app->crear_ventana(ajustes("salida")).has_value(); },
       "crear_ventana(salida)"},
      {"crear_ventana", [&] { return app->crear_ventana(ajustes("otra")).has_value(); },
       "crear_ventana(otra)"},
  };
  // For each case: fail it, then succeed, which leaves exactly two record entries, the failed one
  // first.
  for (const auto& c : casos) {
    app->limpiar_registro();
    app->fallar(c.operacion, "apagado");
    EXPECT_FALSE(c.hacer()) << c.operacion;
    app->no_fallar(c.operacion);
    EXPECT_TRUE(c.hacer()) << c.operacion;
    EXPECT_THAT(app->registro(), ElementsAre(c.anotado + " -> fallo", c.anotado)) << c.operacion;
  }
  // `eventos` keeps only successful emits, in order; the failed emit from the loop above is
  // absent.
  EXPECT_EQ(app->emitir("x", "1").has_value(), true);
  EXPECT_THAT(app->eventos(),
              ElementsAre(std::pair<std::string, std::string>{"atajo:disparado", "\"Confeti\""},
                          std::pair<std::string, std::string>{"x", "1"}));
  // Only the successful restart is counted.
  EXPECT_EQ(app->reinicios(), 1);
  // Each folder is derived from the home path given at creation.
  EXPECT_EQ(*app->carpeta_de_datos(), casa / "Library/Application Support/com.brenwick.quillora");
  EXPECT_EQ(*app->carpeta_de_registros(), casa / "Library/Logs/com.brenwick.quillora");
  EXPECT_EQ(*app->carpeta_de_descargas(), casa / "Downloads");
  EXPECT_EQ(*app->carpeta_personal(), casa);

  // With no home, `carpeta_de_datos` fails with a message, while `carpeta_personal` returns an
  // empty optional.
  auto SIN_CASA = AplicacionSimulada::crear(std::nullopt);
  EXPECT_EQ(SIN_CASA->carpeta_de_datos().error(), "the home folder is not known");
  EXPECT_EQ(SIN_CASA->carpeta_personal(), std::nullopt);
}

// ------------------------------------------------------------------ keychain

TEST(LlaveroSimulado, CodigosDeFalloYBytesQueNoSonTexto) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  auto& ll = app->llavero_simulado();
  ASSERT_TRUE(ll.fijar("Quillora", "acceso", "{\"email\":\"a\",\"clave\":\"ñ\"}"));
  EXPECT_EQ(*ll.leer("Quillora", "acceso"), "{\"email\":\"a\",\"clave\":\"ñ\"}");

  // A failure with a message gives type `otro` and wraps the message. A failure without one
  // (below) puts the status code into the description.
  ll.fallar("fijar", -25293, "Bad password.");
  auto f = ll.fijar("Quillora", "acceso", "otro");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().tipo, TipoDeFalloDeLlavero::otro);
  EXPECT_EQ(f.error().descripcion, "Platform secure storage failure: Bad password.");
  // A failed write leaves the stored bytes as they were.
  EXPECT_EQ(*ll.bytes("Quillora", "acceso"),
            "{\"email\":\"a\",\"clave\":\"ñ\"}");  // left as it was
  ll.no_fallar("fijar");

  ll.fallar("leer", -25291, std::nullopt);
  EXPECT_EQ(ll.leer("Quillora", "acceso").error().descripcion,
            "Couldn't access platform secure storage: error code -25291");
  ll.no_fallar("leer");
  ll.fallar("borrar", -25300, std::nullopt);
  // This status code is reported as a missing entry.
  EXPECT_EQ(ll.borrar("Quillora", "acceso").error().tipo, TipoDeFalloDeLlavero::sin_entrada);
  ll.no_fallar("borrar");

  // Bytes that are not valid UTF-8, planted directly with `poner_bytes`, make `leer` fail as
  // `no_es_utf8`.
  for (std::string malos :
       {"\xC3\x28", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"}) {
    ll.poner_bytes("Quillora", "ajeno", malos);
    auto r = ll.leer("Quillora", "ajeno");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tipo, TipoDeFalloDeLlavero::no_es_utf8);
    EXPECT_EQ(r.error().descripcion, "Data is not UTF-8 encoded");
  }
  // Valid multi-byte UTF-8 reads back.
  ll.poner_bytes("Quillora", "ajeno", "\xF0\x9F\x8E\x89 \xE2\x82\xAC");
  EXPECT_TRUE(ll.leer("Quillora", "ajeno"));

  ASSERT_TRUE(ll.borrar("Quillora", "ajeno"));
  // Deleting twice: the second delete reports a missing entry, as does a later read.
  auto otra_vez = ll.borrar("Quillora", "ajeno");
  ASSERT_FALSE(otra_vez);
  EXPECT_EQ(otra_vez.error().descripcion, "No matching entry found in secure storage");
  EXPECT_EQ(ll.leer("Quillora", "ajeno").error().tipo, TipoDeFalloDeLlavero::sin_entrada);
  // Only the "acceso" entry remains.
  EXPECT_EQ(ll.cuantas_entradas(), 1u);

  // The record names service and account, never the data.
  auto registro = app->registro();
  ASSERT_FALSE(registro.empty());
  EXPECT_EQ(registro.front(), "llavero.fijar(Quillora,acceso)");
  // Entry 1 is the read of "acceso", so entry 2 is the failed write.
  EXPECT_EQ(registro[2], "llavero.fijar(Quillora,acceso) -> fallo");
  for (const auto& r : registro) EXPECT_EQ(r.find("email"), std::string::npos) << r;
}

// ---------------------------------------------------------- global shortcuts

TEST(AtajosSimulados, TextosDelServicioYPulsacionesSoloDeLoRegistrado) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  auto& s = app->atajos_simulados();
  std::vector<std::pair<Combinacion, EstadoDePulsacion>> oidas;
  // The handler receives the application, the combination and the press state. Each call is
  // collected so presses can be counted.
  s.fijar_manejador([&](Aplicacion& a, const Combinacion& c, EstadoDePulsacion e) {
    EXPECT_EQ(&a, app.get());
    oidas.emplace_back(c, e);
  });
  const Combinacion ctrl_k{mod_control, Tecla::KeyK};
  const Combinacion f21{mod_control, Tecla::F21};
  const Combinacion media{0, Tecla::MediaPlayPause};
  const Combinacion shift_a{mod_shift, Tecla::KeyA};

  ASSERT_TRUE(s.registrar(ctrl_k));
  ASSERT_TRUE(s.registrar(ctrl_k));  // an equal one is replaced
  // F21 fails as an unknown scancode, and a combination marked with `rechazar` fails with the
  // system's message. Registering `media` a second time reports it as already registered.
  EXPECT_EQ(s.registrar(f21).error(), "Unable to register hotkey: Unknown scancode for F21");
  s.rechazar(shift_a);
  EXPECT_EQ(s.registrar(shift_a).error(),
            "Unable to register hotkey: RegisterEventHotKey failed for KeyA");
  ASSERT_TRUE(s.registrar(media));
  EXPECT_EQ(s.registrar(media).error(),
            "HotKey already registered: " + descripcion_de_depuracion(media));
  // The registry lists `ctrl_k` once, in registration order.
  EXPECT_THAT(s.registradas(), ElementsAre(ctrl_k, media));

  // `pulsar` returns whether a registered combination reached the handler; without a state
  // argument it sends a press.
  EXPECT_TRUE(s.pulsar(ctrl_k));
  EXPECT_TRUE(s.pulsar(ctrl_k, EstadoDePulsacion::soltada));
  // An unregistered combination does not reach the handler.
  EXPECT_FALSE(s.pulsar(f21));
  ASSERT_EQ(oidas.size(), 2u);
  EXPECT_EQ(oidas[1].second, EstadoDePulsacion::soltada);

  // Unregistering empties the registry first, even when the system fails.
  s.fallar_desregistro("Failed to unregister hotkey: x");
  EXPECT_EQ(s.desregistrar_todo().error(), "Failed to unregister hotkey: x");
  EXPECT_TRUE(s.registradas().empty());
  EXPECT_FALSE(s.pulsar(ctrl_k));
  EXPECT_EQ(oidas.size(), 2u);

  // Every registration attempt and the failed unregister are recorded as changes.
  EXPECT_THAT(
      app->cambios(),
      ElementsAre("atajos.registrar(control+KeyK)", "atajos.registrar(control+KeyK)",
                  "atajos.registrar(control+F21) -> fallo", "atajos.registrar(shift+KeyA) -> fallo",
                  "atajos.registrar(MediaPlayPause)", "atajos.registrar(MediaPlayPause) -> fallo",
                  "atajos.desregistrar_todo() -> fallo"));
}

TEST(AtajosSimuladosMuerte, ElManejadorNoPuedeVolverAlRegistro) {
  // The threadsafe style re-runs the test binary for the death check, which avoids forking a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Reading the registry from inside the press handler aborts with this message.
  EXPECT_DEATH(
      {
        auto app = AplicacionSimulada::crear(std::nullopt);
        auto& s = app->atajos_simulados();
        s.fijar_manejador(
            [&](Aplicacion&, const Combinacion&, EstadoDePulsacion) { (void)s.registradas(); });
        (void)s.registrar(Combinacion{mod_control, Tecla::KeyK});
        s.pulsar(Combinacion{mod_control, Tecla::KeyK});
      },
      "registradas called from the press handler");
}

// ------------------------------------------------------------------ calls

TEST(Llamadas, CadaRespuestaSeCuentaYUnNombreDesconocidoNoSeEncuentra) {
  std::string etiquetas;
  // Returning false from the handler means the command was not found. Returning true means the
  // handler took it.
  auto app = AplicacionSimulada::crear(std::nullopt, nullptr, [&](Llamada&& ll) {
    if (ll.comando == "dos_veces") {
      ll.respuesta->exito("1");
      ll.respuesta->error("otra");
      return true;
    }
    if (ll.comando == "eco") {
      etiquetas = ll.etiqueta_de_ventana + "/" + ll.etiqueta_de_vista;
      auto* t = std::get_if<CargaJson>(&ll.carga);
      ll.respuesta->exito(t ? t->texto : "\"bytes\"");
      return true;
    }
    return false;
  });
  auto doble = app->llamar(propia, "dos_veces");
  EXPECT_EQ(doble.desenlace(), canal::Desenlace::al_programa);
  EXPECT_EQ(doble.veces_respondida(), 2);  // the fault a test must see
  // `respuesta()` gives the first answer, while `veces_respondida` exposes the extra one.
  EXPECT_EQ(doble.respuesta(), (Respuesta{true, "1"}));

  // The page's window and view labels reach the handler as given.
  auto eco = app->llamar({"quillora://localhost/", "salida", "salida"}, "eco", "{\"a\":1}");
  EXPECT_EQ(eco.desenlace(), canal::Desenlace::al_programa);
  EXPECT_EQ(etiquetas, "salida/salida");
  EXPECT_EQ(eco.veces_respondida(), 1);
  EXPECT_EQ(eco.respuesta(), (Respuesta{true, "{\"a\":1}"}));
  // A byte payload is not `CargaJson`, so the handler answers "bytes".
  auto bytes = app->llamar_con_bytes(propia, "eco", {1, 2});
  EXPECT_EQ(bytes.desenlace(), canal::Desenlace::al_programa);
  EXPECT_EQ(bytes.respuesta()->contenido, "\"bytes\"");

  // Command names match exactly, and the not-found text includes the name verbatim, spaces and
  // all.
  auto nada = app->llamar(propia, "Eco ");
  EXPECT_EQ(nada.desenlace(), canal::Desenlace::no_encontrada);
  EXPECT_EQ(nada.respuesta(), (Respuesta{false, "Command Eco  not found"}));
  EXPECT_EQ(nada.veces_respondida(), 1);

  // An app with no handler finds no command at all.
  auto sin_manejador = AplicacionSimulada::crear(std::nullopt);
  auto otra = sin_manejador->llamar(propia, "eco");
  EXPECT_EQ(otra.desenlace(), canal::Desenlace::no_encontrada);
  EXPECT_EQ(otra.respuesta()->contenido, "Command eco not found");
}

// The worker cannot finish until the loop runs, and `esperar` pumps the loop on the test thread
// while it waits.
TEST(Llamadas, EsperarBombeaElBucleMientrasLaTareaTrabaja) {
  auto app = AplicacionSimulada::crear(std::nullopt, nullptr, [](Llamada&& ll) {
    if (ll.comando == "sin_respuesta") return true;
    auto app = ll.app;
    app->ejecutor().lanzar([ll = std::move(ll)]() mutable {
      // A worker waits for the loop; only the test's pumping lets it go on.
      bool en_bucle = ll.app->en_el_bucle_y_esperar([&] { return ll.app->en_hilo_del_bucle(); });
      ll.respuesta->exito(en_bucle ? "true" : "false");
    });
    return true;
  });
  auto ll = app->llamar(propia, "tarea");
  ASSERT_EQ(ll.desenlace(), canal::Desenlace::al_programa);
  EXPECT_EQ(ll.esperar(), (Respuesta{true, "true"}));
  EXPECT_EQ(ll.veces_respondida(), 1);

  auto nunca = app->llamar(propia, "sin_respuesta");
  ASSERT_EQ(nunca.desenlace(), canal::Desenlace::al_programa);
  // With a timeout, `esperar` returns an empty optional when no answer ever comes.
  EXPECT_EQ(nunca.esperar(std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_EQ(nunca.veces_respondida(), 0);
}

TEST(Llamadas, UnCuerpoGrandeSeRevisaFueraDelBucleYLlegaEnElBucle) {
  std::vector<std::pair<bool, std::string>> recibidas;  // on the loop?, the payload
  auto app = AplicacionSimulada::crear(std::nullopt, nullptr, [&](Llamada&& ll) {
    auto* t = std::get_if<CargaJson>(&ll.carga);
    recibidas.emplace_back(ll.app->en_hilo_del_bucle(), t ? t->texto : "bytes");
    ll.respuesta->exito("null");
    return true;
  });
  // The body is longer than the threshold, so it is checked off the loop (`diferida`), but the
  // handler still runs on the loop.
  const std::string grande =
      "[\"" + std::string(canal::UMBRAL_DE_REVISION_APARTE, 'x') + "\",\"ñ\"]";
  auto ll = app->llamar(propia, "eco", grande);
  EXPECT_EQ(ll.desenlace(), canal::Desenlace::diferida);
  EXPECT_EQ(ll.esperar(), (Respuesta{true, "null"}));
  ASSERT_EQ(recibidas.size(), 1u);
  EXPECT_TRUE(recibidas[0].first);
  EXPECT_EQ(recibidas[0].second, grande);

  // Checked all the same: a big body that is no JSON never reaches the program.
  auto mala = app->llamar(propia, "eco", grande + ",");
  EXPECT_EQ(mala.desenlace(), canal::Desenlace::diferida);
  auto r = mala.esperar();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exito);
  EXPECT_TRUE(r->contenido.starts_with("invalid JSON payload: ")) << r->contenido;
  EXPECT_EQ(recibidas.size(), 1u);
}

TEST(Llamadas, LasPiezasDeUnaLlamadaSeJuntanYUnaNavegacionLasOlvida) {
  std::vector<std::string> recibidas;
  auto app = AplicacionSimulada::crear(std::nullopt, nullptr, [&](Llamada&& ll) {
    recibidas.push_back(std::get<CargaJson>(ll.carga).texto);
    ll.respuesta->exito("null");
    return true;
  });
  ASSERT_TRUE(app->crear_ventana(AjustesDeVentana{.etiqueta = "main"}));
  const std::string cuerpo = "{\"a\":\"ñandú\",\"b\":[1,2,3]}";
  // The last field describes the piece: a 32-character call id, the piece's index, the piece count
  // and the full body length. Pieces with the same id belong to one call.
  auto pieza = [&](size_t i) {
    canal::PeticionDeCanal p{
        "eco",
        std::string(canal::TIPO_JSON),
        i == 0 ? cuerpo.substr(0, 9) : cuerpo.substr(9),
        app->canal().clave().texto(),
        propia.origen,
        propia.ventana,
        propia.vista,
        std::string(32, 'c') + " " + std::to_string(i) + " 2 " + std::to_string(cuerpo.size())};
    return app->pedir(std::move(p));
  };
  // Each piece is put in place off the loop, and answered once it is there;
  // the call is routed on the loop after its last piece.
  auto primera = pieza(0);
  EXPECT_EQ(primera.desenlace(), canal::Desenlace::trozo);
  EXPECT_EQ(primera.esperar(), (Respuesta{true, "null"}));
  auto segunda = pieza(1);
  EXPECT_EQ(segunda.desenlace(), canal::Desenlace::diferida);
  EXPECT_EQ(segunda.esperar(), (Respuesta{true, "null"}));
  EXPECT_EQ(recibidas, std::vector<std::string>{cuerpo});

  // The window's page changes between the pieces: the call is gone.
  pieza(0).esperar();
  EXPECT_EQ(app->canal().llamadas_en_trozos(), 1u);
  // Navigating the window drops its unfinished calls, and a later piece finds no call.
  ASSERT_TRUE(app->ventana("main")->navegar("quillora://localhost/otra.html"));
  EXPECT_EQ(app->canal().llamadas_en_trozos(), 0u);
  EXPECT_EQ(pieza(1).esperar(), (Respuesta{false, "invalid payload piece: no such call"}));
  // And when the window goes.
  pieza(0).esperar();
  // Closing the window, once the loop handles the close, also drops its unfinished calls.
  ASSERT_TRUE(app->ventana("main")->cerrar());
  app->bombear();
  EXPECT_EQ(app->canal().llamadas_en_trozos(), 0u);
  EXPECT_EQ(recibidas.size(), 1u);
}

TEST(Llamadas, UnaLlamadaSinSuSiguientePiezaSeSueltaALosTreintaSegundos) {
  using namespace std::chrono_literals;
  std::vector<std::string> recibidas;
  auto app = AplicacionSimulada::crear(std::nullopt, nullptr, [&](Llamada&& ll) {
    recibidas.push_back(std::get<CargaJson>(ll.carga).texto);
    ll.respuesta->exito("null");
    return true;
  });
  ASSERT_TRUE(app->crear_ventana(AjustesDeVentana{.etiqueta = "main"}));
  // The body is 32 bytes, split into pieces of 10, 10 and the remaining 12.
  const std::string cuerpo = "{\"a\":\"" + std::string(24, 'x') + "\"}";  // 3 pieces of 10
  auto pieza = [&](char id, size_t i) {
    canal::PeticionDeCanal p{
        "eco",
        std::string(canal::TIPO_JSON),
        cuerpo.substr(10 * i, i == 2 ? std::string::npos : 10),
        app->canal().clave().texto(),
        propia.origen,
        propia.ventana,
        propia.vista,
        std::string(32, id) + " " + std::to_string(i) + " 3 " + std::to_string(cuerpo.size())};
    return app->pedir(std::move(p)).esperar();
  };
  const std::optional<Respuesta> nulo = Respuesta{true, "null"};
  const std::optional<Respuesta> sin_llamada =
      Respuesta{false, "invalid payload piece: no such call"};
  // Advances the fake clock, pumps so that due timers fire, and returns how many calls are still
  // in pieces.
  auto avanzar = [&](std::chrono::milliseconds t) {
    app->avanzar_reloj(t);
    app->bombear();
    return app->canal().llamadas_en_trozos();
  };

  // Nothing after its first piece: 30 s later the call and its bytes go,
  // though no other piece ever comes.
  EXPECT_EQ(pieza('a', 0), nulo);
  // The bytes held for an unfinished call equal the full declared length as soon as the first
  // piece arrives.
  EXPECT_EQ(app->canal().bytes_en_trozos(), cuerpo.size());
  EXPECT_EQ(avanzar(29s), 1u);
  EXPECT_EQ(avanzar(1s), 0u);
  EXPECT_EQ(app->canal().bytes_en_trozos(), 0u);
  EXPECT_EQ(pieza('a', 1), sin_llamada);

  // Each piece gives it 30 s from its own arrival.
  EXPECT_EQ(pieza('b', 0), nulo);
  // Each piece restarts the 30-second timer, so the call lives 40 s after its first piece.
  EXPECT_EQ(avanzar(20s), 1u);
  EXPECT_EQ(pieza('b', 1), nulo);
  EXPECT_EQ(avanzar(20s), 1u);  // 40 s after the first piece
  EXPECT_EQ(avanzar(10s), 0u);  // 30 s after the second

  // In time, it completes, and the timers left behind find nothing.
  EXPECT_EQ(pieza('c', 0), nulo);
  EXPECT_EQ(avanzar(29s), 1u);
  EXPECT_EQ(pieza('c', 1), nulo);
  EXPECT_EQ(avanzar(29s), 1u);
  EXPECT_EQ(pieza('c', 2), nulo);
  EXPECT_EQ(recibidas, std::vector<std::string>{cuerpo});
  // Timers left over from the finished call find nothing to drop, and no timers remain afterwards.
  EXPECT_EQ(avanzar(60s), 0u);
  EXPECT_EQ(app->temporizados(), 0u);

  // A web view that goes takes its unfinished calls and their bytes along.
  EXPECT_EQ(pieza('d', 0), nulo);
  EXPECT_EQ(app->canal().bytes_en_trozos(), cuerpo.size());
  ASSERT_TRUE(app->ventana("main")->cerrar());
  app->bombear();
  EXPECT_EQ(app->canal().llamadas_en_trozos(), 0u);
  EXPECT_EQ(app->canal().bytes_en_trozos(), 0u);
  EXPECT_EQ(recibidas.size(), 1u);
}

TEST(Llamadas, ElRelojDelBucleSoloLoMueveLaPrueba) {
  using namespace std::chrono_literals;
  auto app = AplicacionSimulada::crear(std::nullopt);
  std::vector<std::string> orden;
  // A zero delay runs on the first pump. Later tasks run in order of due time, and tasks due at
  // the same time run in the order they were queued, so "b" runs before "c".
  app->en_el_bucle_tras(2s, [&] { orden.push_back("b"); });
  app->en_el_bucle_tras(1s, [&] { orden.push_back("a"); });
  app->en_el_bucle_tras(2s, [&] { orden.push_back("c"); });
  app->en_el_bucle_tras(0s, [&] { orden.push_back("ya"); });
  EXPECT_EQ(app->bombear(), 1u);
  EXPECT_EQ(app->temporizados(), 3u);
  // 999 ms is short of the first 1 s task, so nothing runs.
  app->avanzar_reloj(999ms);
  EXPECT_EQ(app->bombear(), 0u);
  app->avanzar_reloj(5s);
  EXPECT_EQ(app->bombear(), 3u);
  EXPECT_EQ(orden, (std::vector<std::string>{"ya", "a", "b", "c"}));
}

TEST(Llamadas, UnaLlamadaDesdeOtroHiloEsperaAlBucle) {
  std::thread::id donde;
  auto app = AplicacionSimulada::crear(std::nullopt, nullptr, [&](Llamada&& ll) {
    donde = std::this_thread::get_id();
    ll.respuesta->exito("null");
    return true;
  });
  // A call made from another thread is only queued, so it has no outcome until someone pumps.
  auto ll = std::async(std::launch::async, [&] { return app->llamar(propia, "x"); }).get();
  EXPECT_EQ(ll.desenlace(), std::nullopt);  // not taken yet: nobody pumped
  EXPECT_EQ(app->pendientes(), 1u);
  // `esperar` pumps on the test thread, so the handler runs there.
  EXPECT_EQ(ll.esperar(), (Respuesta{true, "null"}));
  EXPECT_EQ(ll.desenlace(), canal::Desenlace::al_programa);
  EXPECT_EQ(donde, std::this_thread::get_id());  // the thread that pumped
}

// ----------------------------------------------------- building and running

namespace {

// State registered with `gestionar`, which the hook increments from the loop.
struct Contador {
  int n = 0;
};

// Selects the step, if any, in which an `Anotador` fails.
enum class Falla { nunca, antes_de_la_pantalla, al_preparar };

// Records each build step by name into a shared vector, and fails at the step chosen by `Falla`.
class Anotador : public Complemento {
 public:
  Anotador(std::string nombre, std::vector<std::string>& orden, Falla falla = Falla::nunca)
      : nombre_(std::move(nombre)), orden_(orden), falla_(falla) {}
  std::string nombre() const override { return nombre_; }
  Resultado<void> antes_de_la_pantalla(const Contexto&) override {
    orden_.push_back(nombre_ + " antes");
    if (falla_ == Falla::antes_de_la_pantalla)
      return std::unexpected("el complemento " + nombre_ + " no vio la pantalla");
    return {};
  }
  Resultado<void> preparar(Aplicacion& app, const Contexto& contexto) override {
    // Records whether the managed `Contador` is visible and whether the context lists windows at
    // preparation time.
    orden_.push_back(nombre_ + (app.estado<Contador>() ? " con estado" : " sin estado") +
                     (contexto.ventanas.empty() ? "" : " y ventanas"));
    if (falla_ == Falla::al_preparar)
      return std::unexpected("el complemento " + nombre_ + " no arrancó");
    return {};
  }

 private:
  std::string nombre_;
  // Held by reference, so the vector must outlive the complement.
  std::vector<std::string>& orden_;
  Falla falla_;
};

// A context with an identity and one centred 1280x800 window labelled "main".
Contexto contexto_con_main() {
  Contexto c;
  c.identidad = {"Quillora", "0.6.2", "com.brenwick.quillora"};
  c.ventanas.push_back(ajustes("main", TamanoLogico{1280, 800}, true));
  return c;
}

}  // namespace

TEST(Plataforma, EjecutarCreaLasVentanasYLuegoLlamaAlGanchoUnaVez) {
  std::vector<std::string> orden;
  int ganchos = 0;
  Constructor c;
  c.complemento(std::make_unique<Anotador>("instancia", orden))
      .gestionar(std::make_shared<Contador>())
      .complemento(std::make_unique<Anotador>("atajos", orden))
      .gancho([&](Aplicacion& app) -> Resultado<void> {
        ++ganchos;
        EXPECT_TRUE(app.en_hilo_del_bucle());
        auto main = app.ventana("main");
        EXPECT_NE(main, nullptr);
        if (main) (void)main->fijar_titulo("Quillora v0.6.2");
        app.en_el_bucle([&app] { app.estado<Contador>()->n++; });
        return {};
      })
      .comandos([](Llamada&& ll) {
        ll.respuesta->exito("\"0.6.2\"");
        return true;
      });
  auto app = construir_aplicacion(std::move(c), contexto_con_main());
  ASSERT_TRUE(app);
  // First every complement's `antes_de_la_pantalla` runs in order, then every `preparar`. The
  // managed state is visible to both, even to the complement added before `gestionar`.
  EXPECT_THAT(orden,
              ElementsAre("instancia antes", "atajos antes", "instancia con estado y ventanas",
                          "atajos con estado y ventanas"));
  auto sim = ultima_aplicacion();
  ASSERT_EQ(sim, *app);
  // Windows are created only when `ejecutar` runs, so none exist yet after building.
  EXPECT_EQ(sim->ventana("main"), nullptr);  // not before the loop is ready
  ASSERT_NE(sim->contexto(), nullptr);

  // Running creates the windows, then calls the hook once. Work the hook queued with `en_el_bucle`
  // runs during the same `ejecutar`.
  EXPECT_EQ(ejecutar(*app), 0);
  EXPECT_EQ(ganchos, 1);
  EXPECT_EQ((*app)->estado<Contador>()->n, 1);  // the hook's work ran on the loop
  EXPECT_THAT(sim->cambios(),
              ElementsAre("crear_ventana(main)", "main.fijar_titulo(Quillora v0.6.2)"));
  EXPECT_EQ(sim->ventana_simulada("main")->tamano_interior()->ancho, 1280u);

  EXPECT_EQ(ejecutar(*app), 0);  // runs the loop again, never the hook
  EXPECT_EQ(ganchos, 1);
  // The command handler answers the same way for any command name.
  auto ll = sim->llamar(propia, "version_de_la_app");
  EXPECT_EQ(ll.desenlace(), canal::Desenlace::al_programa);
  EXPECT_EQ(ll.respuesta()->contenido, "\"0.6.2\"");
}

TEST(Plataforma, UnComplementoQueFallaDetieneLaConstruccion) {
  struct Caso {
    Falla falla;
    std::string error;
    std::vector<std::string> orden;
    bool hecha;  // whether the application object was made
  };
  // A failure before the display stops the build before the application object exists, and later
  // complements are not called. A failure in `preparar` comes after the object is made, and later
  // `preparar` calls are skipped.
  const std::vector<Caso> casos{
      // Before the display no application exists yet.
      {Falla::antes_de_la_pantalla,
       "el complemento primero no vio la pantalla",
       {"primero antes"},
       false},
      {Falla::al_preparar,
       "el complemento primero no arrancó",
       {"primero antes", "segundo antes", "primero sin estado"},
       true},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.error);
    auto antes = ultima_aplicacion();
    std::vector<std::string> orden;
    Constructor c;
    c.complemento(std::make_unique<Anotador>("primero", orden, caso.falla))
        .complemento(std::make_unique<Anotador>("segundo", orden));
    auto app = construir_aplicacion(std::move(c), Contexto{});
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), caso.error);
    EXPECT_EQ(orden, caso.orden);
    EXPECT_EQ(ultima_aplicacion() != antes, caso.hecha);
    if (caso.hecha) {
      // The application made even from an empty context carries an identifier.
      EXPECT_EQ(ultima_aplicacion()->identidad().identificador, "com.brenwick.quillora");
    }
  }
}

TEST(Plataforma, SalirDetieneElBucleConSuEstadoYLaCasaVieneDelEntorno) {
  ::setenv("QUILLORA_CASA_SIMULADA", "/tmp/casa-simulada", 1);
  Constructor c;
  c.gancho([](Aplicacion& app) -> Resultado<void> {
    // `salir(3)` makes `ejecutar` return 3 and stops the loop, so the emit queued after it is left
    // pending and never runs.
    app.en_el_bucle([&app] { app.salir(3); });
    app.en_el_bucle([&app] { (void)app.emitir("tarde", "null"); });
    return {};
  });
  auto app = construir_aplicacion(std::move(c), Contexto{});
  ::unsetenv("QUILLORA_CASA_SIMULADA");
  ASSERT_TRUE(app);
  EXPECT_EQ(ejecutar(*app), 3);
  auto sim = ultima_aplicacion();
  EXPECT_TRUE(sim->eventos().empty());  // nothing runs after salir
  EXPECT_EQ(sim->pendientes(), 1u);
  EXPECT_EQ(*(*app)->carpeta_de_descargas(), std::filesystem::path("/tmp/casa-simulada/Downloads"));
}

TEST(PlataformaMuerte, UnGanchoQueFallaAbortaComoElToolkitReal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A hook that fails aborts with "Failed to setup app: " followed by its message. A failed
  // creation of the main window during `ejecutar` aborts the same way with the creation error.
  EXPECT_DEATH(
      {
        Constructor c;
        c.gancho([](Aplicacion&) -> Resultado<void> {
          return std::unexpected(std::string("sin main"));
        });
        auto app = construir_aplicacion(std::move(c), Contexto{});
        ejecutar(*app);
      },
      "Failed to setup app: sin main");
  EXPECT_DEATH(
      {
        Constructor c;
        auto app = construir_aplicacion(std::move(c), contexto_con_main());
        ultima_aplicacion()->fallar("crear_ventana:main", "no hay pantalla");
        ejecutar(*app);
      },
      "Failed to setup app: no hay pantalla");
}

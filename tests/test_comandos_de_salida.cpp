// The six output-window commands on the in-memory toolkit, with salida.json
// in a real temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ayuda/paginas.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/main/comandos.hpp"
#include "src/salida/salida.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using kit::Monitor;
using kit::TamanoFisico;
using kit::TamanoLogico;
using kit::simulado::AplicacionSimulada;
using kit::simulado::Respuesta;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// This is the status reported with no output window. It shows one monitor even when more are set,
// as CerrarYEstado checks with two.
const std::string CERRADO =
    "{\"abierta\":false,\"ancho\":0,\"alto\":0,\"escala\":1.0,\"aviso\":null,\"sitio\":null,\"al_"
    "fondo\":false,"
    "\"monitores\":1}";

class ComandosDeSalida : public ::testing::Test {
 protected:
  ComandosDeSalida() {
    std::string plantilla = (fs::temp_directory_path() / "comandos-salida-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer. The app is
    // built on this folder, so ruta_de_salida resolves inside it.
    casa = ::mkdtemp(plantilla.data());
    app = ayuda::con_el_programa(casa);
  }
  ~ComandosDeSalida() override {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(casa, ec);
  }

  // A synchronous command, run in place on the loop's thread.
  // A synchronous command, run in place on the loop's thread by the dispatcher.
  Respuesta correr(std::string nombre, std::string carga = "{}") {
    auto ll = app->llamar(ayuda::panel(), std::move(nombre), std::move(carga));
    // A synchronous command has already been answered when llamar returns, so no waiting is done.
    EXPECT_EQ(ll.veces_respondida(), 1);
    return ll.respuesta().value_or(Respuesta{false, "<sin respuesta>"});
  }

  // An asynchronous command, which the dispatcher runs on a worker. The
  // loop is not pumped meanwhile, so a close it asks for is still pending
  // when it builds.
  Respuesta en_tarea(std::string nombre, std::string carga) {
    auto ll = app->llamar(ayuda::panel(), std::move(nombre), std::move(carga));
    // The wait polls every 50 µs, up to 200000 times (about ten seconds), before falling back to
    // the marker answer.
    for (int i = 0; i < 200000 && !ll.respuesta(); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    EXPECT_EQ(ll.veces_respondida(), 1);
    return ll.respuesta().value_or(Respuesta{false, "<sin respuesta>"});
  }

  Respuesta abrir(bool siempre_encima = false,
                  std::string url = "https://panel.brenwick.com/salida/abc") {
    // siempreEncima is written as the JSON literal true or false, and the URL is escaped.
    return en_tarea("abrir_salida", "{\"url\":" + kit::json::cadena(url) + ",\"siempreEncima\":" +
                                        (siempre_encima ? "true" : "false") + "}");
  }

  // A 400×300 main window is created and moved 10 pixels inside monitor m, so m becomes main's
  // current monitor.
  void con_main_en(const Monitor& m) {
    kit::AjustesDeVentana a;
    a.etiqueta = "main";
    a.url = "https://panel.brenwick.com/";
    a.tamano = TamanoLogico{400, 300};
    ASSERT_TRUE(app->crear_ventana(a));
    ASSERT_TRUE(app->ventana("main")->mover({m.posicion.x + 10, m.posicion.y + 10}));
  }

  fs::path archivo() { return *ruta_de_salida(*app); }
  std::string contenido() {
    // The whole file is read as bytes; a missing file gives an empty string.
    std::ifstream f(archivo(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  fs::path casa;
  std::shared_ptr<AplicacionSimulada> app;
};

// Two 1920×1080 monitors sit side by side at scale 1.0.
const Monitor uno{"uno", {0, 0}, {1920, 1080}, 1.0};
const Monitor dos{"dos", {1920, 0}, {1920, 1080}, 1.0};

}  // namespace

// --------------------------------------------------------------- abrir_salida

TEST_F(ComandosDeSalida, LaEscaleraSegunElMonitorDeMain) {
  struct Caso {
    Monitor monitor;
    TamanoFisico tamano;
    bool aviso;
    std::string fijado;
  };
  // The cases fit this rule: take the largest of 1080×1920, 720×1280, 540×960 and 360×640 physical
  // whose height fits the monitor, or 360×640 when none does (case e, 600 tall). Any size but
  // 1080×1920 carries a notice.
  const Caso casos[] = {
      {{"a", {0, 0}, {2560, 1440}, 1.0}, {720, 1280}, true, "salida.fijar_tamano(logico 720x1280)"},
      {{"b", {0, 0}, {3840, 2160}, 2.0},
       {1080, 1920},
       false,
       "salida.fijar_tamano(logico 540x960)"},
      {{"c", {0, 0}, {1920, 1080}, 1.0}, {540, 960}, true, "salida.fijar_tamano(logico 540x960)"},
      {{"d", {0, 0}, {1280, 720}, 1.0}, {360, 640}, true, "salida.fijar_tamano(logico 360x640)"},
      {{"e", {0, 0}, {1000, 600}, 1.0}, {360, 640}, true, "salida.fijar_tamano(logico 360x640)"},
      {{"f", {0, 0}, {1080, 1920}, 1.0},
       {1080, 1920},
       false,
       "salida.fijar_tamano(logico 1080x1920)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.monitor.nombre);
    // Each case builds a fresh app, so the previous case's window does not hold the label.
    app = ayuda::con_el_programa(casa);
    // The primary is a big one elsewhere: the monitor of "main" counts.
    app->fijar_monitores({{"grande", {-5000, 0}, {3840, 2160}, 1.0}, c.monitor}, 0);
    con_main_en(c.monitor);
    // The log is cleared so that cambios holds only this opening.
    app->limpiar_registro();
    auto r = abrir();
    const std::string medida = std::to_string(c.tamano.ancho) + "×" + std::to_string(c.tamano.alto);
    // Two monitors are counted in the status: the big one and the case's own.
    EstadoDeSalida esperado{true,         c.tamano.ancho, c.tamano.alto, c.monitor.escala,
                            std::nullopt, std::nullopt,   false,         2};
    if (c.aviso) esperado.aviso = "Salida a " + medida + ": usa un monitor más alto para 1080p.";
    EXPECT_EQ(r, (Respuesta{true, escribir_estado_de_salida(esperado)}));

    auto v = app->ventana_simulada("salida");
    ASSERT_NE(v, nullptr);
    auto a = v->ajustes();
    EXPECT_EQ(a.titulo, "Quillora Salida " + medida);
    // The logical size is the physical size divided by the scale. For example, case b gives 1080/2
    // = 540 and 1920/2 = 960.
    EXPECT_EQ(std::get<TamanoLogico>(a.tamano),
              (TamanoLogico{c.tamano.ancho / c.monitor.escala, c.tamano.alto / c.monitor.escala}));
    EXPECT_EQ(a.url, "https://panel.brenwick.com/salida/abc");
    EXPECT_FALSE(a.decoraciones);
    EXPECT_FALSE(a.enfocada);
    EXPECT_TRUE(a.centrada);
    EXPECT_TRUE(a.redimensionable);
    EXPECT_FALSE(a.siempre_encima);
    EXPECT_FALSE(a.siempre_al_fondo);
    EXPECT_EQ(a.tamano_minimo, std::nullopt);
    EXPECT_EQ(a.agente_de_usuario, std::nullopt);
    // The window is built resizable, then made fixed once its size is set, as the last logged
    // change shows.
    EXPECT_FALSE(v->redimensionable());
    EXPECT_THAT(app->cambios(), ElementsAre("crear_ventana(salida)", c.fijado,
                                            "salida.fijar_redimensionable(false)"));
  }
}

TEST_F(ComandosDeSalida, MonitorDeReferenciaSinMainSinMonitorYSinNada) {
  // No window "main": the primary.
  app->fijar_monitores({uno, {"p", {1920, 0}, {3840, 2160}, 2.0}}, 1);
  EXPECT_THAT(abrir().contenido,
              HasSubstr("\"ancho\":1080,\"alto\":1920,\"escala\":2.0,\"aviso\":null"));
  ASSERT_TRUE(correr("cerrar_salida").exito);
  // The close only takes effect when the loop runs. Without pumping, the next opening would find
  // the label still taken.
  app->bombear();

  // "main" on no monitor: the primary too.
  con_main_en(uno);
  // When main reports no monitor, the primary is used again.
  app->ventana_simulada("main")->fijar_monitor_desconocido(true);
  EXPECT_THAT(abrir().contenido, HasSubstr("\"ancho\":1080,\"alto\":1920,\"escala\":2.0"));
  ASSERT_TRUE(correr("cerrar_salida").exito);
  app->bombear();

  // No monitor known at all: 1920 x 1080 at 1.0 stands in; one monitor counted.
  app->fallar("main.monitor_actual", "sin monitor");
  app->fallar("monitor_principal", "sin principal");
  app->fallar("monitores", "sin lista");
  EXPECT_EQ(abrir(true),
            (Respuesta{true,
                       "{\"abierta\":true,\"ancho\":540,\"alto\":960,\"escala\":1.0,\"aviso\":"
                       "\"Salida a 540×960: usa un monitor más alto para 1080p.\",\"sitio\":null,"
                       "\"al_fondo\":false,\"monitores\":1}"}));
  // The siempreEncima argument is set when the window is built.
  EXPECT_TRUE(app->ventana_simulada("salida")->ajustes().siempre_encima);
}

TEST_F(ComandosDeSalida, AlAbrirVuelvenElSitioYLaCapaRecordados) {
  app->fijar_monitores({uno});
  con_main_en(uno);
  // The file remembers al_fondo true and the top-right place.
  guardar_recordado(*app, true, Sitio::arriba_derecha);
  app->limpiar_registro();

  // The bottom layer wins over siempreEncima true: top is switched off before bottom is switched
  // on.
  auto r = abrir(/*siempre_encima=*/true);
  EXPECT_EQ(
      r,
      (Respuesta{true,
                 "{\"abierta\":true,\"ancho\":540,\"alto\":960,\"escala\":1.0,\"aviso\":\"Salida a "
                 "540×960: usa un monitor más alto para 1080p.\",\"sitio\":\"arriba-derecha\","
                 "\"al_fondo\":true,\"monitores\":1}"}));
  // Place first, then the layer: top off, then bottom on.
  EXPECT_THAT(
      app->cambios(),
      ElementsAre("crear_ventana(salida)", "salida.fijar_tamano(logico 540x960)",
                  "salida.fijar_redimensionable(false)", "salida.mover(1368,12)",
                  "salida.fijar_siempre_encima(false)", "salida.fijar_siempre_al_fondo(true)"));
  auto v = app->ventana_simulada("salida");
  EXPECT_FALSE(v->siempre_encima());
  EXPECT_TRUE(v->siempre_al_fondo());
  // The x is 1920 − 540 − 12 = 1368, and the y is 12. The window sits 12 pixels in from the
  // top-right corner.
  EXPECT_EQ(v->posicion_fisica(), (kit::PosicionFisica{1368, 12}));
}

TEST_F(ComandosDeSalida, LoRecordadoQueNoSePuedeAplicarSeIgnora) {
  app->fijar_monitores({uno});
  con_main_en(uno);
  // Failures while applying the remembered place or layer are ignored. The opening still succeeds,
  // and the status reports what was remembered.
  guardar_recordado(*app, true, Sitio::centro);
  app->fallar("salida.mover", "quieta");
  app->fallar("salida.fijar_siempre_encima", "no");
  app->fallar("salida.fijar_siempre_al_fondo", "tampoco");
  auto r = abrir();
  EXPECT_TRUE(r.exito) << r.contenido;
  EXPECT_THAT(r.contenido, HasSubstr("\"sitio\":\"centro\",\"al_fondo\":true"));

  // al_fondo false: no layer call at all, and siempreEncima stays.
  ASSERT_TRUE(correr("cerrar_salida").exito);
  app->bombear();
  app->no_fallar("salida.mover");
  // With no place and al_fondo false, there is no move and no layer call. siempreEncima true stays
  // as it was set at build.
  guardar_recordado(*app, false, std::nullopt);
  app->limpiar_registro();
  EXPECT_THAT(abrir(true).contenido, HasSubstr("\"sitio\":null,\"al_fondo\":false"));
  EXPECT_THAT(app->cambios(),
              ElementsAre("crear_ventana(salida)", "salida.fijar_tamano(logico 540x960)",
                          "salida.fijar_redimensionable(false)"));
}

TEST_F(ComandosDeSalida, OtraAperturaEncuentraLaEtiquetaTodaviaTomada) {
  app->fijar_monitores({uno});
  // A second opening closes the old window, but the close waits for the loop, so building the new
  // one is refused.
  ASSERT_TRUE(abrir().exito);
  auto vieja = app->ventana_simulada("salida");

  // The close waits for the loop, so the build right after it is refused...
  EXPECT_EQ(abrir(),
            (Respuesta{false,
                       "No se pudo abrir la ventana de salida: a window with the label `salida` "
                       "already exists"}));
  EXPECT_TRUE(vieja->cerrada());
  // ...and the old window goes all the same once the loop handles it.
  app->bombear();
  EXPECT_EQ(app->ventana("salida"), nullptr);
  ASSERT_TRUE(abrir().exito);
  // After pumping, a new opening succeeds with a different window object.
  EXPECT_NE(app->ventana_simulada("salida"), vieja);
}

TEST_F(ComandosDeSalida, DireccionInvalidaCierraLaVieja) {
  app->fijar_monitores({uno});
  ASSERT_TRUE(abrir().exito);
  // The rejected URLs are: no scheme, empty, scheme only, and a port above 65535.
  for (std::string mala : {"panel.brenwick.com/salida", "", "https://", "https://x:70000/"}) {
    EXPECT_EQ(abrir(false, mala), (Respuesta{false, "La dirección de la salida no es válida."}))
        << mala;
  }
  // The old window was closed by the first rejected opening and is gone once the loop runs.
  app->bombear();
  EXPECT_EQ(app->ventana("salida"), nullptr);
  // Any scheme is accepted.
  EXPECT_TRUE(abrir(false, "file:///tmp/salida.html").exito);
}

TEST_F(ComandosDeSalida, FallosAlConstruirYAlFijarElTamano) {
  app->fijar_monitores({uno});
  // Failures are keyed "crear_ventana:" followed by the label, so only building this window fails.
  app->fallar("crear_ventana:salida", "sin ventanas");
  EXPECT_EQ(abrir(), (Respuesta{false, "No se pudo abrir la ventana de salida: sin ventanas"}));
  app->no_fallar("crear_ventana:salida");
  app->fallar("salida.fijar_tamano", "no cabe");
  // A size failure is reported, but the window that was built is not closed.
  EXPECT_EQ(abrir(), (Respuesta{false, "No se pudo fijar el tamaño de la salida: no cabe"}));
  EXPECT_NE(app->ventana("salida"), nullptr);  // it stays open
}

// --------------------------------------------- arguments before anything else

TEST_F(ComandosDeSalida, LosArgumentosSeLeenAntesQueNada) {
  app->fijar_monitores({uno});
  // No output window, yet the argument errors come first.
  EXPECT_EQ(
      correr("salida_al_fondo"),
      (Respuesta{
          false,
          "invalid args `fondo` for command `salida_al_fondo`: command salida_al_fondo missing "
          "required key fondo"}));
  // A payload that is present but of the wrong type is reported with the expected type.
  EXPECT_EQ(
      correr("salida_al_fondo", "{\"fondo\":1}"),
      (Respuesta{false,
                 "invalid args `fondo` for command `salida_al_fondo`: invalid type: integer `1`, "
                 "expected a boolean"}));
  // Places are matched exactly, so an uppercase name is refused, and the message lists every
  // accepted spelling.
  EXPECT_EQ(
      correr("colocar_salida", "{\"sitio\":\"CENTRO\"}"),
      (Respuesta{
          false,
          "invalid args `sitio` for command `colocar_salida`: unknown variant `CENTRO`, expected "
          "one of `abajo-izquierda`, `abajo-derecha`, `arriba-izquierda`, `arriba-derecha`, "
          "`centro`, `monitor-secundario`"}));
  EXPECT_EQ(correr("salida_siempre_encima", "[]"),
            (Respuesta{false,
                       "invalid args `encima` for command `salida_siempre_encima`: command "
                       "salida_siempre_encima missing required key encima"}));

  // abrir_salida without siempreEncima leaves an open output window be.
  ASSERT_TRUE(abrir().exito);
  app->limpiar_registro();
  // Argument errors come back before anything touches the open window, as the empty change list
  // confirms.
  EXPECT_EQ(
      en_tarea("abrir_salida", "{\"url\":\"https://panel.brenwick.com/\"}"),
      (Respuesta{false,
                 "invalid args `siempreEncima` for command `abrir_salida`: command abrir_salida "
                 "missing required key siempreEncima"}));
  EXPECT_EQ(
      en_tarea("abrir_salida", "{\"siempreEncima\":true}"),
      (Respuesta{false,
                 "invalid args `url` for command `abrir_salida`: command abrir_salida missing "
                 "required key url"}));
  EXPECT_THAT(app->cambios(), ElementsAre());

  // A place refused by the reader moves nothing and saves nothing.
  EXPECT_FALSE(correr("colocar_salida", "{\"sitio\":{\"centro\":1}}").exito);
  EXPECT_THAT(app->cambios(), ElementsAre());
  // The refused place left no file behind.
  EXPECT_FALSE(fs::exists(archivo()));
}

// ------------------------------------------------- cerrar and estado

TEST_F(ComandosDeSalida, CerrarYEstado) {
  app->fijar_monitores({uno, dos});
  guardar_recordado(*app, true, Sitio::centro);
  const std::string recordado = contenido();

  // No window: the closed status, whatever the file remembers.
  EXPECT_EQ(correr("estado_de_salida"), (Respuesta{true, CERRADO}));
  EXPECT_EQ(correr("cerrar_salida"), (Respuesta{true, CERRADO}));

  ASSERT_TRUE(abrir().exito);
  // With the scale forced to 1.25, the inner size of 540×960 logical reads as 540×1.25 = 675 by
  // 960×1.25 = 1200.
  app->ventana_simulada("salida")->fijar_escala_fija(1.25);
  EXPECT_EQ(
      correr("estado_de_salida"),
      (Respuesta{true,
                 "{\"abierta\":true,\"ancho\":675,\"alto\":1200,\"escala\":1.25,\"aviso\":null,"
                 "\"sitio\":\"centro\",\"al_fondo\":true,\"monitores\":2}"}));
  app->fallar("salida.tamano_interior", "x");
  app->fallar("salida.factor_de_escala", "x");
  app->fallar("monitores", "x");
  // When the queries fail, the size drops to 0, the scale to 1.0 and the count to 1, while the
  // place and layer still come from the file.
  EXPECT_EQ(correr("estado_de_salida"),
            (Respuesta{true,
                       "{\"abierta\":true,\"ancho\":0,\"alto\":0,\"escala\":1.0,\"aviso\":null,"
                       "\"sitio\":\"centro\",\"al_fondo\":true,\"monitores\":1}"}));

  app->fallar("salida.cerrar", "no se cierra");
  // A failed close still answers with the closed status.
  EXPECT_EQ(correr("cerrar_salida"), (Respuesta{true, CERRADO}));
  app->no_fallar("salida.cerrar");
  app->limpiar_registro();
  EXPECT_EQ(correr("cerrar_salida"), (Respuesta{true, CERRADO}));
  EXPECT_THAT(app->cambios(), ElementsAre("salida.cerrar()"));
  app->bombear();
  EXPECT_EQ(app->ventana("salida"), nullptr);
  // Closing leaves salida.json exactly as it was.
  EXPECT_EQ(contenido(), recordado);
}

// ----------------------------------------------------------- colocar_salida

TEST_F(ComandosDeSalida, ColocarGuardaElSitioYConservaElFondo) {
  app->fijar_monitores({{"grande", {0, 0}, {3840, 2160}, 2.0}});
  EXPECT_EQ(correr("colocar_salida", "{\"sitio\":\"centro\"}"),
            (Respuesta{false, "La salida no está abierta."}));
  EXPECT_FALSE(fs::exists(archivo()));

  ASSERT_TRUE(abrir().exito);  // 1080 x 1920
  guardar_recordado(*app, true, std::nullopt);
  // The object form with a null value is accepted. The place is saved, and the remembered al_fondo
  // true is kept.
  EXPECT_EQ(
      correr("colocar_salida", "{\"sitio\":{\"centro\":null}}"),
      (Respuesta{true,
                 "{\"abierta\":true,\"ancho\":1080,\"alto\":1920,\"escala\":2.0,\"aviso\":null,"
                 "\"sitio\":\"centro\",\"al_fondo\":true,\"monitores\":1}"}));
  EXPECT_EQ(leer_recordado(*app), (Recordado{Sitio::centro, true}));

  // A failed move changes nothing remembered.
  app->fallar("salida.mover", "quieta");
  EXPECT_EQ(correr("colocar_salida", "{\"sitio\":\"abajo-izquierda\"}"),
            (Respuesta{false, "No se pudo mover la salida: quieta"}));
  EXPECT_EQ(leer_recordado(*app), (Recordado{Sitio::centro, true}));
}

TEST_F(ComandosDeSalida, ColocarUnaSalidaEstrechaAvisa) {
  app->fijar_monitores({{"qhd", {0, 0}, {2560, 1440}, 1.0}});
  ASSERT_TRUE(abrir().exito);  // 720 x 1280
  // After moving the window, the status carries a notice naming its 720×1280 size. Nothing was
  // remembered about the layer, so it is saved as null.
  EXPECT_EQ(correr("colocar_salida", "{\"sitio\":\"abajo-derecha\"}"),
            (Respuesta{
                true,
                "{\"abierta\":true,\"ancho\":720,\"alto\":1280,\"escala\":1.0,\"aviso\":\"Salida a "
                "720×1280: al moverla cambió la escala del monitor.\",\"sitio\":\"abajo-derecha\","
                "\"al_fondo\":false,\"monitores\":1}"}));
  // Nothing was remembered about the layer: it stays absent.
  EXPECT_EQ(contenido(), "{\n  \"sitio\": \"abajo-derecha\",\n  \"al_fondo\": null\n}");
}

// ------------------------------------------------ salida_al_fondo and encima

TEST_F(ComandosDeSalida, AlFondoYSiempreEncima) {
  app->fijar_monitores({uno});
  EXPECT_EQ(correr("salida_al_fondo", "{\"fondo\":true}"),
            (Respuesta{false, "La salida no está abierta."}));
  EXPECT_EQ(correr("salida_siempre_encima", "{\"encima\":true}"),
            (Respuesta{false, "La salida no está abierta."}));
  EXPECT_FALSE(fs::exists(archivo()));

  ASSERT_TRUE(abrir(true).exito);
  guardar_recordado(*app, std::nullopt, Sitio::arriba_izquierda);
  app->limpiar_registro();
  // Going to the bottom first clears always-on-top, then sets bottom, and remembers al_fondo true
  // while keeping the place.
  EXPECT_EQ(correr("salida_al_fondo", "{\"fondo\":true}"), (Respuesta{true, "null"}));
  EXPECT_THAT(app->cambios(), ElementsAre("salida.fijar_siempre_encima(false)",
                                          "salida.fijar_siempre_al_fondo(true)"));
  EXPECT_EQ(leer_recordado(*app), (Recordado{Sitio::arriba_izquierda, true}));

  app->limpiar_registro();
  // Leaving the bottom only clears that flag; always-on-top is not restored. The file is saved
  // pretty-printed with false.
  EXPECT_EQ(correr("salida_al_fondo", "{\"fondo\":false}"), (Respuesta{true, "null"}));
  EXPECT_THAT(app->cambios(), ElementsAre("salida.fijar_siempre_al_fondo(false)"));
  EXPECT_EQ(contenido(), "{\n  \"sitio\": \"arriba-izquierda\",\n  \"al_fondo\": false\n}");

  const std::string antes = contenido();
  app->fallar("salida.fijar_siempre_encima", "pegada");
  // When always-on-top cannot be cleared, going to the bottom fails with its own wording, and
  // salida_siempre_encima reports a different one.
  EXPECT_EQ(correr("salida_al_fondo", "{\"fondo\":true}"),
            (Respuesta{false, "No se pudo soltar la salida: pegada"}));
  EXPECT_EQ(correr("salida_siempre_encima", "{\"encima\":false}"),
            (Respuesta{false, "No se pudo cambiar la ventana: pegada"}));
  app->no_fallar("salida.fijar_siempre_encima");
  app->fallar("salida.fijar_siempre_al_fondo", "sin fondo");
  EXPECT_EQ(correr("salida_al_fondo", "{\"fondo\":true}"),
            (Respuesta{false, "No se pudo mandar la salida al fondo: sin fondo"}));
  // None of the failed changes rewrote the file.
  EXPECT_EQ(contenido(), antes);
  app->no_fallar("salida.fijar_siempre_al_fondo");

  // Always-on-top is not remembered: the next opening goes by its own argument.
  app->limpiar_registro();
  EXPECT_EQ(correr("salida_siempre_encima", "{\"encima\":true}"), (Respuesta{true, "null"}));
  EXPECT_THAT(app->cambios(), ElementsAre("salida.fijar_siempre_encima(true)"));
  EXPECT_EQ(contenido(), antes);
  ASSERT_TRUE(correr("cerrar_salida").exito);
  app->bombear();
  // The window is reopened with false and is not on top, so the earlier true was not carried over.
  ASSERT_TRUE(abrir(false).exito);
  EXPECT_FALSE(app->ventana_simulada("salida")->siempre_encima());
}

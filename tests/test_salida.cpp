// The output window's shared pieces: places, the remembered file, the status
// record, the exact pixel size and the placement on monitors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "kit/simulado/simulado.hpp"
#include "src/salida/salida.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using kit::Monitor;
using kit::TamanoFisico;
using kit::TamanoLogico;
using kit::simulado::AplicacionSimulada;
using ::testing::ElementsAre;

namespace {

// Makes a unique folder under the system temp directory; `mkdtemp` fills in the XXXXXX in the
// buffer. The destructor removes the whole tree and passes an `error_code`, so cleanup does not
// throw.
class CarpetaTemporal {
 public:
  CarpetaTemporal() {
    std::string plantilla = (fs::temp_directory_path() / "salida-XXXXXX").string();
    ruta = ::mkdtemp(plantilla.data());
  }
  ~CarpetaTemporal() {
    std::error_code ec;
    fs::remove_all(ruta, ec);
  }
  fs::path ruta;
};

std::string leer_archivo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void escribir_archivo(const fs::path& p, std::string_view t) {
  // Parents are created first, so a test can plant a file before the program has made its data
  // folder.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << t;
}

// Creates the window labelled "salida" at the given logical size and returns the simulator's
// handle to it, which exposes state and test controls.
std::shared_ptr<kit::simulado::VentanaSimulada> salida_de(AplicacionSimulada& app,
                                                          TamanoLogico tamano) {
  kit::AjustesDeVentana a;
  a.etiqueta = "salida";
  a.url = "https://panel.brenwick.com/salida";
  a.tamano = tamano;
  EXPECT_TRUE(app.crear_ventana(a));
  return app.ventana_simulada("salida");
}

// Two 1920x1080 monitors at scale 1, side by side; `dos` starts where `uno` ends, at x=1920.
const Monitor uno{"uno", {0, 0}, {1920, 1080}, 1.0};
const Monitor dos{"dos", {1920, 0}, {1920, 1080}, 1.0};

}  // namespace

// ------------------------------------------------------------------- Sitio

TEST(Sitio, NombresYLecturas) {
  // The six places round-trip: name, then identify, gives back the same place.
  for (int i = 0; i < 6; ++i) {
    auto s = static_cast<Sitio>(i);
    EXPECT_EQ(identificar_sitio(nombre_de_sitio(s)), s);
  }
  const std::string lista =
      "expected one of `abajo-izquierda`, `abajo-derecha`, `arriba-izquierda`, `arriba-derecha`, "
      "`centro`, "
      "`monitor-secundario`";
  // Matching is exact, so case or a leading space fails. The error lists all six names in order.
  EXPECT_EQ(identificar_sitio("Centro").error(), "unknown variant `Centro`, " + lista);
  EXPECT_EQ(identificar_sitio(" centro").error(), "unknown variant ` centro`, " + lista);

  struct Caso {
    std::string json;
    std::string esperado;  // the place's name, or the error
  };
  // A place is accepted as a bare string or as a one-key map whose value is null. An extra key, a
  // duplicate key or a non-null value is an error, and JSON escapes in the name are decoded first.
  const Caso casos[] = {
      {"\"abajo-derecha\"", "abajo-derecha"},
      {" {\"monitor-secundario\" : null}", "monitor-secundario"},
      {"\"arriba\\u002dderecha\"", "arriba-derecha"},
      {"\"Centro\"", "unknown variant `Centro`, " + lista},
      {"{\"Centro\":null}", "unknown variant `Centro`, " + lista},
      {"{\"centro\":1}", "invalid type: integer `1`, expected unit variant"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"centro\":null,\"centro\":null}", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected enum Sitio"},
      {"[\"centro\"]", "invalid type: sequence, expected enum Sitio"},
      {"null", "invalid type: null, expected enum Sitio"},
  };
  for (const auto& c : casos) {
    kit::json::Lector l(c.json);
    auto s = leer_sitio_de_valor(l);
    EXPECT_EQ(s ? std::string(nombre_de_sitio(*s)) : s.error(), c.esperado) << c.json;
  }
  // Unlike `leer_sitio_de_valor`, the text reader turns JSON null into an empty optional rather
  // than an error.
  kit::json::Lector nulo("null");
  auto n = leer_sitio_de_texto(nulo);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, std::nullopt);
}

// --------------------------------------------------------------- Recordado

class Recordados : public ::testing::Test {
 protected:
  CarpetaTemporal casa;
  // The simulated app's home is the temp folder, so the remembered file lives inside it and is
  // removed with it.
  std::shared_ptr<AplicacionSimulada> app = AplicacionSimulada::crear(casa.ruta);
  // Dereferenced without a check because the fixture always gives the app a home.
  fs::path archivo() { return *ruta_de_salida(*app); }
};

TEST_F(Recordados, CadaFormaDelArchivo) {
  // The path is the app's data folder under the home, plus salida.json.
  EXPECT_EQ(archivo(), casa.ruta / "Library/Application Support/com.brenwick.quillora/salida.json");
  // A missing file reads as a default record with both fields absent.
  EXPECT_EQ(leer_recordado(*app), Recordado{});  // no file

  using S = Sitio;
  struct Caso {
    std::string texto;
    Recordado esperado;
  };
  // Valid forms: an object with `sitio` and `al_fondo` in either order, with unknown fields
  // skipped; or a two-element array. Any error, such as a duplicate, a wrong type, trailing text,
  // truncation, a byte-order mark or a wrong length, makes the whole record default.
  const Caso casos[] = {
      {"{\"al_fondo\":true}", {std::nullopt, true}},
      {"[\"abajo-derecha\",null]", {S::abajo_derecha, std::nullopt}},
      {"{\"sitio\":\"centro\",\"al_fondo\":false}", {S::centro, false}},
      {"{\"al_fondo\":false,\"sitio\":\"centro\"}", {S::centro, false}},
      {"\n\t {\"sitio\": null, \"al_fondo\": null} \r\n", {}},
      {"{\"x\":{\"a\":[1,{\"b\":null}]},\"sitio\":\"arriba-derecha\",\"y\":[[],{}],\"al_fondo\":"
       "true,\"z\":\"w\"}",
       {S::arriba_derecha, true}},
      {"{\"sitio\":{\"centro\":null}}", {S::centro, std::nullopt}},
      {"[{\"abajo-izquierda\":null},true]", {S::abajo_izquierda, true}},
      // Invalid: both fields absent, however good the other one is.
      {"[\"centro\"]", {}},
      {"[\"centro\",true,null]", {}},
      {"[]", {}},
      {"{\"sitio\":\"centro\",\"sitio\":\"centro\",\"al_fondo\":true}", {}},
      {"{\"al_fondo\":true,\"al_fondo\":true}", {}},
      {"{\"sitio\":\"Centro\",\"al_fondo\":true}", {}},
      {"{\"sitio\":{\"centro\":1},\"al_fondo\":true}", {}},
      {"{\"sitio\":\"centro\",\"al_fondo\":\"true\"}", {}},
      {"{\"sitio\":\"centro\",\"al_fondo\":true} x", {}},
      {"{\"sitio\":\"centro\",\"al_fondo\":true}{}", {}},
      {"{\"sitio\":\"centro\",\"al_fondo\":tr", {}},
      {"", {}},
      {"null", {}},
      {"\"centro\"", {}},
      {"\xEF\xBB\xBF{\"al_fondo\":true}", {}},
  };
  for (const auto& c : casos) {
    escribir_archivo(archivo(), c.texto);
    EXPECT_EQ(leer_recordado(*app), c.esperado) << c.texto;
  }
  // The text reader exposes the error that `leer_recordado` swallows.
  EXPECT_EQ(leer_recordado_de_texto("[\"centro\"]").error(),
            "invalid length 1, expected struct Recordado with 2 elements");
  EXPECT_EQ(leer_recordado_de_texto("{\"sitio\":null,\"sitio\":null}").error(),
            "duplicate field `sitio`");
  EXPECT_EQ(leer_recordado_de_texto("7").error(),
            "invalid type: integer `7`, expected struct Recordado");

  // A folder where the file should be: unreadable, read as nothing.
  fs::remove(archivo());
  // With a folder at the file's path, reading fails and gives the default.
  fs::create_directories(archivo());
  EXPECT_EQ(leer_recordado(*app), Recordado{});
}

// A FIFO or a device at the file's path reads as a damaged file, giving the default, and the read
// does not hang.
TEST_F(Recordados, UnaFifoOUnDispositivoSeLeenComoArchivoDanado) {
  fs::create_directories(archivo().parent_path());
  // Opened without blocking: nobody writes into this FIFO.
  ASSERT_EQ(::mkfifo(archivo().c_str(), 0600), 0);
  EXPECT_EQ(leer_recordado(*app), Recordado{});
  // Saving replaces it with a regular file, which then reads back.
  guardar_recordado(*app, true, Sitio::centro);
  EXPECT_EQ(leer_recordado(*app), (Recordado{Sitio::centro, true}));
  fs::remove(archivo());
  // A symlink to /dev/zero also reads as default rather than as an endless stream.
  fs::create_symlink("/dev/zero", archivo());
  EXPECT_EQ(leer_recordado(*app), Recordado{});
}

TEST_F(Recordados, ElArchivoEscritoTieneCuatroLineasExactas) {
  // The folder does not exist yet: it is made.
  ASSERT_FALSE(fs::exists(archivo().parent_path()));
  guardar_recordado(*app, std::nullopt, std::nullopt);
  // Exact format: two-space indent, `sitio` before `al_fondo`, nulls written out, and no trailing
  // newline.
  EXPECT_EQ(leer_archivo(archivo()), "{\n  \"sitio\": null,\n  \"al_fondo\": null\n}");
  EXPECT_EQ(leer_recordado(*app), Recordado{});

  guardar_recordado(*app, true, Sitio::monitor_secundario);
  EXPECT_EQ(leer_archivo(archivo()),
            "{\n  \"sitio\": \"monitor-secundario\",\n  \"al_fondo\": true\n}");
  EXPECT_EQ(leer_recordado(*app), (Recordado{Sitio::monitor_secundario, true}));

  guardar_recordado(*app, false, Sitio::abajo_izquierda);
  EXPECT_EQ(leer_archivo(archivo()),
            "{\n  \"sitio\": \"abajo-izquierda\",\n  \"al_fondo\": false\n}");

  // Nothing else is left behind in the folder.
  size_t archivos = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(archivo().parent_path())) ++archivos;
  EXPECT_EQ(archivos, 1u);
}

// A hard link keeps the old inode reachable. If the save rewrote the file in place, the old name
// would show the new text. If it replaced the file, the old name keeps the old text and the new
// file has one link.
TEST_F(Recordados, ElArchivoSeReemplazaEnteroNuncaSeReescribeEnSuSitio) {
  guardar_recordado(*app, true, Sitio::centro);
  const std::string viejo = leer_archivo(archivo());
  // A second name for the old file: a rewrite in place would show through it.
  const fs::path otro_nombre = casa.ruta / "vieja.json";
  fs::create_hard_link(archivo(), otro_nombre);

  guardar_recordado(*app, false, Sitio::arriba_derecha);
  EXPECT_EQ(leer_archivo(otro_nombre), viejo);
  EXPECT_EQ(leer_recordado(*app), (Recordado{Sitio::arriba_derecha, false}));
  EXPECT_EQ(fs::hard_link_count(archivo()), 1u);

  // The file keeps the ordinary permissions of a new file (not made private).
  const mode_t mascara = ::umask(0);
  ::umask(mascara);
  // The expected mode is 0666 minus the umask, the default for a newly created file.
  EXPECT_EQ(static_cast<mode_t>(fs::status(archivo()).permissions()), 0666 & ~mascara);
}

TEST_F(Recordados, LosFallosSeCallan) {
  // The data folder is a file: nothing can be written, nothing breaks.
  escribir_archivo(archivo().parent_path().parent_path() / "com.brenwick.quillora",
                   "no soy carpeta");
  guardar_recordado(*app, true, Sitio::centro);
  EXPECT_EQ(leer_recordado(*app), Recordado{});

  // With no home there is no path, and both save and read are silent no-ops.
  auto SIN_CASA = AplicacionSimulada::crear(std::nullopt);
  EXPECT_EQ(ruta_de_salida(*SIN_CASA), std::nullopt);
  guardar_recordado(*SIN_CASA, true, Sitio::centro);
  EXPECT_EQ(leer_recordado(*SIN_CASA), Recordado{});
}

// ---------------------------------------------------------- EstadoDeSalida

TEST(EstadoDeSalida, JsonCompactoEnOrden) {
  // Compact JSON with a fixed key order. The closed state reports zero size, scale 1.0, no
  // warning, no place, not at the back, and one monitor.
  EXPECT_EQ(
      escribir_estado_de_salida(estado_cerrado()),
      "{\"abierta\":false,\"ancho\":0,\"alto\":0,\"escala\":1.0,\"aviso\":null,\"sitio\":null,"
      "\"al_fondo\":false,\"monitores\":1}");
  // The warning's quotes are escaped, and its non-ASCII characters pass through unescaped.
  EstadoDeSalida e{true, 720, 1280, 1.25, "Salida a 720×1280: \"ojo\"", Sitio::arriba_derecha,
                   true, 2};
  EXPECT_EQ(
      escribir_estado_de_salida(e),
      "{\"abierta\":true,\"ancho\":720,\"alto\":1280,\"escala\":1.25,"
      "\"aviso\":\"Salida a 720×1280: \\\"ojo\\\"\",\"sitio\":\"arriba-derecha\",\"al_fondo\":true,"
      "\"monitores\":2}");
  // Whole-number scales keep one decimal (2 becomes 2.0), while NaN and infinity, which JSON
  // cannot hold, become null.
  e.escala = 2;
  EXPECT_THAT(escribir_estado_de_salida(e), ::testing::HasSubstr("\"escala\":2.0,"));
  e.escala = 0.1;
  EXPECT_THAT(escribir_estado_de_salida(e), ::testing::HasSubstr("\"escala\":0.1,"));
  e.escala = std::nan("");
  EXPECT_THAT(escribir_estado_de_salida(e), ::testing::HasSubstr("\"escala\":null,"));
  e.escala = std::numeric_limits<double>::infinity();
  EXPECT_THAT(escribir_estado_de_salida(e), ::testing::HasSubstr("\"escala\":null,"));
}

// ------------------------------------------------------------ size ladder

TEST(TamanosDeSalida, ElPrimeroQueCabeOElMasPequeno) {
  struct Caso {
    uint32_t mw, mh;
    TamanoFisico esperado;
  };
  // Candidate sizes from largest: 1080x1920, 900x1600, 720x1280, 540x960, 360x640. The first that
  // fits both width and height wins; if none fits, the smallest is used. For example, 2560x1440
  // rejects 1600 as too tall and picks 720x1280, and 1079x5000 is too narrow for 1080 and picks
  // 900x1600.
  const Caso casos[] = {
      {3840, 2160, {1080, 1920}}, {1080, 1920, {1080, 1920}}, {2560, 1600, {900, 1600}},
      {2560, 1440, {720, 1280}},  {1920, 1080, {540, 960}},   {1280, 720, {360, 640}},
      {1000, 600, {360, 640}},    {0, 0, {360, 640}},         {1079, 5000, {900, 1600}},
  };
  for (const auto& c : casos) {
    auto t = elegir_tamano_de_salida(c.mw, c.mh);
    EXPECT_EQ(t.tamano, c.esperado) << c.mw << "x" << c.mh;
    // Only the full 1080x1920 size comes without a warning. Any smaller size gets a warning naming
    // that size.
    if (c.esperado.ancho == 1080)
      EXPECT_EQ(t.aviso, std::nullopt);
    else
      EXPECT_EQ(t.aviso, "Salida a " + std::to_string(c.esperado.ancho) + "×" +
                             std::to_string(c.esperado.alto) +
                             ": usa un monitor más alto para 1080p.");
  }
}

// ------------------------------------------------------ fijar_tamano_salida

TEST(FijarTamanoSalida, LogicoSoloCuandoLaEscalaDivideExacto) {
  struct Caso {
    double escala;
    std::string fijado;
  };
  // A logical size is set only when physical divided by scale is whole: 1080/2=540 and 1920/2=960,
  // or 720x1280 at 1.5. At 1.75, 1080/1.75 is about 617.14, so the physical size is used. Zero,
  // negative and NaN scales also use the physical size, and resizing is then locked.
  const Caso casos[] = {
      {2.0, "salida.fijar_tamano(logico 540x960)"},
      {1.5, "salida.fijar_tamano(logico 720x1280)"},
      {1.75, "salida.fijar_tamano(fisico 1080x1920)"},
      {0.0, "salida.fijar_tamano(fisico 1080x1920)"},
      {-2.0, "salida.fijar_tamano(fisico 1080x1920)"},
      {std::nan(""), "salida.fijar_tamano(fisico 1080x1920)"},
  };
  for (const auto& c : casos) {
    auto app = AplicacionSimulada::crear(std::nullopt);
    auto v = salida_de(*app, {500, 500});
    v->fijar_escala_fija(c.escala);
    app->limpiar_registro();
    auto r = fijar_tamano_salida(*v, 1080, 1920, c.escala);
    ASSERT_TRUE(r) << c.escala;
    EXPECT_EQ(*r, (TamanoFisico{1080, 1920}));
    EXPECT_THAT(app->cambios(), ElementsAre(c.fijado, "salida.fijar_redimensionable(false)"))
        << c.escala;
    EXPECT_FALSE(v->redimensionable());
    // Only positive scales have their resulting physical size checked.
    if (c.escala > 0) {
      EXPECT_EQ(v->tamano_fisico(), (TamanoFisico{1080, 1920})) << c.escala;
    }
  }
}

TEST(FijarTamanoSalida, UnTamanoRechazadoFallaYElCandadoNo) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  auto v = salida_de(*app, {500, 500});
  // A failure to lock resizing is ignored and the size is still returned. A refused size is
  // returned as an error with a Spanish prefix.
  app->fallar("salida.fijar_redimensionable", "no se deja");
  EXPECT_EQ(fijar_tamano_salida(*v, 1080, 1920, 1.0), (TamanoFisico{1080, 1920}));
  app->fallar("salida.fijar_tamano", "demasiado grande");
  EXPECT_EQ(fijar_tamano_salida(*v, 1080, 1920, 1.0).error(),
            "No se pudo fijar el tamaño de la salida: demasiado grande");
}

// ------------------------------------------------------- colocar_en_monitor

TEST(ColocarEnMonitor, EsquinasYCentroDeUnMonitor) {
  struct Caso {
    Sitio sitio;
    kit::PosicionFisica esperada;
  };
  // For a 540x960 window on a 1920x1080 monitor with a 12-pixel margin: right x = 1920-540-12 =
  // 1368, bottom y = 1080-960-12 = 108, centre = ((1920-540)/2, (1080-960)/2) = (690, 60). With
  // only one monitor, the secondary place falls back to the centre of the current one.
  const Caso casos[] = {
      {Sitio::abajo_derecha, {1368, 108}}, {Sitio::arriba_izquierda, {12, 12}},
      {Sitio::centro, {690, 60}},          {Sitio::abajo_izquierda, {12, 108}},
      {Sitio::arriba_derecha, {1368, 12}}, {Sitio::monitor_secundario, {690, 60}},
  };
  for (const auto& c : casos) {
    auto app = AplicacionSimulada::crear(std::nullopt);
    app->fijar_monitores({uno});
    auto v = salida_de(*app, {540, 960});
    auto r = colocar_en_monitor(*app, *v, c.sitio);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (TamanoFisico{540, 960}));
    EXPECT_EQ(v->posicion_fisica(), c.esperada) << nombre_de_sitio(c.sitio);
  }
}

TEST(ColocarEnMonitor, LasMitadesVanHaciaCeroConUnaVentanaMayorQueElMonitor) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  app->fijar_monitores({uno});
  auto v = salida_de(*app, {540, 960});
  ASSERT_TRUE(v->fijar_tamano(TamanoFisico{1921, 2201}));  // mw - ww = -1, mh - wh = -1121
  // At y=-500 the window's centre (y=600) is still on the monitor, so that monitor counts as the
  // current one.
  ASSERT_TRUE(v->mover({0, -500}));                        // its centre still on the monitor
  ASSERT_TRUE(colocar_en_monitor(*app, *v, Sitio::centro));
  EXPECT_EQ(v->posicion_fisica(), (kit::PosicionFisica{0, -560}));
}

// The secondary place centres the window on the next monitor after the current one, wrapping from
// the last back to the first.
TEST(ColocarEnMonitor, MonitorSecundarioConDosMonitores) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  app->fijar_monitores({uno, dos});
  auto v = salida_de(*app, {540, 960});  // on the first
  ASSERT_TRUE(colocar_en_monitor(*app, *v, Sitio::monitor_secundario));
  EXPECT_EQ(v->posicion_fisica(), (kit::PosicionFisica{1920 + 690, 60}));
  ASSERT_TRUE(colocar_en_monitor(*app, *v, Sitio::monitor_secundario));  // now on the second
  EXPECT_EQ(v->posicion_fisica(), (kit::PosicionFisica{690, 60}));
  // A corner stays on the current monitor.
  ASSERT_TRUE(colocar_en_monitor(*app, *v, Sitio::arriba_derecha));
  EXPECT_EQ(v->posicion_fisica(), (kit::PosicionFisica{1368, 12}));
}

// With the current monitor unknown, a corner or the centre fails before anything is changed. The
// secondary place instead uses the first listed monitor, `dos`.
TEST(ColocarEnMonitor, MonitorActualDesconocido) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  app->fijar_monitores({dos, uno});
  auto v = salida_de(*app, {540, 960});
  v->fijar_monitor_desconocido(true);
  app->limpiar_registro();
  EXPECT_EQ(colocar_en_monitor(*app, *v, Sitio::centro).error(), "No se encontró el monitor.");
  EXPECT_THAT(app->cambios(), ElementsAre());  // nothing moved
  ASSERT_TRUE(colocar_en_monitor(*app, *v, Sitio::monitor_secundario));
  EXPECT_EQ(v->posicion_fisica(), (kit::PosicionFisica{1920 + 690, 60}));  // the first listed

  // An empty monitor list, or a failing list that is read as empty, leaves nothing to place on.
  app->fijar_monitores({}, std::nullopt);
  EXPECT_EQ(colocar_en_monitor(*app, *v, Sitio::monitor_secundario).error(),
            "No se encontró el monitor.");
  app->fijar_monitores({uno});
  app->fallar("monitores", "sin lista");  // counts as an empty list
  EXPECT_EQ(colocar_en_monitor(*app, *v, Sitio::monitor_secundario).error(),
            "No se encontró el monitor.");
}

// A 540x960 logical window is 1080x1920 physical at scale 2. Moving it to `normal` uses that
// physical size: x = 3840+(1920-1080)/2 = 4260, y = (1080-1920)/2 = -420. Because the scale
// changed, the size is then set again so the window keeps 1080x1920 pixels.
TEST(ColocarEnMonitor, OtraEscalaDevuelveLosPixeles) {
  const Monitor retina{"retina", {0, 0}, {3840, 2160}, 2.0};
  const Monitor normal{"normal", {3840, 0}, {1920, 1080}, 1.0};
  auto app = AplicacionSimulada::crear(std::nullopt);
  app->fijar_monitores({retina, normal});
  auto v = salida_de(*app, {540, 960});
  ASSERT_EQ(v->tamano_fisico(), (TamanoFisico{1080, 1920}));
  app->limpiar_registro();

  auto r = colocar_en_monitor(*app, *v, Sitio::monitor_secundario);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (TamanoFisico{1080, 1920}));
  EXPECT_EQ(v->tamano_fisico(), (TamanoFisico{1080, 1920}));
  EXPECT_THAT(app->cambios(),
              ElementsAre("salida.mover(4260,-420)", "salida.fijar_tamano(logico 1080x1920)",
                          "salida.fijar_redimensionable(false)"));

  // The same move without a change of scale makes no resize.
  app->limpiar_registro();
  ASSERT_TRUE(colocar_en_monitor(*app, *v, Sitio::arriba_derecha));
  // On the same monitor at the same scale, only the move is made: x = 3840+1920-1080-12 = 4668.
  EXPECT_THAT(app->cambios(), ElementsAre("salida.mover(4668,12)"));
}

TEST(ColocarEnMonitor, TextosDeFallo) {
  auto app = AplicacionSimulada::crear(std::nullopt);
  app->fijar_monitores({uno});
  auto v = salida_de(*app, {540, 960});
  // A failed measurement stops the operation before any change. A failed move is reported with its
  // own prefix, and a failed current-monitor read counts as an unknown monitor.
  app->fallar("salida.tamano_interior", "sin medida");
  app->limpiar_registro();
  EXPECT_EQ(colocar_en_monitor(*app, *v, Sitio::centro).error(),
            "No se pudo medir la salida: sin medida");
  EXPECT_THAT(app->cambios(), ElementsAre());
  app->no_fallar("salida.tamano_interior");
  app->fallar("salida.mover", "quieta");
  EXPECT_EQ(colocar_en_monitor(*app, *v, Sitio::centro).error(),
            "No se pudo mover la salida: quieta");
  app->no_fallar("salida.mover");
  app->fallar("salida.monitor_actual", "no sé");  // counts as unknown
  EXPECT_EQ(colocar_en_monitor(*app, *v, Sitio::centro).error(), "No se encontró el monitor.");
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "kit/base/archivos.hpp"
#include "src/descargas/descargas.hpp"
#include "src/maquina/proceso.hpp"
#include "src/maquina/texto.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::descargas;

namespace {

struct Carpeta {
  fs::path ruta;
  Carpeta() {
    std::string plantilla = (fs::temp_directory_path() / "descargas-XXXXXX").string();
    ruta = ::mkdtemp(plantilla.data());
  }
  ~Carpeta() {
    std::error_code ec;  // never throw from a destructor
    fs::remove_all(ruta, ec);
  }
};

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::set<std::string> nombres_en(const fs::path& carpeta) {
  std::set<std::string> r;
  for (const auto& e : fs::directory_iterator(carpeta)) r.insert(e.path().filename().string());
  return r;
}

std::expected<std::string, std::string> guardar(const fs::path& carpeta, std::string_view propuesto,
                                                std::span<const uint8_t> contenido = {},
                                                Escritura escritura = Escritura::sin_nombre) {
  auto n = nombre_para_guardar(propuesto);
  if (!n) return std::unexpected(n.error());
  return guardar_en_carpeta(carpeta, *n, contenido, escritura);
}

// Every way of writing keeps the same rules: the file system here has
// unnamed files and links, so each way is tried by asking for it.
constexpr Escritura ESCRITURAS[] = {Escritura::sin_nombre, Escritura::oculta, Escritura::directa};
const char* nombre_de(Escritura e) {
  return e == Escritura::sin_nombre ? "sin_nombre" : e == Escritura::oculta ? "oculta" : "directa";
}

}  // namespace

TEST(NombreParaGuardar, LosNombresPropuestosYComoSeGuardan) {
  struct Caso {
    std::string propuesto;
    std::string guardado;
  };
  const Caso casos[] = {
      {"../../Informe.CSV", "Informe.csv"},
      {"C:\\datos\\ventas.pdf", "ventas.pdf"},
      {".csv", "informe.csv"},
      {"....csv", "informe.csv"},
      {"Año 2024: ventas.csv", "Año 2024- ventas.csv"},
      {"  ..reporte..  .csv", "reporte.csv"},
      {"con.pdf", "informe-con.pdf"},
      {"CON.pdf", "informe-CON.pdf"},
      {"Lpt1.csv", "informe-Lpt1.csv"},
      {"COM10.csv", "COM10.csv"},
      {"nul .csv", "informe-nul.csv"},
      {"archivo.tar.pdf", "archivo.tar.pdf"},
      {"報告 ٢٠٢٤ ½.csv", "報告 ٢٠٢٤ ½.csv"},
      {"Résumé (copia)_v2.PdF", "Résumé (copia)_v2.pdf"},
      {"a*b?c\"d<e>f|g\th.csv", "a-b-c-d-e-f-g-h.csv"},
      {"ventas 😀 €.csv", "ventas - -.csv"},
      {"\t.csv", "-.csv"},
  };
  for (const auto& c : casos) {
    Carpeta d;
    auto r = guardar(d.ruta, c.propuesto);
    ASSERT_TRUE(r) << c.propuesto << ": " << r.error();
    EXPECT_EQ(*r, c.guardado) << c.propuesto;
    EXPECT_EQ(nombres_en(d.ruta), std::set<std::string>{c.guardado}) << c.propuesto;
  }
}

TEST(NombreParaGuardar, SinExtensionPermitidaNoSeGuarda) {
  for (std::string propuesto : {"ventas", "ventas.xlsx", "", "informe.csv/", "ventas.csv.exe",
                                "ventas.cs v", "datos/ventas"}) {
    auto r = nombre_para_guardar(propuesto);
    ASSERT_FALSE(r) << propuesto;
    EXPECT_EQ(r.error(), "Ese archivo no se puede guardar.");
  }
}

TEST(LimpiarNombre, SeCortaALos120CaracteresAntesDeLimpiar) {
  std::string enies;
  for (int i = 0; i < 200; ++i) enies += "ñ";
  std::string esperado;
  for (int i = 0; i < 120; ++i) esperado += "ñ";
  EXPECT_EQ(limpiar_nombre(enies), esperado);

  // The cut leaves a final dot, which the trim then takes.
  EXPECT_EQ(limpiar_nombre(std::string(119, 'a') + "." + std::string(80, 'b')),
            std::string(119, 'a'));
  // Characters, not bytes: 120 four-byte letters survive whole.
  std::string largas;
  for (int i = 0; i < 130; ++i) largas += "\U00010400";
  EXPECT_EQ(texto::a_escalares(limpiar_nombre(largas)).size(), 120u);
  // Blanks inside dots inside blanks all go; inner ones stay.
  EXPECT_EQ(limpiar_nombre(" . a . b . "), "a . b");
  EXPECT_EQ(limpiar_nombre(" . . "), "informe");
  EXPECT_EQ(limpiar_nombre("   "), "informe");
}

TEST(GuardarEnCarpeta, NumeraSinSobrescribirHasta999) {
  for (Escritura w : ESCRITURAS) {
    SCOPED_TRACE(nombre_de(w));
    Carpeta d;
    const std::vector<uint8_t> uno = {'1'}, dos = {'2'};
    EXPECT_EQ(guardar(d.ruta, "ventas.csv", uno, w).value(), "ventas.csv");
    EXPECT_EQ(guardar(d.ruta, "ventas.csv", dos, w).value(), "ventas (2).csv");
    EXPECT_EQ(guardar(d.ruta, "VENTAS.CSV", {}, w).value(), "VENTAS.csv");
    EXPECT_EQ(guardar(d.ruta, "ventas.csv", {}, w).value(), "ventas (3).csv");
    EXPECT_EQ(leer(d.ruta / "ventas.csv"), "1");
    EXPECT_EQ(leer(d.ruta / "ventas (2).csv"), "2");
    EXPECT_FALSE(fs::exists(d.ruta / "ventas (1).csv"));

    for (int k = 4; k <= 997; ++k)
      std::ofstream(d.ruta / ("ventas (" + std::to_string(k) + ").csv"));
    // A folder of that name counts as taken too.
    fs::create_directory(d.ruta / "ventas (998).csv");
    EXPECT_EQ(guardar(d.ruta, "ventas.csv", {}, w).value(), "ventas (999).csv");
    auto r = guardar(d.ruta, "ventas.csv", uno, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Ya hay demasiados archivos con ese nombre en Descargas.");
    // Nothing else, no hidden file either.
    EXPECT_EQ(nombres_en(d.ruta).size(), 1000u);
    // Another stem still has room.
    EXPECT_EQ(guardar(d.ruta, "ventas.pdf", {}, w).value(), "ventas.pdf");
  }
}

// A gap in the series is filled first, and a name taken by someone else
// between the look and the link only moves the save on.
TEST(GuardarEnCarpeta, ElPrimerHuecoDeLaSerie) {
  for (Escritura w : ESCRITURAS) {
    SCOPED_TRACE(nombre_de(w));
    Carpeta d;
    std::ofstream(d.ruta / "ventas.csv") << "a";
    std::ofstream(d.ruta / "ventas (3).csv") << "c";
    EXPECT_EQ(guardar(d.ruta, "ventas.csv", std::vector<uint8_t>{'b'}, w).value(),
              "ventas (2).csv");
    EXPECT_EQ(guardar(d.ruta, "ventas.csv", std::vector<uint8_t>{'d'}, w).value(),
              "ventas (4).csv");
    EXPECT_EQ(leer(d.ruta / "ventas (2).csv"), "b");
    EXPECT_EQ(leer(d.ruta / "ventas (3).csv"), "c");
    EXPECT_EQ(nombres_en(d.ruta), (std::set<std::string>{"ventas.csv", "ventas (2).csv",
                                                         "ventas (3).csv", "ventas (4).csv"}));
  }
}

TEST(GuardarEnCarpeta, LosNombresLargosDeEscriturasMultibyteCabenEn255Bytes) {
  auto veces = [](std::string_view c, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += c;
    return r;
  };
  Carpeta d;
  struct Caso {
    std::string propuesto, primero, segundo;
  };
  const Caso casos[] = {
      // 120 three-byte letters (360 bytes): cut to 83 for ".csv", 82 beside " (2)".
      {veces("報", 120) + ".csv", veces("報", 83) + ".csv", veces("報", 82) + " (2).csv"},
      // 120 four-byte letters (480 bytes): 62 whole ones, never half of one.
      {veces("\U00010400", 120) + ".pdf", veces("\U00010400", 62) + ".pdf",
       veces("\U00010400", 61) + " (2).pdf"},
      // Emoji are not letters: each is a "-", and 120 of them fit as they are.
      {veces("😀", 120) + ".csv", std::string(120, '-') + ".csv",
       std::string(120, '-') + " (2).csv"},
      // A cut that ends at a blank is trimmed again.
      {veces("表", 83) + " 表表.csv", veces("表", 83) + ".csv", veces("表", 82) + " (2).csv"},
      // 83 characters fit with ".csv" (253 bytes); their " (2)" needs one fewer.
      {veces("語", 83) + ".csv", veces("語", 83) + ".csv", veces("語", 82) + " (2).csv"},
  };
  for (const auto& c : casos) {
    auto uno = guardar(d.ruta, c.propuesto);
    ASSERT_TRUE(uno) << uno.error();
    EXPECT_EQ(*uno, c.primero);
    auto dos = guardar(d.ruta, c.propuesto);
    ASSERT_TRUE(dos) << dos.error();
    EXPECT_EQ(*dos, c.segundo);
    EXPECT_LE(uno->size(), 255u);
    EXPECT_LE(dos->size(), 255u);
    EXPECT_TRUE(fs::is_regular_file(d.ruta / *uno) && fs::is_regular_file(d.ruta / *dos));
  }
  // The whole series stays within the limit, " (999)" included.
  auto n = nombre_para_guardar(veces("報", 120) + ".csv");
  ASSERT_TRUE(n);
  for (int k : {1, 2, 10, 100, 999}) EXPECT_LE(nombre_de_la_serie(*n, k).size(), 255u) << k;
  EXPECT_EQ(nombre_de_la_serie(*n, 999), veces("報", 81) + " (999).csv");
  // A short stem is never touched.
  EXPECT_EQ(nombre_de_la_serie(NombreLimpio{"ventas", "csv"}, 12), "ventas (12).csv");
}

TEST(GuardarEnCarpeta, UnEnlaceConElNombreNoSeSigue) {
  for (Escritura w : ESCRITURAS) {
    SCOPED_TRACE(nombre_de(w));
    Carpeta d, fuera;
    fs::create_symlink(fuera.ruta / "victima.csv", d.ruta / "ventas.csv");
    EXPECT_EQ(guardar(d.ruta, "ventas.csv", std::vector<uint8_t>{'x'}, w).value(),
              "ventas (2).csv");
    EXPECT_FALSE(fs::exists(fuera.ruta / "victima.csv"));
  }
}

TEST(GuardarEnCarpeta, ContenidoVacioYModoSegunLaMascara) {
  for (Escritura w : ESCRITURAS) {
    SCOPED_TRACE(nombre_de(w));
    Carpeta d;
    mode_t antes = ::umask(027);
    auto r = guardar(d.ruta, "vacio.pdf", {}, w);
    ::umask(antes);
    ASSERT_TRUE(r);
    EXPECT_EQ(fs::file_size(d.ruta / "vacio.pdf"), 0u);
    struct stat st;
    ASSERT_EQ(::stat((d.ruta / "vacio.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);  // the hidden file's name is gone
    EXPECT_EQ(nombres_en(d.ruta), std::set<std::string>{"vacio.pdf"});
  }
}

TEST(GuardarEnCarpeta, UnFalloAlCrearDaElTextoDelSistema) {
  Carpeta d;
  auto r = guardar(d.ruta / "no-existe", "ventas.csv", std::vector<uint8_t>{'x'});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No se pudo guardar: No such file or directory");
}

TEST(GuardarEnCarpeta, DosGuardadosALaVezDanDosArchivos) {
  for (Escritura w : ESCRITURAS) {
    SCOPED_TRACE(nombre_de(w));
    Carpeta d;
    constexpr int hilos = 8;
    std::vector<std::expected<std::string, std::string>> resultados(hilos);
    std::vector<std::vector<uint8_t>> contenidos;
    for (int i = 0; i < hilos; ++i)
      contenidos.push_back(std::vector<uint8_t>(4096, static_cast<uint8_t>('a' + i)));
    std::vector<std::thread> t;
    for (int i = 0; i < hilos; ++i) {
      t.emplace_back([&, i] { resultados[i] = guardar(d.ruta, "ventas.csv", contenidos[i], w); });
    }
    for (auto& h : t) h.join();
    std::set<std::string> nombres;
    for (int i = 0; i < hilos; ++i) {
      ASSERT_TRUE(resultados[i]) << resultados[i].error();
      nombres.insert(*resultados[i]);
      EXPECT_EQ(leer(d.ruta / *resultados[i]), std::string(4096, static_cast<char>('a' + i)));
    }
    EXPECT_EQ(nombres.size(), static_cast<size_t>(hilos));
    EXPECT_TRUE(nombres.contains("ventas.csv"));
    EXPECT_TRUE(nombres.contains("ventas (2).csv"));
    EXPECT_EQ(nombres_en(d.ruta), nombres);
  }
}

TEST(GuardarEnCarpeta, UnaEscrituraFallidaNoDejaElArchivo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Escritura w : ESCRITURAS) {
    SCOPED_TRACE(nombre_de(w));
    Carpeta d;
    std::ofstream(d.ruta / "ventas.csv") << "anterior";
    // In a child process whose file-size limit cuts the write short; with
    // SIGXFSZ ignored the write fails with EFBIG instead of killing it.
    auto en_el_hijo = [&d, w] {
      rlimit limite{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limite);
      ::signal(SIGXFSZ, SIG_IGN);
      auto r = guardar(d.ruta, "ventas.csv", std::vector<uint8_t>(100000, 'x'), w);
      std::cerr << (r ? "guardado " + *r : r.error()) << "\n";
      bool queda = fs::exists(d.ruta / "ventas (2).csv");
      bool anterior = leer(d.ruta / "ventas.csv") == "anterior";
      std::_Exit(!r && !queda && anterior ? 0 : 1);
    };
    EXPECT_EXIT(en_el_hijo(), ::testing::ExitedWithCode(0), "No se pudo guardar: File too large");
    EXPECT_EQ(nombres_en(d.ruta), std::set<std::string>{"ventas.csv"});
  }
}

// A folder this user may write into but not list still takes the report
// (as root, in a child that has become another user).
TEST(GuardarEnCarpeta, UnaCarpetaQueNoSePuedeLeer) {
  // Forked straight from here (no other thread runs), so the child saves
  // into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  Carpeta d;
  auto en_el_hijo = [&d] {
    if (::geteuid() == 0) {
      if (::chown(d.ruta.c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
          ::setuid(65534) != 0)
        std::_Exit(2);
    }
    ::chmod(d.ruta.c_str(), 0300);
    auto r = guardar(d.ruta, "ventas.csv", std::vector<uint8_t>{'x'});
    std::cerr << (r ? "guardado " + *r : r.error()) << "\n";
    std::_Exit(r ? 0 : 1);
  };
  EXPECT_EXIT(en_el_hijo(), ::testing::ExitedWithCode(0), "guardado ventas.csv");
  EXPECT_EQ(leer(d.ruta / "ventas.csv"), "x");
}

// ---------------------------------------------------- leftovers at start-up

namespace {

// A process number that ran and has ended (reaped).
pid_t proceso_terminado() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

TEST(QuitarRestos, LosNombresTemporalesPropios) {
  EXPECT_EQ(kit::nombre_temporal("salida.json", 4321, 7), ".salida.json.4321-7.tmp");
  struct Caso {
    std::string nombre;
    std::optional<pid_t> pid;
  };
  const Caso casos[] = {
      {".quillora.4321-0.tmp", 4321},
      {".quillora.1-12.tmp", 1},
      {".quillora.4321-.tmp", std::nullopt},
      {".quillora.-4321-0.tmp", std::nullopt},
      {".quillora.43a1-0.tmp", std::nullopt},
      {".quillora.4321-0.tmp.bak", std::nullopt},
      {"quillora.4321-0.tmp", std::nullopt},
      {".quillora.tmp", std::nullopt},
      {".quillora.0-0.tmp", std::nullopt},
      {".quillora.99999999999-0.tmp", std::nullopt},
      {".quillora.4321-0-1.tmp", std::nullopt},
      {".quillorab.4321-0.tmp", std::nullopt},
      {".salida.json.4321-0.tmp", std::nullopt},
      {".tmp", std::nullopt},
      {".quillora.tmp", std::nullopt},
      {".quillora..tmp", std::nullopt},
      {".quillora.1.tmp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos)
    EXPECT_EQ(kit::proceso_del_temporal(c.nombre, "quillora"), c.pid) << c.nombre;
  EXPECT_EQ(kit::proceso_del_temporal(".salida.json.4321-0.tmp", "salida.json"), 4321);
}

// Only what a process of ours left that no longer runs goes; the user's
// look-alikes, a running writer's files and anything that is no regular
// file stay.
TEST(QuitarRestos, SoloLoDeUnProcesoQueYaNoCorre) {
  Carpeta descargas, datos, fuera;
  const pid_t muerto = proceso_terminado(), yo = ::getpid();
  auto t = [](std::string_view base, pid_t pid, unsigned n) {
    return kit::nombre_temporal(base, pid, n);
  };
  const std::set<std::string> se_van_descargas = {t("quillora", muerto, 0),
                                                  t("quillora", muerto, 5)};
  const std::set<std::string> se_van_datos = {t("salida.json", muerto, 1),
                                              t("atajos.json", muerto, 0)};
  for (const auto& n : se_van_descargas) std::ofstream(descargas.ruta / n) << "cortado";
  for (const auto& n : se_van_datos) std::ofstream(datos.ruta / n) << "{";
  std::ofstream(fuera.ruta / "del-usuario.csv") << "suyo";
  const std::set<std::string> quedan_descargas = {
      t("quillora", yo, 0),  // this process may be writing it
      t("quillora", 1, 0),   // a process that runs
      "grande.csv",
      ".quillora.tmp",
      ".quillora." + std::to_string(muerto) + "-0.tmp.part",
      "quillora." + std::to_string(muerto) + "-0.tmp",
      t("otro", muerto, 0),
      t("salida.json", muerto, 2),  // no settings file lives here
      t("quillora", muerto, 9),     // a folder
      t("quillora", muerto, 8),     // a link to the user's file
  };
  for (const auto& n : quedan_descargas) {
    if (n == t("quillora", muerto, 9))
      fs::create_directory(descargas.ruta / n);
    else if (n == t("quillora", muerto, 8))
      fs::create_symlink(fuera.ruta / "del-usuario.csv", descargas.ruta / n);
    else
      std::ofstream(descargas.ruta / n) << "x";
  }
  const std::set<std::string> quedan_datos = {"salida.json", "atajos.json", t("salida.json", yo, 3),
                                              ".salida.json.bak", t("otro.json", muerto, 0)};
  for (const auto& n : quedan_datos) std::ofstream(datos.ruta / n) << "x";

  EXPECT_EQ(quitar_restos(descargas.ruta, {datos.ruta / "salida.json", datos.ruta / "atajos.json"}),
            4u);
  EXPECT_EQ(nombres_en(descargas.ruta), quedan_descargas);
  EXPECT_EQ(nombres_en(datos.ruta), quedan_datos);
  EXPECT_EQ(leer(fuera.ruta / "del-usuario.csv"), "suyo");
  // Missing folders are nothing to clean.
  EXPECT_EQ(quitar_restos(descargas.ruta / "no-existe", {datos.ruta / "no" / "salida.json"}), 0u);
}

TEST(Revelar, LaUriEscapaTodoLoQueNoEsSeguro) {
  EXPECT_EQ(uri_de_archivo("/home/ana/Descargas/Año 2024- ventas (2).csv"),
            "file:///home/ana/Descargas/A%C3%B1o%202024-%20ventas%20%282%29.csv");
  EXPECT_EQ(uri_de_archivo("/tmp/it's\"x],['y"), "file:///tmp/it%27s%22x%5D%2C%5B%27y");
}

namespace {

// Fake desktop tools on the search path; each writes its arguments to a file.
struct Escritorio {
  Carpeta herramientas;
  std::string ruta_antes = proceso::ruta_de_busqueda();
  explicit Escritorio(int salida_de_gdbus) {
    herramienta("gdbus", salida_de_gdbus);
    herramienta("xdg-open", 0);
    ::setenv("PATH", (herramientas.ruta.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~Escritorio() { ::setenv("PATH", ruta_antes.c_str(), 1); }
  void herramienta(const std::string& nombre, int salida) {
    fs::path p = herramientas.ruta / nombre;
    fs::path registro = herramientas.ruta / (nombre + ".args");
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                     << registro.string() << ".tmp'\nmv '" << registro.string() << ".tmp' '"
                     << registro.string() << "'\nexit " << salida << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Waits for the tool to have run (the reveal runs on a thread of its own).
  std::optional<std::string> argumentos(const std::string& nombre) {
    fs::path registro = herramientas.ruta / (nombre + ".args");
    for (int i = 0; i < 1000 && !fs::exists(registro); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(registro)) return std::nullopt;
    return leer(registro);
  }
};

}  // namespace

TEST(Revelar, PideAlGestorDeArchivosQueMuestreElArchivo) {
  Escritorio escritorio(0);
  revelar_en_el_gestor_de_archivos("/tmp/Descargas/ventas (2).csv");
  EXPECT_EQ(escritorio.argumentos("gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
            "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n"
            "['file:///tmp/Descargas/ventas%20%282%29.csv']\n\n");
  // The bus answered, so the folder is not opened as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(escritorio.herramientas.ruta / "xdg-open.args"));
}

TEST(Revelar, SinGestorEnElBusAbreLaCarpeta) {
  Escritorio escritorio(1);
  revelar_en_el_gestor_de_archivos("/tmp/Descargas/ventas.csv");
  EXPECT_EQ(escritorio.argumentos("xdg-open"), "/tmp/Descargas\n");
}

// gdbus says on its standard error that no file manager is on the bus, and
// xdg-open may talk too: none of it reaches the program's terminal.
TEST(Revelar, LosHijosNoEscribenEnNuestraTerminal) {
  Escritorio escritorio(1);
  for (const char* nombre : {"gdbus", "xdg-open"}) {
    fs::path p = escritorio.herramientas.ruta / nombre;
    std::string guion = leer(p);
    guion.insert(guion.find('\n') + 1, std::string("echo 'salida de ") + nombre +
                                           "'\necho 'Error: GDBus.Error: " + nombre + "' >&2\n");
    std::ofstream(p) << guion;
  }
  Carpeta capturas;
  fs::path captura = capturas.ruta / "terminal";
  std::fflush(nullptr);
  int salida = ::dup(1), errores = ::dup(2);
  int f = ::open(captura.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(f, 0);
  ::dup2(f, 1);
  ::dup2(f, 2);
  // The thread's body, here: it returns once both children have ended.
  esperar_al_gestor_de_archivos(proceso::ruta_de_busqueda(), "/tmp/Descargas/ventas.csv");
  std::fflush(nullptr);
  ::dup2(salida, 1);
  ::dup2(errores, 2);
  ::close(salida);
  ::close(errores);
  ::close(f);
  EXPECT_EQ(escritorio.argumentos("gdbus").has_value(), true);
  EXPECT_EQ(escritorio.argumentos("xdg-open"), "/tmp/Descargas\n");
  EXPECT_EQ(leer(captura), "");
}

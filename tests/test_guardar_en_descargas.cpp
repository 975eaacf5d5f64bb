// The command as a page calls it, on the in-memory toolkit, with a home
// folder in a temporary folder and stand-in desktop tools on the search path.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ayuda/paginas.hpp"
#include "kit/base/archivos.hpp"
#include "kit/base/json.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/descargas/descargas.hpp"
#include "src/main/arranque.hpp"
#include "src/main/comandos.hpp"

namespace fs = std::filesystem;
using kit::simulado::AplicacionSimulada;

namespace {

// Builds "<nombre>-XXXXXX" under the system temporary folder and lets mkdtemp turn the six X's
// into a unique suffix while it creates the folder; the template is rewritten in place, which is
// why its own buffer is passed and not a copy.
fs::path carpeta_temporal(const char* nombre) {
  std::string plantilla = (fs::temp_directory_path() / (std::string(nombre) + "-XXXXXX")).string();
  return ::mkdtemp(plantilla.data());
}

// Binary mode keeps bytes such as \x01\x02 and the UTF-8 of "Año" unchanged. A file that does not
// exist yet reads as empty text, which the reveal test's polling depends on.
std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every reveal of this program lands in a stand-in gdbus that appends the
// URI it was given to a file.
class EscritorioFalso : public ::testing::Environment {
 public:
  // Shared by SetUp, TearDown and registro(), so tests can find the log without holding the
  // environment object.
  static inline fs::path herramientas;
  static fs::path registro() { return herramientas / "mostrados"; }
  void SetUp() override {
    herramientas = carpeta_temporal("escritorio");
    fs::path gdbus = herramientas / "gdbus";
    // The script walks all its arguments, keeping only the last two, and appends the next-to-last
    // one to the log. The reveal test expects that argument to be the file's URI as a one-item
    // list.
    std::ofstream(gdbus) << "#!/bin/sh\nfor a in \"$@\"; do last2=\"$last1\"; last1=\"$a\"; done\n"
                         << "echo \"$last2\" >> '" << registro().string() << "'\n";
    // Only owner bits are set, so the owner can execute the script when the program looks up gdbus
    // on PATH.
    fs::permissions(gdbus, fs::perms::owner_all);
    ::setenv("PATH", (herramientas.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // A reveal started by the last test may still be appending to its file
  // while the folder goes: try again rather than throw.
  void TearDown() override {
    // Up to 50 tries 20 ms apart, about one second in all, after which the folder is left behind
    // silently.
    for (int i = 0; i < 50; ++i) {
      std::error_code ec;
      fs::remove_all(herramientas, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};
const auto* const escritorio = ::testing::AddGlobalTestEnvironment(new EscritorioFalso);

struct Casa {
  // Members initialise in declaration order, so descargas and app are built from an existing ruta.
  // Downloads itself is made in the constructor body, after the program has been set up on this
  // home.
  fs::path ruta = carpeta_temporal("casa");
  fs::path descargas = ruta / "Downloads";
  std::shared_ptr<AplicacionSimulada> app = ayuda::con_el_programa(ruta);
  Casa() { fs::create_directory(descargas); }
  ~Casa() {
    std::error_code ec;  // never throw from a destructor
    fs::remove_all(ruta, ec);
  }

  // Waits up to 60 s for the answer and checks that the command answered exactly once. No answer
  // becomes a failed reply reading "sin respuesta", so a case fails on its contents instead of
  // dereferencing an empty optional.
  kit::simulado::Respuesta guardar(std::string carga) {
    auto l = app->llamar(ayuda::panel(), "guardar_en_descargas", std::move(carga));
    auto r = l.esperar(std::chrono::seconds(60));
    EXPECT_EQ(l.veces_respondida(), 1);
    return r.value_or(kit::simulado::Respuesta{false, "sin respuesta"});
  }
  // Only the name is escaped as a JSON string; contenido goes in as raw JSON text. For example,
  // "[104,111,108,97]" is the bytes of "hola", and callers can also pass malformed or mistyped
  // values on purpose.
  kit::simulado::Respuesta guardar(std::string_view nombre, std::string_view contenido) {
    return guardar("{\"nombre\":" + kit::json::cadena(nombre) +
                   ",\"contenido\":" + std::string(contenido) + "}");
  }
  // A set, so comparisons ignore the order the folder lists its entries in; folders and other
  // entry kinds are counted too.
  std::set<std::string> nombres() const {
    std::set<std::string> r;
    for (const auto& e : fs::directory_iterator(descargas)) r.insert(e.path().filename().string());
    return r;
  }
};

// Builds a JSON array of n zeros: n=3 gives "[0,0,0]", and n=0 gives "[]" because the trailing
// comma is removed only when one was written. Each element takes two characters, plus two for the
// brackets.
std::string arreglo_de_ceros(size_t n) {
  std::string s = "[";
  s.reserve(2 * n + 2);
  for (size_t i = 0; i < n; ++i) s += "0,";
  if (n) s.pop_back();
  s += "]";
  return s;
}

}  // namespace

// Each case gets a fresh home, so the expected name is never pushed into a numbered series by an
// earlier case.
TEST(GuardarEnDescargas, LaTablaDeNombresEnUnaCarpetaVacia) {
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
  };
  for (const auto& c : casos) {
    Casa casa;
    auto r = casa.guardar(c.propuesto, "[104,111,108,97]");
    EXPECT_TRUE(r.exito) << c.propuesto << ": " << r.contenido;
    // A successful save answers with the name it actually used, encoded as a JSON string.
    EXPECT_EQ(r.contenido, kit::json::cadena(c.guardado));
    EXPECT_EQ(casa.nombres(), std::set<std::string>{c.guardado});
    EXPECT_EQ(leer(casa.descargas / c.guardado), "hola");
  }
}

// One home for all cases: none of them may write anything, which the end of the test confirms by
// finding Downloads empty.
TEST(GuardarEnDescargas, LosErroresDelCuerpoYDeLosArgumentos) {
  Casa casa;
  struct Caso {
    std::string carga;
    std::string error;
  };
  const Caso casos[] = {
      {R"({"nombre":"ventas","contenido":[]})", "Ese archivo no se puede guardar."},
      {R"({"nombre":"ventas.xlsx","contenido":[1]})", "Ese archivo no se puede guardar."},
      {R"({"contenido":[1]})",
       "invalid args `nombre` for command `guardar_en_descargas`: command guardar_en_descargas "
       "missing required key nombre"},
      {R"({"nombre":7,"contenido":[1]})",
       "invalid args `nombre` for command `guardar_en_descargas`: invalid type: integer `7`, "
       "expected a string"},
      {R"({"nombre":"a.csv"})",
       "invalid args `contenido` for command `guardar_en_descargas`: command guardar_en_descargas "
       "missing required key contenido"},
      {R"({"nombre":"a.csv","contenido":[1,256]})",
       "invalid args `contenido` for command `guardar_en_descargas`: invalid value: integer "
       "`256`, expected u8"},
      {R"({"nombre":"a.csv","contenido":[-1]})",
       "invalid args `contenido` for command `guardar_en_descargas`: invalid value: integer "
       "`-1`, expected u8"},
      {R"({"nombre":"a.csv","contenido":[1.5]})",
       "invalid args `contenido` for command `guardar_en_descargas`: invalid type: floating "
       "point `1.5`, expected u8"},
      {R"({"nombre":"a.csv","contenido":"hola"})",
       "invalid args `contenido` for command `guardar_en_descargas`: invalid type: string "
       "\"hola\", expected a sequence"},
  };
  for (const auto& c : casos) {
    auto r = casa.guardar(c.carga);
    EXPECT_FALSE(r.exito) << c.carga;
    EXPECT_EQ(r.contenido, c.error) << c.carga;
  }
  // A raw byte payload carries no keys, so the command fails on the first required key, nombre.
  auto bytes = casa.app->llamar_con_bytes(ayuda::panel(), "guardar_en_descargas", {1, 2});
  EXPECT_EQ(bytes.esperar()->contenido,
            "invalid args `nombre` for command `guardar_en_descargas`: command "
            "guardar_en_descargas expected a value for key nombre but the IPC call used a bytes "
            "payload");
  EXPECT_TRUE(casa.nombres().empty());
}

TEST(GuardarEnDescargas, CincuentaMebibytesSeGuardanYUnoMasNo) {
  Casa casa;
  // 52,428,800 is 50 × 1,048,576, the largest size accepted.
  const size_t limite = 52'428'800;
  // About 100 MB of JSON text; the saved file must be exactly limite bytes of zeros.
  auto r = casa.guardar("grande.pdf", arreglo_de_ceros(limite));
  ASSERT_TRUE(r.exito) << r.contenido;
  EXPECT_EQ(r.contenido, "\"grande.pdf\"");
  EXPECT_EQ(fs::file_size(casa.descargas / "grande.pdf"), limite);

  // Too large is told before the name is looked at.
  auto demasiado = casa.guardar("ventas.xlsx", arreglo_de_ceros(limite + 1));
  EXPECT_FALSE(demasiado.exito);
  EXPECT_EQ(demasiado.contenido, "El archivo es demasiado grande.");
  EXPECT_EQ(casa.nombres(), std::set<std::string>{"grande.pdf"});
}

// Every argument is read before the size is judged: a bad byte after the
// limit is the answer, and a later `contenido` (the last one counts) may
// still be small enough. (A suite of its own: four texts of 105 MB, where
// no threads meet, are left out of the ThreadSanitizer run.)
TEST(ArgumentosDeGuardar, TodoSeLeeAntesDeMirarElTamano) {
  Casa casa;
  const size_t limite = 52'428'800;
  std::string sietes = "[";
  sietes.reserve(2 * limite + 16);
  // The array stays open with a trailing comma, so each case's tail decides the last element: 256,
  // 1.5, a seventh seven over the limit, or a closing bracket followed by a second contenido.
  for (size_t i = 0; i <= limite; ++i) sietes += "7,";  // limite + 1 sevens
  const std::string prefijo = R"({"nombre":"grande.csv","contenido":)";
  struct Caso {
    std::string cola;
    bool exito;
    std::string contenido;
  };
  const Caso casos[] = {
      {"256]}", false,
       "invalid args `contenido` for command `guardar_en_descargas`: invalid value: integer "
       "`256`, expected u8"},
      {"1.5]}", false,
       "invalid args `contenido` for command `guardar_en_descargas`: invalid type: floating "
       "point `1.5`, expected u8"},
      {"7]}", false, "El archivo es demasiado grande."},
      {R"(7],"contenido":[1,2]})", true, "\"grande.csv\""},
  };
  // All cases share one home; only the last should write, which is why a single grande.csv holding
  // bytes 1 and 2 is expected afterwards.
  for (const auto& c : casos) {
    auto r = casa.guardar(prefijo + sietes + c.cola);
    EXPECT_EQ(r.exito, c.exito) << c.cola;
    EXPECT_EQ(r.contenido, c.contenido) << c.cola;
  }
  EXPECT_EQ(casa.nombres(), std::set<std::string>{"grande.csv"});
  EXPECT_EQ(leer(casa.descargas / "grande.csv"), std::string("\x01\x02"));
}

// The set-up hook clears what a killed instance's writes left: its hidden
// files in Downloads and the temporary files of the settings writes, not
// those of a process that runs, nor the user's own files.
TEST(GuardarEnDescargas, ElArranqueQuitaLosRestos) {
  Casa casa;
  // The child exits at once and is reaped, so its pid names a process known to have ended when the
  // temporary names are made.
  pid_t muerto = ::fork();
  if (muerto == 0) ::_exit(0);
  ::waitpid(muerto, nullptr, 0);
  auto datos = casa.app->carpeta_de_datos();
  ASSERT_TRUE(datos);
  fs::create_directories(*datos);
  const std::vector<fs::path> se_van = {
      casa.descargas / kit::nombre_temporal("quillora", muerto, 0),
      *datos / kit::nombre_temporal("salida.json", muerto, 3),
      *datos / kit::nombre_temporal("atajos.json", muerto, 1)};
  // These must survive: pid 1 and this test's own pid belong to running processes, and the
  // remaining names do not follow the temporary-name pattern.
  const std::vector<fs::path> quedan = {
      casa.descargas / kit::nombre_temporal("quillora", 1, 0), casa.descargas / ".grande.csv.tmp",
      casa.descargas / "grande.csv", *datos / kit::nombre_temporal("salida.json", ::getpid(), 0),
      *datos / "salida.json"};
  for (const auto& p : se_van) std::ofstream(p) << "cortado";
  for (const auto& p : quedan) std::ofstream(p) << "x";
  // Clearing may finish after the hook returns, so removal is polled below for up to 6000 × 10 ms,
  // that is 60 s.
  EXPECT_TRUE(quillora::preparar_al_arrancar(*casa.app));
  auto quedan_restos = [&] {
    return std::any_of(se_van.begin(), se_van.end(), [](const fs::path& p) {
      std::error_code ec;
      return fs::exists(p, ec);
    });
  };
  for (int i = 0; i < 6000 && quedan_restos(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(quedan_restos());
  for (const auto& p : quedan) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(GuardarEnDescargas, LaCarpetaDeDescargasOLaDeCasa) {
  {
    Casa casa;
    // Without Downloads the save fails with a message instead of creating the folder.
    fs::remove(casa.descargas);
    auto r = casa.guardar("ventas.csv", "[1]");
    EXPECT_FALSE(r.exito);
    EXPECT_EQ(r.contenido, "No se encontró la carpeta Descargas.");
  }
  {
    // The platform's lookup fails; home/Downloads is used.
    Casa casa;
    // The simulated platform lookup is made to fail, so the command falls back to home/Downloads.
    casa.app->fallar("carpeta_de_descargas", "no folder");
    auto r = casa.guardar("ventas.csv", "[1]");
    EXPECT_TRUE(r.exito) << r.contenido;
    EXPECT_EQ(casa.nombres(), std::set<std::string>{"ventas.csv"});
  }
  {
    // A file where the folder should be is no folder.
    Casa casa;
    fs::remove(casa.descargas);
    // A plain file with the folder's name must be rejected just like a missing folder.
    std::ofstream(casa.descargas) << "x";
    auto r = casa.guardar("ventas.csv", "[1]");
    EXPECT_EQ(r.contenido, "No se encontró la carpeta Descargas.");
  }
}

TEST(GuardarEnDescargas, LaSerieNumeradaYElTextoDeDemasiados) {
  Casa casa;
  EXPECT_EQ(casa.guardar("ventas.csv", "[]").contenido, "\"ventas.csv\"");
  EXPECT_EQ(casa.guardar("ventas.csv", "[]").contenido, "\"ventas (2).csv\"");
  EXPECT_EQ(casa.guardar("ventas.csv", "[]").contenido, "\"ventas (3).csv\"");
  // Counting ventas.csv and (2), (3) from above, the folder holds 999 entries; the next name would
  // need (1000), which the command refuses.
  for (int k = 4; k <= 999; ++k)
    std::ofstream(casa.descargas / ("ventas (" + std::to_string(k) + ").csv"));
  auto r = casa.guardar("ventas.csv", "[1]");
  EXPECT_FALSE(r.exito);
  EXPECT_EQ(r.contenido, "Ya hay demasiados archivos con ese nombre en Descargas.");
  EXPECT_EQ(casa.nombres().size(), 999u);
}

TEST(GuardarEnDescargas, DosGuardadosALaVezDelMismoNombre) {
  Casa casa;
  std::vector<kit::simulado::Respuesta> r(2);
  // Both saves are large enough to overlap in time; each must end up with its own name and its
  // full 200,000 bytes.
  std::thread a([&] { r[0] = casa.guardar("ventas.csv", arreglo_de_ceros(200000)); });
  std::thread b([&] { r[1] = casa.guardar("ventas.csv", arreglo_de_ceros(200000)); });
  a.join();
  b.join();
  EXPECT_TRUE(r[0].exito && r[1].exito);
  EXPECT_NE(r[0].contenido, r[1].contenido);
  EXPECT_EQ(casa.nombres(), (std::set<std::string>{"ventas.csv", "ventas (2).csv"}));
  EXPECT_EQ(fs::file_size(casa.descargas / "ventas.csv"), 200000u);
  EXPECT_EQ(fs::file_size(casa.descargas / "ventas (2).csv"), 200000u);
}

TEST(GuardarEnDescargas, ElArchivoGuardadoSeMuestraEnElGestor) {
  Casa casa;
  ASSERT_TRUE(casa.guardar("Año.csv", "[1]").exito);
  std::string esperado =
      "['" + quillora::descargas::uri_de_archivo(casa.descargas / "Año.csv") + "']\n";
  std::string visto;
  // The reveal runs in the background, so the log is read again every 10 ms for up to 10 s.
  for (int i = 0; i < 1000; ++i) {
    visto = leer(EscritorioFalso::registro());
    if (visto.find(esperado) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(visto.find(esperado), std::string::npos) << visto;
}

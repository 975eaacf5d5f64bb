// A save killed at any moment: the program is started for real in a child
// process (this program run again, see `hijo` below: the whole start-up on
// the in-memory toolkit, the single-instance guard, the set-up hook, then
// 50 MiB saves through the command channel while the output window's
// settings are written again and again) and killed with SIGKILL, now while
// a file in Downloads is open for writing, now at a random moment. Downloads
// must never hold a name of the series with less than the whole report, the
// series must go on without gaps, and the next start must clear what the
// killed writes left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ayuda/paginas.hpp"
#include "config/configuracion.hpp"
#include "kit/base/archivos.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/descargas/descargas.hpp"
#include "src/main/arranque.hpp"
#include "src/salida/salida.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* MODO = "QUILLORA_PRUEBA_GUARDADO";
constexpr const char* GUARDIA = "QUILLORA_PRUEBA_GUARDIA";
constexpr size_t BYTES = 52'428'800;
constexpr uint8_t BYTE = 7;
constexpr int AVISOS = 3;  // the child's end of the pipe to the test

void avisar(char c) { (void)!::write(AVISOS, &c, 1); }

// The child: the program's start-up, then, by mode,
//   "canal":   saves of grande.csv through the command channel, one after
//              another, while another thread rewrites salida.json;
//   "oculta":  the same save by way of a hidden file in Downloads (the way
//              taken where the file system has no unnamed files);
//   "arrancar": only the start-up, then waits to be killed.
// It writes "L" to the test once started, then "G" after each save. It
// runs from main (as the set-up of the tests, which it never leaves), not
// before it: the program's own static objects must all be made first.
void hijo() {
  const char* modo_c = std::getenv(MODO);
  if (!modo_c) return;
  const std::string modo = modo_c;
  // The children of this launch (the file manager's reveal) must not keep
  // the test's pipe open, and find no desktop tool to start.
  ::fcntl(AVISOS, F_SETFD, FD_CLOEXEC);
  ::setenv("PATH", "/nonexistent", 1);
  auto contexto = quillora::generar_contexto(nullptr);
  if (!contexto) std::_Exit(10);
  auto app = kit::construir_aplicacion(
      quillora::montar_constructor({fs::path(std::getenv(GUARDIA)), {}, {}}), std::move(*contexto));
  if (!app) std::_Exit(11);
  (void)kit::ejecutar(*app);  // window "main" and the set-up hook
  auto sim = std::dynamic_pointer_cast<kit::simulado::AplicacionSimulada>(*app);
  if (modo == "arrancar") {
    avisar('L');
    for (;;) ::pause();
  }
  auto descargas = quillora::descargas::carpeta_de_descargas(*sim);
  if (!descargas) std::_Exit(12);
  std::string carga;
  if (modo == "canal") {
    std::string sietes(2 * BYTES, ',');
    for (size_t i = 0; i < sietes.size(); i += 2) sietes[i] = '7';
    sietes.back() = ']';
    carga = R"({"nombre":"grande.csv","contenido":[)" + sietes + "}";
  }
  const std::vector<uint8_t> bytes(BYTES, BYTE);
  std::thread ajustes([sim] {
    for (bool fondo = false;; fondo = !fondo) quillora::guardar_recordado(*sim, fondo, {});
  });
  ajustes.detach();
  avisar('L');
  for (;;) {
    if (modo == "canal") {
      auto r = sim->llamar(ayuda::panel(), "guardar_en_descargas", carga).esperar(10min);
      if (!r || !r->exito) {
        std::fprintf(stderr, "the save failed: %s\n", r ? r->contenido.c_str() : "no answer");
        std::_Exit(13);
      }
    } else {
      auto r = quillora::descargas::guardar_en_carpeta(*descargas, {"grande", "csv"}, bytes,
                                                       quillora::descargas::Escritura::oculta);
      if (!r) {
        std::fprintf(stderr, "the save failed: %s\n", r.error().c_str());
        std::_Exit(14);
      }
    }
    avisar('G');
  }
}

class ComoHijo : public ::testing::Environment {
 public:
  void SetUp() override { hijo(); }
};
const auto* const como_hijo = ::testing::AddGlobalTestEnvironment(new ComoHijo);

struct Carpeta {
  fs::path ruta;
  Carpeta() {
    std::string plantilla = (fs::temp_directory_path() / "quillora-matado-XXXXXX").string();
    ruta = ::mkdtemp(plantilla.data());
  }
  ~Carpeta() {
    std::error_code ec;
    fs::remove_all(ruta, ec);
  }
};

// A home folder as the in-memory toolkit lays it out.
struct Casa {
  Carpeta raiz;
  fs::path casa = raiz.ruta / "casa";
  fs::path guardia = raiz.ruta / "guardia";
  fs::path descargas = casa / "Downloads";
  fs::path datos = casa / "Library" / "Application Support" / "com.brenwick.quillora";
  Casa() {
    fs::create_directories(descargas);
    fs::create_directories(datos);
    fs::create_directories(guardia);
    ::chmod(guardia.c_str(), 0700);
  }
};

// A launch of the program in `modo`, with its notices on a pipe.
struct Lanzado {
  pid_t pid = -1;
  int avisos = -1;
  bool terminado = false;

  Lanzado(const Casa& casa, const std::string& modo) {
    std::string yo = fs::read_symlink("/proc/self/exe").string();
    // Made before the fork: the child may only make system calls.
    std::vector<std::string> variables = {std::string(MODO) + "=" + modo,
                                          std::string(GUARDIA) + "=" + casa.guardia.string(),
                                          "QUILLORA_CASA_SIMULADA=" + casa.casa.string()};
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with(std::string(MODO) + "=") && !v.starts_with(std::string(GUARDIA) + "=") &&
          !v.starts_with("QUILLORA_CASA_SIMULADA="))
        variables.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {yo.data(), nullptr};
    int tubo[2];
    if (::pipe2(tubo, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(tubo[1], AVISOS);
      ::execve(yo.c_str(), argv, envp.data());
      ::_exit(121);
    }
    ::close(tubo[1]);
    avisos = tubo[0];
  }
  ~Lanzado() {
    matar();
    if (avisos >= 0) ::close(avisos);
  }
  // The next notice, or nothing when the child ended first or said
  // nothing for a long while.
  std::optional<char> aviso() {
    pollfd p{avisos, POLLIN, 0};
    int listos;
    do listos = ::poll(&p, 1, 100'000);
    while (listos < 0 && errno == EINTR);
    char c;
    if (listos == 1 && ::read(avisos, &c, 1) == 1) return c;
    return std::nullopt;
  }
  void matar() {
    if (pid <= 0 || terminado) return;
    ::kill(pid, SIGKILL);
    int estado = 0;
    ::waitpid(pid, &estado, 0);
    terminado = true;
  }
  // True once the child holds a file in `carpeta` open (not the folder itself).
  bool escribe_en(const fs::path& carpeta) const {
    std::error_code ec;
    std::string prefijo = carpeta.string() + "/";
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code ec2;
      auto destino = fs::read_symlink(e.path(), ec2);
      if (!ec2 && destino.string().starts_with(prefijo)) return true;
    }
    return false;
  }
};

const std::regex SERIE(R"(grande(?: \((\d+)\))?\.csv)");

// Every name of the series holds the whole report, and the numbers run
// from 1 without a gap. Gives how many there are.
size_t comprobar_la_serie(const fs::path& descargas) {
  std::set<int> numeros;
  for (const auto& e : fs::directory_iterator(descargas)) {
    std::string nombre = e.path().filename().string();
    std::smatch m;
    if (!std::regex_match(nombre, m, SERIE)) continue;
    numeros.insert(m[1].matched ? std::stoi(m[1].str()) : 1);
    EXPECT_TRUE(e.is_regular_file()) << nombre;
    EXPECT_EQ(e.file_size(), BYTES) << nombre << " is cut short";
    // Its last bytes are the report's too.
    std::ifstream f(e.path(), std::ios::binary);
    f.seekg(-4096, std::ios::end);
    std::string cola(4096, '\0');
    f.read(cola.data(), 4096);
    EXPECT_EQ(cola, std::string(4096, static_cast<char>(BYTE))) << nombre;
  }
  int k = 1;
  for (int n : numeros) EXPECT_EQ(n, k++) << "a gap in the series";
  return numeros.size();
}

// The program's own leftovers: hidden files of saves and temporary files of
// the settings writes, by their names.
std::vector<fs::path> restos(const Casa& casa) {
  std::vector<fs::path> r;
  for (const auto& e : fs::directory_iterator(casa.descargas))
    if (kit::proceso_del_temporal(e.path().filename().string(), "quillora")) r.push_back(e.path());
  for (const auto& e : fs::directory_iterator(casa.datos))
    if (kit::proceso_del_temporal(e.path().filename().string(), "salida.json"))
      r.push_back(e.path());
  return r;
}

// The settings file is always one of the two texts a write makes.
void comprobar_ajustes(const Casa& casa) {
  fs::path p = casa.datos / "salida.json";
  if (!fs::exists(p)) return;
  std::ifstream f(p);
  std::string t((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(t == "{\n  \"sitio\": null,\n  \"al_fondo\": true\n}" ||
              t == "{\n  \"sitio\": null,\n  \"al_fondo\": false\n}")
      << t;
}

// Kills the launch once it writes into Downloads: 0 to 40 ms later, in the
// middle of the write, or, when `al_azar`, at any moment of the next 1.5 s
// (the write, the naming, the answer, the next save's reading).
void matar_a_medio_guardar(Lanzado& l, const Casa& casa, bool al_azar, std::mt19937& azar) {
  ASSERT_EQ(l.aviso(), 'L');
  // Generous: a loaded machine under the sanitizers is slow.
  auto limite = std::chrono::steady_clock::now() + 100s;
  while (!l.escribe_en(casa.descargas) && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(500us);
  ASSERT_TRUE(l.escribe_en(casa.descargas)) << "the save never opened its file";
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, al_azar ? 1500 : 40)(azar)));
  l.matar();
}

void matar_y_arrancar(const std::string& modo, int veces) {
  Casa casa;
  std::mt19937 azar(std::random_device{}());
  // Each launch's own start clears what the kill before it left.
  size_t dejados = 0;
  int matados = 0;
  // Bounded by count and, on a slow machine, by time (two kills at least).
  auto hasta = std::chrono::steady_clock::now() + 50s;
  for (int i = 0; i < veces && (i < 2 || std::chrono::steady_clock::now() < hasta); ++i) {
    SCOPED_TRACE(modo + ", kill " + std::to_string(i + 1));
    Lanzado l(casa, modo);
    ASSERT_GT(l.pid, 0);
    matar_a_medio_guardar(l, casa, i % 2 == 1, azar);
    comprobar_la_serie(casa.descargas);
    comprobar_ajustes(casa);
    dejados += restos(casa).size();
    ++matados;
  }
  std::printf("%s: %d kills, %zu saves whole, %zu leftovers of killed writes\n", modo.c_str(),
              matados, comprobar_la_serie(casa.descargas), dejados);

  // One of each kind from an ended process, whatever the kills left; a
  // running process's and the user's own stay.
  pid_t muerto = ::fork();
  if (muerto == 0) ::_exit(0);
  ::waitpid(muerto, nullptr, 0);
  std::ofstream(casa.descargas / kit::nombre_temporal("quillora", muerto, 0)) << "cortado";
  std::ofstream(casa.datos / kit::nombre_temporal("salida.json", muerto, 0)) << "{";
  const std::vector<fs::path> quedan = {casa.descargas / kit::nombre_temporal("quillora", 1, 0),
                                        casa.datos / kit::nombre_temporal("salida.json", 1, 0),
                                        casa.descargas / ".grande.csv.tmp",
                                        casa.datos / "salida.json.tmp"};
  for (const auto& p : quedan) std::ofstream(p) << "x";

  Lanzado siguiente(casa, "arrancar");
  ASSERT_EQ(siguiente.aviso(), 'L');
  auto huerfanos = [&] {
    size_t n = 0;
    for (const auto& p : restos(casa))
      n += kit::proceso_del_temporal(p.filename().string(),
                                     p.parent_path() == casa.datos ? "salida.json" : "quillora") !=
           1;
    return n;
  };
  auto limite = std::chrono::steady_clock::now() + 100s;
  while (huerfanos() != 0 && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(huerfanos(), 0u);
  siguiente.matar();
  for (const auto& p : quedan) EXPECT_TRUE(fs::exists(p)) << p;
  comprobar_la_serie(casa.descargas);
}

}  // namespace

TEST(GuardadoInterrumpido, PorElCanalNuncaQuedaUnInformeCortado) { matar_y_arrancar("canal", 6); }

TEST(GuardadoInterrumpido, ConArchivoOcultoNuncaQuedaUnInformeCortado) {
  matar_y_arrancar("oculta", 6);
}

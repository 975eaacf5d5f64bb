#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/json.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/datos.hpp"

namespace fs = std::filesystem;
using namespace quillora::maquina;

namespace {

struct Carpeta {
  fs::path ruta;
  Carpeta() {
    std::string plantilla = (fs::temp_directory_path() / "datos-XXXXXX").string();
    ruta = ::mkdtemp(plantilla.data());
  }
  ~Carpeta() { fs::remove_all(ruta); }
  fs::path guion(const std::string& cuerpo) const {
    fs::path p = ruta / "informe";
    std::ofstream(p) << "#!/bin/sh\n" << cuerpo;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  void escribir(const fs::path& relativa, const std::string& contenido) const {
    fs::create_directories((ruta / relativa).parent_path());
    std::ofstream(ruta / relativa) << contenido;
  }
};

std::string leer(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const char* const informe_de_dos_chips =
    "Graphics/Displays:\n"
    "\n"
    "    Intel Iris Plus Graphics 655:\n"
    "\n"
    "      Chipset Model: Intel Iris Plus Graphics 655\r\n"
    "      Type: GPU\n"
    "      Chipset Model:\n"
    "      Chipset Model:    \n"
    "    AMD Radeon Pro 5500M:\n"
    "      Chipset Model: AMD Radeon Pro 5500M\n"
    "      chipset model: minúsculas no cuentan\n"
    "      Chipset Model: Intel Iris Plus Graphics 655  \n"
    "      Chipset Model:Sin Blanco";

}  // namespace

TEST(Memoria, GibConUnDecimalYMitadesHaciaArriba) {
  struct Caso {
    uint64_t bytes;
    double gib;
    const char* json;
  };
  const Caso casos[] = {
      {17'179'869'184ull, 16.0, "16.0"},
      {17'000'000'000ull, 15.8, "15.8"},
      {1'342'177'280ull, 1.3, "1.3"},  // exactly 1.25 GiB
      {0, 0.0, "0.0"},
      {68'719'476'736ull, 64.0, "64.0"},
      {536'870'912ull, 0.5, "0.5"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(memoria_gb(c.bytes), c.gib) << c.bytes;
    DatosDeLaMaquina d;
    d.memoriaGb = memoria_gb(c.bytes);
    EXPECT_TRUE(a_json(d).starts_with(std::string("{\"memoriaGb\":") + c.json + ",")) << a_json(d);
  }
}

TEST(Sistema, TablaDeNombresDeMacos) {
  struct Caso {
    std::optional<std::string_view> version;
    std::string nombre;
  };
  const Caso casos[] = {
      {"10.10.5", "OS X 10.10.5 Yosemite"},  // not the row of 10.1
      {"10.15.7", "macOS 10.15.7 Catalina"},
      {"14.5", "macOS 14.5 Sonoma"},
      {"26.0", "macOS 26.0"},
      {std::nullopt, "macOS"},
      {"15.0.1", "macOS 15.0.1 Sequoia"},
      {"11.7.10", "macOS 11.7.10 Big Sur"},
      {"10.16", "macOS 10.16 Big Sur"},
      {"10.1.5", "Mac OS X 10.1.5 Puma"},
      {"10.7", "Mac OS X 10.7 Lion"},
      {"10.0.4", "Mac OS X 10.0.4 Cheetah"},
      {"9.2", "macOS 9.2"},
  };
  for (const auto& c : casos) EXPECT_EQ(nombre_de_macos(c.version), c.nombre);
}

TEST(Sistema, NombreDesdeOsRelease) {
  EXPECT_EQ(nombre_desde_os_release(
                "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(nombre_desde_os_release("# comentario\nPRETTY_NAME='Mi \"Linux\"'\n"), "Mi \"Linux\"");
  EXPECT_EQ(nombre_desde_os_release("PRETTY_NAME=\"Con \\\"escapes\\\" y \\$\"\n"),
            "Con \"escapes\" y $");
  EXPECT_EQ(nombre_desde_os_release("NAME=Fedora\nVERSION_ID=40\n"), "Fedora 40");
  EXPECT_EQ(nombre_desde_os_release("NAME=Arch\nPRETTY_NAME=\"\"\n"), "Arch");
  EXPECT_EQ(nombre_desde_os_release("ID=raro\n"), "Linux");
  EXPECT_EQ(nombre_desde_os_release(std::nullopt), "Linux");
}

TEST(Graficas, NombresRecortadosUnaVezCadaUno) {
  EXPECT_EQ(modelo_de_grafica(informe_de_dos_chips),
            (std::vector<std::string>{" Intel Iris Plus Graphics 655", "", "", " AMD Radeon Pro 5500M",
                                      " Intel Iris Plus Graphics 655", "Sin Blanco"}));
  EXPECT_EQ(unir_graficas(informe_de_dos_chips),
            "Intel Iris Plus Graphics 655 + AMD Radeon Pro 5500M + Sin Blanco");
  EXPECT_EQ(unir_graficas("Chipset Model: A\nChipset Model: a\n"), "A + a");
  EXPECT_EQ(unir_graficas("Graphics/Displays:\n  Type: GPU\n"), "");
  EXPECT_EQ(unir_graficas(""), "");
}

TEST(Graficas, ElInformeDeUnProgramaQueSeLanza) {
  Carpeta c;
  std::string comillas = std::string("'") + informe_de_dos_chips + "'";
  fs::path argumentos = c.ruta / "argumentos";
  auto guion = c.guion("printf '%s\\n' \"$@\" > '" + argumentos.string() + "'\n"
                       "echo ruido >&2\n"
                       "printf '%s\\377\\n' " + comillas + "\n"
                       "exit 7\n");
  auto r = graficas_del_equipo({guion, {"SPDisplaysDataType"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Intel Iris Plus Graphics 655 + AMD Radeon Pro 5500M + Sin Blanco\xEF\xBF\xBD");
  EXPECT_EQ(leer(argumentos), "SPDisplaysDataType\n");

  auto sin_programa = graficas_del_equipo({c.ruta / "no-existe", {}});
  ASSERT_TRUE(sin_programa);
  EXPECT_EQ(*sin_programa, "");
  // The default program is macOS's; where it is missing the answer is empty.
  if (!fs::exists("/usr/sbin/system_profiler")) {
    EXPECT_EQ(graficas_del_equipo().value(), "");
  }
}

TEST(Canal, SinTextoSeCierraYUnTextoLlega) {
  auto lejos = std::chrono::steady_clock::now() + std::chrono::hours(1);
  {
    auto [canal, emisor] = Canal::crear();
    std::thread([e = std::move(emisor)]() mutable { auto fin = std::move(e); }).join();
    EXPECT_EQ(canal->recibir_hasta(lejos), std::nullopt);
  }
  {
    auto [canal, emisor] = Canal::crear();
    int tubo[2];
    ASSERT_EQ(::pipe(tubo), 0);
    std::thread lector(leer_informe_de_pantallas, tubo[0], std::move(emisor));
    ASSERT_EQ(::write(tubo[1], "Chipset Model: X\xC3\n", 18), 18);
    ::close(tubo[1]);
    EXPECT_EQ(canal->recibir_hasta(lejos), "Chipset Model: X\xEF\xBF\xBD\n");
    lector.join();
  }
  {
    // A receiver that is gone: the text is dropped.
    auto [canal, emisor] = Canal::crear();
    canal.reset();
    emisor.enviar("nadie");
  }
}

TEST(Instantanea, FuentesDeLinux) {
  const char* cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:  Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz \n\n"
      "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz\n\n";
  EXPECT_EQ(marcas_de_cpuinfo(cpuinfo),
            (std::vector<std::string>{"Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz",
                                      "Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz"}));
  EXPECT_EQ(marcas_de_cpuinfo("processor : 0\nBogoMIPS : 48.00\nprocessor : 1\n"),
            (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(marcas_de_cpuinfo("").empty());

  EXPECT_EQ(memoria_de_meminfo("MemTotal:       16318460 kB\nMemFree: 1 kB\n"), 16318460ull * 1024);
  EXPECT_EQ(memoria_de_meminfo("MemFree: 1 kB\n"), std::nullopt);

  Carpeta cpus;
  auto nucleo = [&](const std::string& cpu, const std::string& paquete, const std::string& id) {
    cpus.escribir(cpu + "/topology/physical_package_id", paquete + "\n");
    cpus.escribir(cpu + "/topology/core_id", id + "\n");
  };
  nucleo("cpu0", "0", "0");
  nucleo("cpu1", "0", "0");  // the other hyper-thread of core 0
  nucleo("cpu2", "0", "1");
  nucleo("cpu3", "1", "0");  // same core id on another package
  nucleo("cpufreq", "9", "9");
  fs::create_directories(cpus.ruta / "cpu4");  // offline: no topology
  EXPECT_EQ(nucleos_fisicos(cpus.ruta), 3u);
  EXPECT_EQ(nucleos_fisicos(cpus.ruta / "no-existe"), std::nullopt);
}

TEST(Instantanea, ElJsonTieneLasSeisClavesEnOrden) {
  DatosDeLaMaquina d{16.0, "Intel \"i7\"", 4, 8, "A + B", "macOS 14.5 Sonoma"};
  EXPECT_EQ(a_json(d),
            "{\"memoriaGb\":16.0,\"procesador\":\"Intel \\\"i7\\\"\",\"nucleos\":4,\"hilos\":8,"
            "\"grafica\":\"A + B\",\"sistema\":\"macOS 14.5 Sonoma\"}");
  EXPECT_EQ(a_json({}),
            "{\"memoriaGb\":0.0,\"procesador\":\"\",\"nucleos\":0,\"hilos\":0,\"grafica\":\"\",\"sistema\":\"\"}");
}

TEST(Reunir, UnInformeQueTardaMasDeSeisSegundosDejaLaGraficaVacia) {
  Carpeta c;
  fs::path pid = c.ruta / "pid";
  auto guion = c.guion("echo $$ > '" + pid.string() + "'\n"
                       "echo '      Chipset Model: Tarde'\n"
                       "exec sleep 30\n");
  auto r = reunir_datos_de_la_maquina({guion, {"SPDisplaysDataType"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->grafica, "");
  // The report was killed and waited for: its process is gone.
  pid_t hijo = std::stoi(leer(pid));
  EXPECT_EQ(::kill(hijo, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The other fields are this machine's.
  std::string cpuinfo = leer("/proc/cpuinfo");
  auto marcas = marcas_de_cpuinfo(cpuinfo);
  EXPECT_EQ(r->hilos, marcas.size());
  EXPECT_FALSE(r->procesador.empty());
  EXPECT_GT(r->memoriaGb, 0.0);
  EXPECT_GE(r->hilos, r->nucleos);
  EXPECT_EQ(r->sistema, nombre_desde_os_release(leer("/etc/os-release")));
}

TEST(Comando, RespondeLasSeisClavesDesdeElTrabajoBloqueante) {
  auto app = kit::simulado::AplicacionSimulada::crear(std::nullopt);
  auto l = app->nueva_llamada("datos_de_la_maquina", "null");
  quillora::datos_de_la_maquina(std::move(l.llamada));
  ASSERT_EQ(l.veces_respondida(), 1);
  auto r = l.respuesta();
  ASSERT_TRUE(r && r->exito);
  auto arbol = kit::json::analizar(r->contenido);
  ASSERT_TRUE(arbol) << r->contenido;
  const auto& objeto = std::get<kit::json::Objeto>(arbol->v);
  std::vector<std::string> claves;
  for (const auto& [clave, valor] : objeto) claves.push_back(clave);
  EXPECT_EQ(claves, (std::vector<std::string>{"memoriaGb", "procesador", "nucleos", "hilos", "grafica", "sistema"}));
  EXPECT_EQ(r->contenido.find(",\"sistema\":\"\"}"), std::string::npos) << r->contenido;
  if (!fs::exists("/usr/sbin/system_profiler")) {
    EXPECT_NE(r->contenido.find(",\"grafica\":\"\","), std::string::npos) << r->contenido;
  }
}

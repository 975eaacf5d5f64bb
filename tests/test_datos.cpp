/*
 * Tests the routines that build the machine record: memory rounded to GiB, CPU brand, physical
 * cores and threads, graphics names, the operating-system name, and the six-key JSON they form.
 * Most tests use Carpeta to build a fake root in a temporary folder. They write sysfs, procfs,
 * os-release and pci.ids files and links under it, then pass that root to the routine under test.
 * Some checks then run the same routines on the real machine and compare them with what its own
 * /proc and /etc files say. The last test goes through the program's command path and expects a
 * single successful reply.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ayuda/paginas.hpp"
#include "kit/base/json.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/datos.hpp"

namespace fs = std::filesystem;
using namespace quillora::maquina;

namespace {

// Owns a fresh temporary folder for one test; its path is the root the tested routines read from,
// and the destructor removes the whole tree.
struct Carpeta {
  fs::path ruta;
  Carpeta() {
    std::string plantilla = (fs::temp_directory_path() / "datos-XXXXXX").string();
    // mkdtemp fills the trailing XXXXXX in place inside the buffer, which is why the template is a
    // mutable std::string and data() is passed.
    ruta = ::mkdtemp(plantilla.data());
  }
  ~Carpeta() {
    // The error_code overload keeps remove_all from throwing while a test is unwinding.
    std::error_code e;
    fs::remove_all(ruta, e);
  }
  // A symbolic link, made as sysfs makes its own (to absolute targets here).
  void enlace(const fs::path& relativa, const fs::path& destino_relativo) const {
    // Both the link's parent folder and the target folder are created first, so links into device
    // folders that no file has made yet still resolve.
    fs::create_directories((ruta / relativa).parent_path());
    fs::create_directories(ruta / destino_relativo);
    // A second call for the same link does nothing; tarjeta relies on this when it adds a
    // subsystem link to a PCI device that funcion_pci already linked.
    if (!fs::is_symlink(ruta / relativa))
      fs::create_symlink(ruta / destino_relativo, ruta / relativa);
  }
  void escribir(const fs::path& relativa, const std::string& contenido) const {
    // Missing parent folders are created, and the temporary ofstream flushes and closes at the end
    // of the statement.
    fs::create_directories((ruta / relativa).parent_path());
    std::ofstream(ruta / relativa) << contenido;
  }
};

// Gives an empty string when the file cannot be opened, which the pci.ids check below treats as
// the file being absent.
std::string leer(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// memoria_gb rounds to one decimal with halves going up, and a_json prints that value with exactly
// one decimal, even for whole numbers.
TEST(Memoria, GibConUnDecimalYMitadesHaciaArriba) {
  struct Caso {
    uint64_t bytes;
    double gib;
    const char* json;
  };
  // 17,000,000,000 bytes is about 15.83 GiB, shown as 15.8; 1,342,177,280 is exactly 1.25 GiB and
  // must round up to 1.3.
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
    // memoriaGb is the first key, so this prefix pins both where the record starts and the
    // number's exact text.
    EXPECT_TRUE(a_json(d).starts_with(std::string("{\"memoriaGb\":") + c.json + ",")) << a_json(d);
  }
}

TEST(Sistema, TablaDeNombresDeMacos) {
  struct Caso {
    std::optional<std::string_view> version;
    std::string nombre;
  };
  // A version matches a row only on whole components, so 10.10.5 is Yosemite and not the 10.1 row.
  // The prefix moves from Mac OS X to OS X to macOS by release. 26.0 and 9.2 have no name and keep
  // just the version, and a missing version gives bare macOS.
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

// A non-empty PRETTY_NAME wins. Values may be double- or single-quoted with backslash escapes, and
// comment lines are skipped. Otherwise NAME plus VERSION_ID is used, and with neither, or with no
// input, the result is Linux.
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

// Names are trimmed of blanks and carriage returns, and blank ones are dropped. An exact repeat
// after trimming keeps only its first position, and the rest are joined with " + ". The comparison
// is case-sensitive, so A and a both stay.
TEST(Graficas, NombresRecortadosUnaVezCadaUnoEnSuOrden) {
  EXPECT_EQ(unir_graficas({" Intel Iris Plus Graphics 655", "", "   ", "AMD Radeon Pro 5500M\r",
                           "Intel Iris Plus Graphics 655  ", "Sin Blanco"}),
            "Intel Iris Plus Graphics 655 + AMD Radeon Pro 5500M + Sin Blanco");
  EXPECT_EQ(unir_graficas({"A", "a"}), "A + a");
  EXPECT_EQ(unir_graficas({}), "");
}

namespace {

// A small PCI ID database in the form of pci.ids.
const char* const base_pequena =
    "#\n"
    "#\tList of PCI ID's\n"
    "#\n"
    "1234  Tras un comentario\n"  // a vendor with no devices listed
    "10de  NVIDIA Corporation\n"
    "\t1f91  TU117M [GeForce GTX 1650 Mobile / Max-Q]\n"
    "\t\t1043 109f  GeForce GTX 1650 Mobile\n"
    "\t2504X  not a device line\n"
    "1af4  Red Hat, Inc.\n"
    "\t1050  Virtio 1.0 GPU\r\n"
    "8086  Intel Corporation\n"
    "\t0d57  Host bridge\n"
    "\t3e9b  CoffeeLake-H GT2 [UHD Graphics 630]\n"
    "\t\t3e9b 1028  3e9b as a subsystem, not a device\n"
    "ffff  Illegal Vendor ID\n"
    "\n"
    "# List of known device classes\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n"
    "abcd  After the classes\n";

// A PCI function as sysfs shows it: a device folder with its numbers and
// bus, and its entry under bus/pci/devices.
void funcion_pci(const Carpeta& r, const std::string& direccion, const std::string& clase,
                 const std::string& fabricante, const std::string& dispositivo) {
  // Device folders sit under pci0000:00, while sys/bus/pci/devices holds a link per address back
  // to them, the two views sysfs gives.
  fs::path d = "sys/devices/pci0000:00/" + direccion;
  r.escribir(d / "class", clase + "\n");
  r.escribir(d / "vendor", fabricante + "\n");
  r.escribir(d / "device", dispositivo + "\n");
  r.enlace(d / "subsystem", "sys/bus/pci");
  r.enlace("sys/bus/pci/devices/" + direccion, d);
}

// A DRM card on the device at `dispositivo`, bound to `controlador` of `bus`.
void tarjeta(const Carpeta& r, const std::string& nombre, const fs::path& dispositivo,
             const std::string& bus, const std::string& controlador) {
  // An empty driver leaves the card with no driver link; card5 below uses this to check that such
  // a card is not listed.
  if (!controlador.empty()) {
    r.enlace(dispositivo / "driver", "sys/bus/" + bus + "/drivers/" + controlador);
  }
  r.enlace(dispositivo / "subsystem", "sys/bus/" + bus);
  // The class/drm entry links to a drm/<name> folder inside the device, and that folder's device
  // link points back up, so a card can be traced to its device.
  r.enlace("sys/class/drm/" + nombre, dispositivo / "drm" / nombre);
  r.enlace(dispositivo / "drm" / nombre / "device", dispositivo);
}

}  // namespace

// buscar_en_pci_ids returns vendor and device names as optionals; nombre_de_controlador fills each
// missing part with Vendor or Device and four lowercase hex digits.
TEST(Graficas, LaBaseDeNombresPci) {
  struct Caso {
    uint16_t fabricante, dispositivo;
    std::optional<std::string> nombre_fabricante, nombre_dispositivo;
    std::string nombre;
  };
  // 2504X is not a device line, so 2504 stays unnamed. The trailing carriage return on the Virtio
  // line is stripped. Two-tab subsystem lines and another vendor's devices never match, and the
  // search ends at the class section, so abcd after it is unknown.
  const Caso casos[] = {
      {0x10de, 0x1f91, "NVIDIA Corporation", "TU117M [GeForce GTX 1650 Mobile / Max-Q]",
       "NVIDIA Corporation TU117M [GeForce GTX 1650 Mobile / Max-Q]"},
      {0x10DE, 0x2504, "NVIDIA Corporation", std::nullopt, "NVIDIA Corporation Device 2504"},
      {0x1af4, 0x1050, "Red Hat, Inc.", "Virtio 1.0 GPU", "Red Hat, Inc. Virtio 1.0 GPU"},
      {0x8086, 0x3e9b, "Intel Corporation", "CoffeeLake-H GT2 [UHD Graphics 630]",
       "Intel Corporation CoffeeLake-H GT2 [UHD Graphics 630]"},
      // Subsystem lines and other vendors' devices are not this vendor's.
      {0x8086, 0x1028, "Intel Corporation", std::nullopt, "Intel Corporation Device 1028"},
      {0x1234, 0x1f91, "Tras un comentario", std::nullopt, "Tras un comentario Device 1f91"},
      {0x00ab, 0x0001, std::nullopt, std::nullopt, "Vendor 00ab Device 0001"},
      {0xabcd, 0x0000, std::nullopt, std::nullopt, "Vendor abcd Device 0000"},  // after the classes
  };
  for (const auto& c : casos) {
    auto n = buscar_en_pci_ids(base_pequena, c.fabricante, c.dispositivo);
    EXPECT_EQ(n.fabricante, c.nombre_fabricante) << c.nombre;
    EXPECT_EQ(n.dispositivo, c.nombre_dispositivo) << c.nombre;
    EXPECT_EQ(nombre_de_controlador(n, c.fabricante, c.dispositivo), c.nombre);
  }
  // An empty database still yields the numeric fallback for both parts.
  EXPECT_EQ(nombre_de_controlador(buscar_en_pci_ids("", 0x10de, 0x1f91), 0x10de, 0x1f91),
            "Vendor 10de Device 1f91");

  // The system's own database, where the package is installed.
  std::string sistema = leer("/usr/share/misc/pci.ids");
  // The real database is optional on the build machine, so the test skips rather than fails
  // without it.
  if (sistema.empty()) GTEST_SKIP() << "no /usr/share/misc/pci.ids";
  auto nvidia = buscar_en_pci_ids(sistema, 0x10de, 0x1f91);
  EXPECT_EQ(nvidia.fabricante, "NVIDIA Corporation");
  EXPECT_TRUE(nvidia.dispositivo && nvidia.dispositivo->find("GTX 1650") != std::string::npos);
}

// Builds display, bridge and USB PCI functions out of address order, plus cards on PCI, virtio,
// USB and platform devices, to pin down which ones graficas_de_linux names and in what order.
TEST(Graficas, ControladoresPciYTarjetasDrmDeUnArbol) {
  Carpeta r;
  r.escribir("usr/share/misc/pci.ids", base_pequena);
  funcion_pci(r, "0000:00:00.0", "0x060000", "0x8086", "0x0d57");  // a bridge: no chip
  funcion_pci(r, "0000:04:00.0", "0x030200", "0x10de", "0x1f91");  // the same chip twice
  funcion_pci(r, "0000:03:00.0", "0x030000", "0x1d17", "0x5678");  // in no database
  funcion_pci(r, "0000:02:00.0", "0x038000", "0x10de", "0x2504");  // a device not listed
  funcion_pci(r, "0000:01:00.0", "0x030200", "0x10de", "0x1f91");  // 3D controller
  funcion_pci(r, "0000:00:14.0", "0x0c0330", "0x8086", "0xa36d");  // USB controller
  funcion_pci(r, "0000:00:05.0", "0x030000", "0x1af4", "0x1050");  // virtio-gpu over PCI
  funcion_pci(r, "0000:00:02.0", "0x030000", "0x8086", "0x3e9b");
  // This function has only a class file and no vendor or device; it must be skipped without
  // stopping the walk.
  r.escribir("sys/bus/pci/devices/0000:00:06.0/class", "0x03\n");  // unreadable numbers

  // Cards on PCI display controllers are named by the PCI walk already.
  tarjeta(r, "card0", "sys/devices/pci0000:00/0000:00:02.0", "pci", "i915");
  tarjeta(r, "card2", "sys/devices/pci0000:00/0000:00:05.0/virtio2", "virtio", "virtio_gpu");
  // Entries in class/drm that are not plain cardN, such as connectors, render nodes and the
  // version file, must be ignored.
  r.escribir("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  r.enlace("sys/class/drm/renderD128", "sys/devices/pci0000:00/0000:00:02.0/drm/renderD128");
  r.escribir("sys/class/drm/version", "drm 1.1.0 20060810\n");
  // Devices without PCI of their own, card1 before card3 before card10.
  tarjeta(r, "card10", "sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0", "usb", "udl");
  tarjeta(r, "card1", "sys/devices/platform/a003e00.virtio_mmio/virtio5", "virtio", "virtio_gpu");
  tarjeta(r, "card3", "sys/devices/platform/vkms", "platform", "vkms");
  tarjeta(r, "card4", "sys/devices/platform/simple-framebuffer.0", "platform",
          "simple-framebuffer");
  // card4's firmware framebuffer and card5 with no driver do not appear in the list below.
  tarjeta(r, "card5", "sys/devices/platform/sin-controlador", "platform", "");

  // The display-controller PCI functions come first, sorted by address and named from pci.ids.
  // Then come the driver names of cards on other devices, in card-number order, so card10 follows
  // card3. The bridge and the USB controller are left out. The cards on 00:02.0 and 00:05.0 are
  // covered by their PCI function.
  EXPECT_EQ(graficas_de_linux(r.ruta),
            (std::vector<std::string>{
                "Intel Corporation CoffeeLake-H GT2 [UHD Graphics 630]",
                "Red Hat, Inc. Virtio 1.0 GPU",
                "NVIDIA Corporation TU117M [GeForce GTX 1650 Mobile / Max-Q]",
                "NVIDIA Corporation Device 2504",
                "Vendor 1d17 Device 5678",
                "NVIDIA Corporation TU117M [GeForce GTX 1650 Mobile / Max-Q]",
                "virtio_gpu",
                "vkms",
                "udl",
            }));
  // graficas_del_equipo joins the same list with unir_graficas, so the second NVIDIA entry drops
  // out.
  EXPECT_EQ(
      graficas_del_equipo(r.ruta),
      "Intel Corporation CoffeeLake-H GT2 [UHD Graphics 630] + Red Hat, Inc. Virtio 1.0 GPU + "
      "NVIDIA Corporation TU117M [GeForce GTX 1650 Mobile / Max-Q] + "
      "NVIDIA Corporation Device 2504 + Vendor 1d17 Device 5678 + virtio_gpu + vkms + udl");

  // Without the database (or with it where Fedora and Arch keep it).
  fs::create_directories(r.ruta / "usr/share/hwdata");
  // The database is also found under usr/share/hwdata and gives the same names.
  fs::rename(r.ruta / "usr/share/misc/pci.ids", r.ruta / "usr/share/hwdata/pci.ids");
  EXPECT_TRUE(graficas_del_equipo(r.ruta).starts_with("Intel Corporation CoffeeLake-H GT2"));
  fs::remove(r.ruta / "usr/share/hwdata/pci.ids");
  // With no database anywhere, each PCI function falls back to its numeric name in the same order.
  EXPECT_TRUE(graficas_del_equipo(r.ruta).starts_with(
      "Vendor 8086 Device 3e9b + Vendor 1af4 Device 1050 + Vendor 10de Device 1f91 + "))
      << graficas_del_equipo(r.ruta);

  // The firmware's framebuffer counts only when there is nothing else.
  Carpeta solo_firmware;
  tarjeta(solo_firmware, "card0", "sys/devices/platform/simple-framebuffer.0", "platform",
          "simple-framebuffer");
  // With only the firmware framebuffer, its driver name is the whole answer; an empty tree gives
  // an empty answer.
  EXPECT_EQ(graficas_del_equipo(solo_firmware.ruta), "simple-framebuffer");
  Carpeta nada;
  EXPECT_EQ(graficas_del_equipo(nada.ruta), "");
}

// cpuinfo yields one trimmed brand per processor block, or an empty string when the block has no
// model name, so the list length is the thread count.
TEST(Instantanea, FuentesDeLinux) {
  const char* cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:  Intel(R) Core(TM) i7-8559U CPU @ "
      "2.70GHz \n\n"
      "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz\n\n";
  EXPECT_EQ(marcas_de_cpuinfo(cpuinfo),
            (std::vector<std::string>{"Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz",
                                      "Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz"}));
  EXPECT_EQ(marcas_de_cpuinfo("processor : 0\nBogoMIPS : 48.00\nprocessor : 1\n"),
            (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(marcas_de_cpuinfo("").empty());

  // MemTotal is read in kB and multiplied by 1024; without that line there is no value.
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
  // Distinct (package, core) pairs are counted: (0,0), (0,1) and (1,0) make 3. cpu1 repeats (0,0),
  // and neither the cpufreq folder nor topology-less cpu4 adds anything.
  EXPECT_EQ(nucleos_fisicos(cpus.ruta), 3u);
  // A missing folder gives no value rather than zero.
  EXPECT_EQ(nucleos_fisicos(cpus.ruta / "no-existe"), std::nullopt);
}

// Strings are JSON-escaped and memoriaGb keeps one decimal; the default record prints zeros and
// empty strings.
TEST(Instantanea, ElJsonTieneLasSeisClavesEnOrden) {
  DatosDeLaMaquina d{16.0, "Intel \"i7\"", 4, 8, "A + B", "macOS 14.5 Sonoma"};
  EXPECT_EQ(a_json(d),
            "{\"memoriaGb\":16.0,\"procesador\":\"Intel \\\"i7\\\"\",\"nucleos\":4,\"hilos\":8,"
            "\"grafica\":\"A + B\",\"sistema\":\"macOS 14.5 Sonoma\"}");
  EXPECT_EQ(a_json({}),
            "{\"memoriaGb\":0.0,\"procesador\":\"\",\"nucleos\":0,\"hilos\":0,\"grafica\":\"\","
            "\"sistema\":\"\"}");
}

TEST(Memoria, InstaladaPorBloquesYSiNoMemTotal) {
  // Writes one memoryN folder per block in [desde, hasta), every seventh marked offline, plus the
  // block size and other files the count must ignore.
  auto con_bloques = [](const Carpeta& r, int desde, int hasta, const std::string& tamano) {
    for (int i = desde; i < hasta; ++i) {
      fs::path b = "sys/devices/system/memory/memory" + std::to_string(i);
      r.escribir(b / "state", i % 7 ? "online\n" : "offline\n");  // offline ones count too
    }
    r.escribir("sys/devices/system/memory/block_size_bytes", tamano);
    r.escribir("sys/devices/system/memory/auto_online_blocks", "online\n");
    r.escribir("sys/devices/system/memory/power/control", "auto\n");
  };
  const std::string meminfo = "MemTotal:       24682084 kB\nMemFree: 1 kB\n";

  Carpeta de_24;  // 24 GiB of 128 MiB blocks; MemTotal says 23.5
  con_bloques(de_24, 0, 192, "8000000\n");
  de_24.escribir("proc/meminfo", meminfo);
  // 192 blocks of 0x8000000 bytes (128 MiB) make 24 GiB, which wins over MemTotal's 24682084 kB,
  // about 23.5 GiB.
  EXPECT_EQ(memoria_gb(memoria_instalada(de_24.ruta)), 24.0);

  Carpeta de_16;  // 16 GiB with the hole below 4 GiB: the numbers skip it
  // Blocks 0–23 and 32–135 are 24 + 104 = 128 blocks of 128 MiB, so 16 GiB. The size may carry a
  // 0x prefix, and numbering gaps are not filled in.
  con_bloques(de_16, 0, 24, "0x8000000");
  con_bloques(de_16, 32, 136, "0x8000000");
  EXPECT_EQ(memoria_gb(memoria_instalada(de_16.ruta)), 16.0);

  Carpeta sin_tamano;
  con_bloques(sin_tamano, 0, 8, "");
  sin_tamano.escribir("proc/meminfo", meminfo);
  // An empty block size makes memoria_instalada fall back to MemTotal, as does a memory0 that is a
  // file rather than a folder.
  EXPECT_EQ(memoria_gb(memoria_instalada(sin_tamano.ruta)), 23.5);

  Carpeta sin_bloques;
  sin_bloques.escribir("sys/devices/system/memory/block_size_bytes", "8000000\n");
  sin_bloques.escribir("sys/devices/system/memory/memory0", "not a folder\n");
  sin_bloques.escribir("proc/meminfo", meminfo);
  EXPECT_EQ(memoria_gb(memoria_instalada(sin_bloques.ruta)), 23.5);

  Carpeta nada;
  // No blocks and no meminfo give 0.
  EXPECT_EQ(memoria_instalada(nada.ruta), 0u);

  // This machine: installed memory is never below what the kernel can use.
  auto usable = memoria_de_meminfo(leer("/proc/meminfo"));
  ASSERT_TRUE(usable);
  EXPECT_GE(memoria_instalada("/"), *usable);
}

TEST(Reunir, ElRegistroDeUnArbolDeSistema) {
  Carpeta r;
  r.escribir("proc/cpuinfo",
             "processor\t: 0\nmodel name\t:  AMD Ryzen 7 5800U with Radeon Graphics \n\n"
             "processor\t: 1\nmodel name\t: AMD Ryzen 7 5800U with Radeon Graphics\n\n");
  r.escribir("sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n");
  r.escribir("sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
  r.escribir("sys/devices/system/cpu/cpu1/topology/physical_package_id", "0\n");
  r.escribir("sys/devices/system/cpu/cpu1/topology/core_id", "0\n");
  // These blocks have an online file instead of state and still count: 16 blocks of 0x40000000
  // bytes (1 GiB) give 16.0, above MemTotal's 15 GiB.
  for (int i = 0; i < 16; ++i) {
    r.escribir("sys/devices/system/memory/memory" + std::to_string(i) + "/online", "1\n");
  }
  r.escribir("sys/devices/system/memory/block_size_bytes", "40000000\n");
  r.escribir("proc/meminfo", "MemTotal:       15728640 kB\n");
  r.escribir("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  r.escribir("usr/share/misc/pci.ids",
             "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
             "\t1638  Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]\n");
  funcion_pci(r, "0000:04:00.0", "0x030000", "0x1002", "0x1638");

  auto d = reunir_datos_de_la_maquina(r.ruta);
  ASSERT_TRUE(d);
  // Two processor blocks give two threads, and both CPUs share package 0 core 0, so there is one
  // core. The brand is the trimmed model name.
  EXPECT_EQ(a_json(*d),
            "{\"memoriaGb\":16.0,\"procesador\":\"AMD Ryzen 7 5800U with Radeon Graphics\","
            "\"nucleos\":1,\"hilos\":2,\"grafica\":\"Advanced Micro Devices, Inc. [AMD/ATI] "
            "Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]\","
            "\"sistema\":\"Debian GNU/Linux 12 (bookworm)\"}");

  // This machine's own record.
  auto propio = reunir_datos_de_la_maquina();
  ASSERT_TRUE(propio);
  // Threads must equal the processor blocks in /proc/cpuinfo, and the system name must match
  // parsing /etc/os-release.
  EXPECT_EQ(propio->hilos, marcas_de_cpuinfo(leer("/proc/cpuinfo")).size());
  EXPECT_FALSE(propio->procesador.empty());
  EXPECT_GT(propio->memoriaGb, 0.0);
  EXPECT_GE(propio->hilos, propio->nucleos);
  EXPECT_EQ(propio->sistema, nombre_desde_os_release(leer("/etc/os-release")));
}

TEST(Comando, RespondeLasSeisClavesDesdeElTrabajoBloqueante) {
  auto app = ayuda::con_el_programa(std::nullopt);
  auto l = app->llamar(ayuda::panel(), "datos_de_la_maquina", "null");
  // The command runs with a null argument and the wait is capped at 60 seconds; the reply must
  // come exactly once and succeed.
  auto r = l.esperar(std::chrono::seconds(60));
  ASSERT_EQ(l.veces_respondida(), 1);
  ASSERT_TRUE(r && r->exito);
  auto arbol = kit::json::analizar(r->contenido);
  ASSERT_TRUE(arbol) << r->contenido;
  const auto& objeto = std::get<kit::json::Objeto>(arbol->v);
  std::vector<std::string> claves;
  // Keys are gathered in the parsed object's iteration order and compared with the six-key order.
  for (const auto& [clave, valor] : objeto) claves.push_back(clave);
  EXPECT_EQ(claves, (std::vector<std::string>{"memoriaGb", "procesador", "nucleos", "hilos",
                                              "grafica", "sistema"}));
  // The system name in the reply must not be empty.
  EXPECT_EQ(r->contenido.find(",\"sistema\":\"\"}"), std::string::npos) << r->contenido;
  std::string grafica;
  // The expected graphics value is the same routine's output escaped by the JSON writer, so the
  // check holds on any machine.
  kit::json::escribir_cadena(grafica, graficas_del_equipo());
  EXPECT_NE(r->contenido.find(",\"grafica\":" + grafica + ","), std::string::npos) << r->contenido;
}

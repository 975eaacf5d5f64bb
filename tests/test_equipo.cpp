#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "ajustes.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/equipo.hpp"
#include "src/maquina/texto.hpp"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

// A throw-away tree laid out like the root of a Linux system.
struct Raiz {
  fs::path ruta;
  Raiz() {
    std::string plantilla = (fs::temp_directory_path() / "equipo-XXXXXX").string();
    ruta = ::mkdtemp(plantilla.data());
  }
  ~Raiz() {
    std::error_code e;
    fs::remove_all(ruta, e);
  }
  void escribir(const fs::path& relativa, const std::string& contenido) const {
    fs::create_directories((ruta / relativa).parent_path());
    std::ofstream(ruta / relativa) << contenido;
  }
  // An interface as sysfs shows it; `dispositivo` adds the `device` link a
  // real network card has: a link to its device on `bus`, whose own
  // `subsystem` link names that bus. `removible` is the device's
  // `removable` attribute (for USB, the one of the USB device above the
  // card's interface), left out when empty.
  void interfaz(const std::string& nombre, const std::string& direccion, const std::string& tipo,
                bool dispositivo, const std::string& bus = "pci",
                const std::string& removible = "") const {
    fs::path i = "sys/class/net/" + nombre;
    escribir(i / "address", direccion + "\n");
    if (!tipo.empty()) escribir(i / "addr_assign_type", tipo + "\n");
    if (dispositivo) {
      fs::path disp = ruta / "sys/devices" / (bus + "0") / (nombre + "-placa") / nombre;
      fs::create_directories(disp);
      fs::create_directories(ruta / "sys/bus" / bus);
      fs::create_symlink(ruta / "sys/bus" / bus, disp / "subsystem");
      if (!removible.empty()) {
        std::ofstream(bus == "usb" ? disp.parent_path() / "removable" : disp / "removable")
            << removible << "\n";
      }
      fs::create_symlink(disp, ruta / i / "device");
    }
  }
  void quitar(const fs::path& relativa) const { fs::remove_all(ruta / relativa); }
};

std::string leer(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string direccion_en(const Raiz& r, const equipo::LectorDeFabrica& de_fabrica = {}) {
  auto d = equipo::direccion_permanente(r.ruta, de_fabrica);
  return d ? equipo::texto_de_direccion(*d) : "(ninguna)";
}

// Cards' own addresses by name, as the kernel would give them.
equipo::LectorDeFabrica fabrica(std::map<std::string, equipo::Direccion> tabla) {
  return [tabla = std::move(tabla)](const std::string& n) -> std::optional<equipo::Direccion> {
    auto i = tabla.find(n);
    if (i == tabla.end()) return std::nullopt;
    return i->second;
  };
}

struct Capturador : kit::Respondedor {
  std::vector<std::pair<bool, std::string>> respuestas;
  void enviar(bool exito, std::string contenido) override {
    respuestas.emplace_back(exito, std::move(contenido));
  }
};

}  // namespace

TEST(IdDeLaMaquina, EtcPrimeroLuegoDbusYSoloTreintaYDosCifras) {
  const std::string a = "0123456789abcdef0123456789abcdef";
  const std::string b = "fedcba9876543210fedcba9876543210";
  struct Caso {
    const char* que;
    std::optional<std::string> etc, dbus;
    std::string id;
  };
  const Caso casos[] = {
      {"etc wins", a + "\n", b + "\n", a},
      {"etc missing", std::nullopt, b + "\n", b},
      {"etc empty", "", b + "\n", b},
      {"first boot not finished", "uninitialized\n", b + "\n", b},
      {"one digit short", a.substr(1) + "\n", std::nullopt, ""},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg\n", std::nullopt, ""},
      {"a dashed UUID is not a machine id", "01234567-89ab-cdef-0123-456789abcdef\n", b, b},
      {"upper case and blanks", " 0123456789ABCDEF0123456789ABCDEF \r\n", std::nullopt, a},
      {"no line feed", a, std::nullopt, a},
      {"neither", std::nullopt, std::nullopt, ""},
      {"both empty", "", "\n", ""},
  };
  for (const auto& c : casos) {
    Raiz r;
    if (c.etc) r.escribir("etc/machine-id", *c.etc);
    if (c.dbus) r.escribir("var/lib/dbus/machine-id", *c.dbus);
    EXPECT_EQ(equipo::id_de_la_maquina(r.ruta), c.id) << c.que;
  }
}

TEST(DireccionPermanente, SoloUnaInterfazFisicaConSuDireccionDeFabrica) {
  Raiz r;
  // Made out of name order on purpose: the choice follows names, not the
  // order the folder lists them in.
  r.interfaz("wlan0", "7a:11:22:33:44:55", "1", true);  // Wi-Fi with a random address
  r.interfaz("lo", "00:00:00:00:00:00", "0", false);
  r.interfaz("docker0", "02:42:ac:11:00:01", "3", false);
  r.interfaz("veth1a2b3c", "aa:bb:cc:dd:ee:01", "1", false);
  r.interfaz("ifb0", "0e:18:0c:ed:be:f5", "1", false);
  r.interfaz("bond0", "00:1a:2b:3c:4d:5e", "2", false);  // stolen from a member
  r.interfaz("eno1", "00:00:00:00:00:00", "0", true);    // a card that reports no address
  r.interfaz("ib0", "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01", "0", true);
  r.interfaz("eth1", "00:1b:21:00:00:02", "0", true);
  r.interfaz("eth0", "00:1B:21:0A:0B:0C", "0", true);
  r.interfaz("tun0", "", "", false);
  EXPECT_EQ(direccion_en(r), "00:1B:21:0A:0B:0C");

  // The first in name order: enp... sorts before eth...
  r.interfaz("enp3s0", "f4:8e:38:01:02:03", "0", true);
  EXPECT_EQ(direccion_en(r), "F4:8E:38:01:02:03");
  // A card whose address a program set (MAC randomisation, spoofing) no
  // longer counts, nor one without its type file.
  r.escribir("sys/class/net/enp3s0/addr_assign_type", "3\n");
  EXPECT_EQ(direccion_en(r), "00:1B:21:0A:0B:0C");
  r.quitar("sys/class/net/eth0/addr_assign_type");
  EXPECT_EQ(direccion_en(r), "00:1B:21:00:00:02");

  Raiz solo_virtuales;
  solo_virtuales.interfaz("lo", "00:00:00:00:00:00", "0", false);
  solo_virtuales.interfaz("docker0", "02:42:ac:11:00:01", "0", false);
  solo_virtuales.interfaz("wlan0", "7a:11:22:33:44:55", "1", true);
  EXPECT_EQ(direccion_en(solo_virtuales), "(ninguna)");
  // A card showing a random address gives the one it was made with; the
  // kernel is asked only about cards, and never for a permanent address.
  auto de_fabrica = fabrica({{"wlan0", {0x3c, 0xa9, 0xf4, 1, 2, 3}},
                             {"docker0", {9, 9, 9, 9, 9, 9}},
                             {"lo", {8, 8, 8, 8, 8, 8}}});
  EXPECT_EQ(direccion_en(solo_virtuales, de_fabrica), "3C:A9:F4:01:02:03");
  solo_virtuales.escribir("sys/class/net/wlan0/addr_assign_type", "0\n");
  EXPECT_EQ(direccion_en(solo_virtuales, de_fabrica), "7A:11:22:33:44:55");
  EXPECT_EQ(direccion_en(r, fabrica({{"eno1", {1, 1, 1, 1, 1, 1}}})), "00:1B:21:00:00:02")
      << "a permanent all-zero address is passed over, not asked again";
  Raiz sin_red;
  EXPECT_EQ(direccion_en(sin_red), "(ninguna)");
}

TEST(DireccionPermanente, LaTarjetaIncorporadaAntesQueLasExtraibles) {
  struct Interfaz {
    const char *nombre, *direccion, *bus, *removible;
  };
  struct Caso {
    const char* que;
    std::vector<Interfaz> interfaces;
    const char* elegida;
  };
  const Caso casos[] = {
      {"a USB adapter sorts first by name, the PCI card wins",
       {{"enx00e04c680001", "00:e0:4c:68:00:01", "usb", ""},
        {"wlp2s0", "3c:a9:f4:00:11:22", "pci", ""}},
       "3C:A9:F4:00:11:22"},
      {"a USB card on a port the board says is removable",
       {{"eth0", "00:e0:4c:68:00:01", "usb", "removable"},
        {"wlan0", "3c:a9:f4:00:11:22", "sdio", ""}},
       "3C:A9:F4:00:11:22"},
      {"a dock's card behind Thunderbolt is PCI, marked removable",
       {{"enp5s0", "00:50:b6:00:00:05", "pci", "removable"},
        {"wlp0s20f3", "3c:a9:f4:00:11:22", "pci", "fixed"}},
       "3C:A9:F4:00:11:22"},
      {"a PC Card",
       {{"eth0", "00:50:b6:00:00:05", "pcmcia", ""}, {"eth1", "00:1b:21:00:00:02", "pci", ""}},
       "00:1B:21:00:00:02"},
      {"a board's own card on the platform bus",
       {{"end0", "dc:a6:32:00:00:01", "platform", ""},
        {"enx00e04c680001", "00:e0:4c:68:00:01", "usb", ""}},
       "DC:A6:32:00:00:01"},
      {"a USB card wired on the board counts as built in",
       {{"eth0", "b8:27:eb:00:00:01", "usb", "fixed"}, {"wlan0", "b8:27:eb:00:00:02", "sdio", ""}},
       "B8:27:EB:00:00:01"},
      {"a virtual machine's card",
       {{"eth0", "52:54:00:12:34:56", "virtio", ""}},
       "52:54:00:12:34:56"},
      {"removable cards alone: still the first by name",
       {{"enx00e04c680002", "00:e0:4c:68:00:02", "usb", ""},
        {"enx00e04c680001", "00:e0:4c:68:00:01", "usb", ""}},
       "00:E0:4C:68:00:01"},
      {"built-in cards among themselves: by name",
       {{"wlp2s0", "3c:a9:f4:00:11:22", "pci", ""}, {"enp0s31f6", "54:e1:ad:00:00:01", "pci", ""}},
       "54:E1:AD:00:00:01"},
  };
  for (const auto& c : casos) {
    Raiz r;
    r.interfaz("lo", "00:00:00:00:00:00", "0", false);
    r.interfaz("docker0", "02:42:ac:11:00:01", "3", false);
    for (const auto& i : c.interfaces)
      r.interfaz(i.nombre, i.direccion, "0", true, i.bus, i.removible);
    EXPECT_EQ(direccion_en(r), c.elegida) << c.que;
  }
}

TEST(Identificador, UnPortatilConOSinAdaptadoresDaUnSoloId) {
  // A Wi-Fi-only laptop: its card scans with random addresses, so its own
  // address comes from the kernel.
  Raiz r;
  r.escribir("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
  r.interfaz("lo", "00:00:00:00:00:00", "0", false);
  r.interfaz("wlp2s0", "c6:01:02:03:04:05", "3", true, "pci", "fixed");
  auto de_fabrica = fabrica({{"wlp2s0", {0x3c, 0xa9, 0xf4, 0x00, 0x11, 0x22}},
                             {"enx00e04c680001", {0x00, 0xe0, 0x4c, 0x68, 0x00, 0x01}}});
  const std::string solo = equipo::id_del_equipo_en(r.ruta, ajustes::prefijo_de_id, de_fabrica);
  ASSERT_EQ(solo.size(), 64u);

  // Docked: a USB Ethernet adapter and a dock's card behind Thunderbolt,
  // both sorting before "wlp2s0".
  r.interfaz("enx00e04c680001", "00:e0:4c:68:00:01", "0", true, "usb");
  EXPECT_EQ(equipo::id_del_equipo_en(r.ruta, ajustes::prefijo_de_id, de_fabrica), solo);
  r.interfaz("enp5s0", "00:50:b6:00:00:05", "0", true, "pci", "removable");
  EXPECT_EQ(equipo::id_del_equipo_en(r.ruta, ajustes::prefijo_de_id, de_fabrica), solo);
  r.quitar("sys/class/net/enp5s0");
  r.quitar("sys/class/net/enx00e04c680001");
  EXPECT_EQ(equipo::id_del_equipo_en(r.ruta, ajustes::prefijo_de_id, de_fabrica), solo);
}

TEST(Identificador, ResumeElPrefijoElIdYLaDireccion) {
  // Known SHA-256 values of the hash inputs.
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(equipo::identificador("quillorae|", id, "0A:1B:2C:3D:4E:5F"),
            "fda0de6ea8ddcb642cf4d5d2e74b4f7a9049d959e7dc0d77cec4b867557679bc");
  EXPECT_EQ(equipo::identificador("quillorae|", " 0123456789ABCDEF0123456789ABCDEF\n", ""),
            "22d8f84a674c0772eae982a03402fcb3e12c2eaacf720fcb2cb607cf1b50d28f");
  EXPECT_EQ(equipo::identificador("quillorae|", "", "0A:1B:2C:3D:4E:5F"),
            "534f2c487a796ae14c45b915e5a390443715fbef3b2d12883b3e1cdc06183b8e");
  EXPECT_EQ(equipo::identificador("quillorae|", "", ""), "");
  EXPECT_EQ(equipo::identificador("quillorae|", " \t ", ""), "");

  // The whole tree: the same parts give the same digest.
  Raiz r;
  r.escribir("etc/machine-id", id + "\n");
  r.interfaz("ifb0", "0e:18:0c:ed:be:f5", "1", false);
  r.interfaz("eth0", "0a:1b:2c:3d:4e:5f", "0", true);
  EXPECT_EQ(equipo::id_del_equipo_en(r.ruta, "quillorae|"),
            "fda0de6ea8ddcb642cf4d5d2e74b4f7a9049d959e7dc0d77cec4b867557679bc");
  Raiz vacia;
  EXPECT_EQ(equipo::id_del_equipo_en(vacia.ruta, "quillorae|"), "");
}

TEST(Identificador, NoCambiaCuandoVanYVienenInterfacesVirtuales) {
  Raiz r;
  r.escribir("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
  r.interfaz("lo", "00:00:00:00:00:00", "0", false);
  r.interfaz("wlp2s0", "3c:a9:f4:00:11:22", "0", true);
  const std::string antes = equipo::id_del_equipo_en(r.ruta, ajustes::prefijo_de_id);
  ASSERT_EQ(antes.size(), 64u);

  // A boot that brings other random addresses, bridges, tunnels and a VPN.
  r.interfaz("ifb0", "0e:18:0c:ed:be:f5", "1", false);
  r.interfaz("docker0", "02:42:ac:11:00:01", "3", false);
  r.interfaz("br-1f2e", "02:42:00:00:00:07", "1", false);
  r.interfaz("veth0a1", "aa:bb:cc:dd:ee:01", "1", false);
  r.interfaz("tun0", "", "", false);
  r.interfaz("wg0", "", "", false);
  EXPECT_EQ(equipo::id_del_equipo_en(r.ruta, ajustes::prefijo_de_id), antes);
  r.quitar("sys/class/net/veth0a1");
  r.quitar("sys/class/net/docker0");
  EXPECT_EQ(equipo::id_del_equipo_en(r.ruta, ajustes::prefijo_de_id), antes);
  // Wi-Fi that scans or joins with a random address still counts, by the
  // address it was made with.
  r.escribir("sys/class/net/wlp2s0/addr_assign_type", "3\n");
  r.escribir("sys/class/net/wlp2s0/address", "c6:01:02:03:04:05\n");
  EXPECT_EQ(equipo::id_del_equipo_en(r.ruta, ajustes::prefijo_de_id,
                                     fabrica({{"wlp2s0", {0x3c, 0xa9, 0xf4, 0x00, 0x11, 0x22}}})),
            antes);
}

TEST(Identificador, EsteEquipoDaElMismoTextoCadaVez) {
  const std::string primero = equipo::id_de_este_equipo();
  EXPECT_EQ(equipo::id_de_este_equipo(), primero);
  if (!equipo::id_de_la_maquina("/").empty()) {
    ASSERT_EQ(primero.size(), 64u);
    EXPECT_EQ(primero.find_first_not_of("0123456789abcdef"), std::string::npos);
  }

  // The same facts copied into a tree with more virtual interfaces, one
  // sorting before every real name, give the same id.
  Raiz copia;
  for (const char* f : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    if (fs::exists(fs::path("/") / f)) copia.escribir(f, leer(fs::path("/") / f));
  }
  std::error_code e;
  for (fs::directory_iterator it("/sys/class/net", e), fin; !e && it != fin; it.increment(e)) {
    std::string tipo = leer(it->path() / "addr_assign_type");
    if (!tipo.empty()) tipo.pop_back();
    std::string dir = leer(it->path() / "address");
    if (!dir.empty()) dir.pop_back();
    std::error_code sin_bus;
    std::string bus =
        fs::read_symlink(it->path() / "device/subsystem", sin_bus).filename().string();
    fs::path removible = it->path() / (bus == "usb" ? "device/../removable" : "device/removable");
    std::string r = leer(removible);
    if (!r.empty()) r.pop_back();
    copia.interfaz(it->path().filename().string(), dir, tipo, fs::exists(it->path() / "device"),
                   bus.empty() ? "pci" : bus, r);
  }
  copia.interfaz("0aaa", "0e:00:00:00:00:01", "1", false);
  copia.interfaz("0aab", "0e:00:00:00:00:02", "1", true);
  EXPECT_EQ(equipo::id_del_equipo_en(copia.ruta, ajustes::prefijo_de_id,
                                     [](const std::string& n) {
                                       return n.starts_with("0aa")
                                                  ? std::nullopt
                                                  : equipo::direccion_de_fabrica(n);
                                     }),
            primero);

  // The command answers it as a JSON string, the same on each call.
  for (int i = 0; i < 2; ++i) {
    auto r = std::make_shared<Capturador>();
    kit::Llamada llamada{
        .comando = "id_del_equipo", .carga = kit::CargaJson{"[1]"}, .respuesta = r};
    id_del_equipo(std::move(llamada));
    ASSERT_EQ(r->respuestas.size(), 1u);
    EXPECT_TRUE(r->respuestas[0].first);
    EXPECT_EQ(r->respuestas[0].second, "\"" + primero + "\"");
  }
}

TEST(DireccionDeFabrica, LaQueElNucleoGuardaDeCadaTarjeta) {
  // A card showing its permanent address gives that same one.
  std::error_code e;
  for (fs::directory_iterator it("/sys/class/net", e), fin; !e && it != fin; it.increment(e)) {
    if (!fs::exists(it->path() / "device") || leer(it->path() / "addr_assign_type") != "0\n")
      continue;
    std::string nombre = it->path().filename().string();
    auto d = equipo::direccion_de_fabrica(nombre);
    ASSERT_TRUE(d) << nombre;
    std::string mostrada = leer(it->path() / "address").substr(0, 17);
    EXPECT_EQ(equipo::texto_de_direccion(*d), texto::mayusculas(mostrada)) << nombre;
  }
  EXPECT_FALSE(equipo::direccion_de_fabrica("lo")) << "all zero";
  EXPECT_FALSE(equipo::direccion_de_fabrica("no-existe0"));
  EXPECT_FALSE(equipo::direccion_de_fabrica(""));
  EXPECT_FALSE(equipo::direccion_de_fabrica("un-nombre-demasiado-largo"));
}

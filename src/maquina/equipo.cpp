#include "src/maquina/equipo.hpp"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "ajustes.hpp"
#include "kit/base/archivos.hpp"
#include "kit/base/hex.hpp"
#include "kit/base/openssl.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/texto.hpp"

namespace fs = std::filesystem;

namespace quillora::equipo {

namespace {

std::string_view sin_blancos(std::string_view s) {
  auto blanco = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blanco(s.front())) s.remove_prefix(1);
  while (!s.empty() && blanco(s.back())) s.remove_suffix(1);
  return s;
}

// "0a:1b:2c:3d:4e:5f", exactly.
std::optional<Direccion> leer_direccion(std::string_view t) {
  if (t.size() != 17) return std::nullopt;
  Direccion d;
  for (size_t i = 0; i < d.size(); ++i) {
    int alto = kit::valor_hex(t[i * 3]), bajo = kit::valor_hex(t[i * 3 + 1]);
    if (alto < 0 || bajo < 0 || (i < 5 && t[i * 3 + 2] != ':')) return std::nullopt;
    d[i] = static_cast<uint8_t>(alto * 16 + bajo);
  }
  return d;
}

bool todo_cero(const Direccion& d) {
  return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

std::string hexadecimal(std::span<const uint8_t> bytes, const char* cifras) {
  std::string r;
  r.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    r.push_back(cifras[b >> 4]);
    r.push_back(cifras[b & 0x0F]);
  }
  return r;
}

// How fixed the card behind an interface is: 0 for one on a built-in bus
// (PCI, platform, virtio, SDIO...), 1 for one that comes and goes with a
// dock or an adapter, so that plugging one in never changes which card
// counts. The bus is the name of the device's `subsystem` link.
int movilidad(const fs::path& interfaz) {
  auto atributo = [](const fs::path& p) {
    return std::string(sin_blancos(kit::leer_archivo_regular(p).value_or("")));
  };
  std::error_code e;
  std::string bus = fs::read_symlink(interfaz / "device/subsystem", e).filename().string();
  if (e) bus.clear();
  if (bus == "usb") {
    // The link names the card's USB interface; the device above it says
    // whether its port is wired on the board (a soldered-on USB card).
    return atributo(interfaz / "device/../removable") == "fixed" ? 0 : 1;
  }
  if (bus == "pcmcia") return 1;
  // The kernel marks devices behind external ports (Thunderbolt,
  // ExpressCard) as removable, whatever their bus.
  return atributo(interfaz / "device/removable") == "removable" ? 1 : 0;
}

}  // namespace

std::string id_de_la_maquina(const fs::path& raiz) {
  for (const char* relativa : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    auto contenido = kit::leer_archivo_regular(raiz / relativa);
    if (!contenido) continue;
    std::string_view id = sin_blancos(*contenido);
    // systemd writes "uninitialized" until the first boot completes.
    if (id.size() != 32 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return kit::valor_hex(c) >= 0; })) {
      continue;
    }
    return texto::minusculas(id);
  }
  return {};
}

std::optional<Direccion> direccion_de_fabrica(const std::string& interfaz) {
  if (interfaz.empty() || interfaz.size() >= IFNAMSIZ) return std::nullopt;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  // struct ethtool_perm_addr, followed by room for the address (the
  // kernel's MAX_ADDR_LEN).
  constexpr uint32_t LARGO_MAXIMO = 32;
  alignas(ethtool_perm_addr) uint8_t pedido[sizeof(ethtool_perm_addr) + LARGO_MAXIMO] = {};
  const uint32_t orden = ETHTOOL_GPERMADDR, espacio = LARGO_MAXIMO;
  std::memcpy(pedido + offsetof(ethtool_perm_addr, cmd), &orden, sizeof orden);
  std::memcpy(pedido + offsetof(ethtool_perm_addr, size), &espacio, sizeof espacio);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, interfaz.data(), interfaz.size());
  ifr.ifr_data = reinterpret_cast<char*>(pedido);
  bool ok = ::ioctl(s, SIOCETHTOOL, &ifr) == 0;
  ::close(s);
  uint32_t largo = 0;
  std::memcpy(&largo, pedido + offsetof(ethtool_perm_addr, size), sizeof largo);
  if (!ok || largo != 6) return std::nullopt;
  Direccion d;
  std::copy_n(pedido + sizeof(ethtool_perm_addr), d.size(), d.begin());
  if (todo_cero(d)) return std::nullopt;
  return d;
}

std::optional<Direccion> direccion_permanente(const fs::path& raiz,
                                              const LectorDeFabrica& de_fabrica) {
  std::vector<std::pair<int, fs::path>> interfaces;
  std::error_code e;
  for (fs::directory_iterator it(raiz / "sys/class/net", e), fin; !e && it != fin;
       it.increment(e)) {
    interfaces.emplace_back(movilidad(it->path()), it->path());
  }
  // Built-in cards first, then by name.
  std::sort(interfaces.begin(), interfaces.end());
  for (const auto& [_, i] : interfaces) {
    if (!fs::exists(i / "device", e)) continue;
    // 0 is a permanent address; 1 random, 2 stolen, 3 set by a program.
    std::optional<Direccion> d;
    if (sin_blancos(kit::leer_archivo_regular(i / "addr_assign_type").value_or("")) == "0") {
      d = leer_direccion(sin_blancos(kit::leer_archivo_regular(i / "address").value_or("")));
    } else if (de_fabrica) {
      d = de_fabrica(i.filename().string());
    }
    if (d && !todo_cero(*d)) return d;
  }
  return std::nullopt;
}

std::string texto_de_direccion(const Direccion& d) {
  std::string r;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) r.push_back(':');
    r += hexadecimal(std::span(&d[i], 1), "0123456789ABCDEF");
  }
  return r;
}

std::string identificador(std::string_view prefijo, std::string_view id_de_maquina,
                          std::string_view direccion) {
  std::string limpio = texto::minusculas(texto::recortar(id_de_maquina));
  if (limpio.empty() && direccion.empty()) return {};
  std::string entrada;
  entrada.append(prefijo).append(limpio).append("|").append(texto::minusculas(direccion));

  kit::preparar_openssl();
  unsigned char resumen[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  if (EVP_Digest(entrada.data(), entrada.size(), resumen, &largo, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return hexadecimal(std::span<const uint8_t>(resumen, largo), "0123456789abcdef");
}

std::string id_del_equipo_en(const fs::path& raiz, std::string_view prefijo,
                             const LectorDeFabrica& de_fabrica) {
  auto d = direccion_permanente(raiz, de_fabrica);
  return identificador(prefijo, id_de_la_maquina(raiz), d ? texto_de_direccion(*d) : std::string());
}

std::string id_de_este_equipo() {
  return id_del_equipo_en("/", ajustes::prefijo_de_id, direccion_de_fabrica);
}

}  // namespace quillora::equipo

namespace quillora {

void id_del_equipo(kit::Llamada&& llamada) {
  // The identifier is hexadecimal or empty: nothing in it needs escaping.
  llamada.respuesta->exito("\"" + equipo::id_de_este_equipo() + "\"");
}

}  // namespace quillora

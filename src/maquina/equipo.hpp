// The device identifier: SHA-256 of the build's prefix, the machine id and
// the hardware address of the first permanent physical interface, built-in
// cards before removable ones. Computed afresh on every call, from files
// only, so it never changes between boots, when virtual interfaces come and
// go, or when a dock or a USB adapter is plugged in.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::equipo {

using Direccion = std::array<uint8_t, 6>;

// The machine id under `raiz`: etc/machine-id, else var/lib/dbus/machine-id,
// each counting only when it holds 32 hexadecimal digits (a trailing line
// feed and blanks aside). Lower case; empty when neither does.
std::string id_de_la_maquina(const std::filesystem::path& raiz);

// The address a network card was made with, as the kernel keeps it
// (ETHTOOL_GPERMADDR) whatever address it shows now; nothing for a name
// that is not a card, or an all-zero address.
std::optional<Direccion> direccion_de_fabrica(const std::string& interfaz);
using LectorDeFabrica = std::function<std::optional<Direccion>(const std::string& interfaz)>;

// The first interface under `raiz`/sys/class/net that is backed by a
// device (a `device` link) and has a six-byte address that is not all zero,
// cards on a built-in bus (PCI, platform, virtio...) before removable ones
// (USB, PC Card, a device the kernel marks removable), each group in name
// order. The address is the one shown when it is permanent
// (addr_assign_type 0), else the card's own from `de_fabrica` (a Wi-Fi card
// that scans with a random address keeps its place). Virtual interfaces
// (bridges, veth, tunnels, ifb) never count, nor random or stolen addresses.
std::optional<Direccion> direccion_permanente(const std::filesystem::path& raiz,
                                              const LectorDeFabrica& de_fabrica = {});

// "AA:BB:0C:..." in upper case.
std::string texto_de_direccion(const Direccion& d);

// The answer from the two parts: empty when both are, else the lower-case
// hexadecimal SHA-256 of prefix + trimmed lower-cased id + "|" +
// lower-cased address text.
std::string identificador(std::string_view prefijo, std::string_view id_de_maquina,
                          std::string_view texto_de_direccion);

// Everything above over the tree at `raiz` ("/" on this computer).
std::string id_del_equipo_en(const std::filesystem::path& raiz, std::string_view prefijo,
                             const LectorDeFabrica& de_fabrica = {});

// On this computer, with the build's prefix.
std::string id_de_este_equipo();

}  // namespace quillora::equipo

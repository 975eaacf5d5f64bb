// The machine data: a short hardware summary, gathered afresh on each call
// on the runtime's pool for blocking jobs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/resultado.hpp"

namespace quillora::maquina {

struct DatosDeLaMaquina {
  double memoriaGb = 0.0;
  std::string procesador;
  uint32_t nucleos = 0;
  uint32_t hilos = 0;
  std::string grafica;
  std::string sistema;
};

// Compact JSON with the keys in field order; memoriaGb always carries a
// decimal point (16.0).
std::string a_json(const DatosDeLaMaquina& d);

// Bytes to GiB with one decimal, halves away from zero.
double memoria_gb(uint64_t bytes);

// macOS product names by version prefix: "macOS 14.5 Sonoma",
// "OS X 10.10.5 Yosemite"; "macOS" alone without a version.
std::string nombre_de_macos(std::optional<std::string_view> version);

// This system's name from the text of os-release: PRETTY_NAME, else NAME
// and VERSION (or VERSION_ID), else "Linux".
std::string nombre_desde_os_release(std::optional<std::string_view> contenido);

// The names trimmed, empty and repeated ones (exact comparison) dropped,
// the rest kept in order and joined with " + ".
std::string unir_graficas(const std::vector<std::string>& nombres);

// The PCI ID database (pci.ids): the names of a vendor and of one of its
// devices, each when the database lists it. The class list at its end is
// not read.
struct NombresPci {
  std::optional<std::string> fabricante;
  std::optional<std::string> dispositivo;
};
NombresPci buscar_en_pci_ids(std::string_view base, uint16_t fabricante, uint16_t dispositivo);
// "NVIDIA Corporation GA106 [GeForce RTX 3060]"; the numbers stand in for
// what the database lacks, as lspci writes them: "NVIDIA Corporation
// Device 2504", "Vendor 1234 Device 5678".
std::string nombre_de_controlador(const NombresPci& nombres, uint16_t fabricante,
                                  uint16_t dispositivo);

// The graphics chips under `raiz`, in order: the display controllers on
// the PCI bus (class 0x03xxxx, by bus address) named from the database
// under usr/share/misc (or usr/share/hwdata), then the display devices of
// sys/class/drm that no PCI display controller carries (virtio-gpu over
// MMIO, a USB display...), named by their driver. The firmware's
// framebuffer (simpledrm and the like) stands for a chip of its own only
// when there is no other.
std::vector<std::string> graficas_de_linux(const std::filesystem::path& raiz);
// Joined as above.
std::string graficas_del_equipo(const std::filesystem::path& raiz = "/");

// Linux sources of the snapshot, as pure functions over their texts.
// One brand per "processor" block of /proc/cpuinfo ("model name", or the
// empty text when the block has none).
std::vector<std::string> marcas_de_cpuinfo(std::string_view cpuinfo);
// MemTotal of /proc/meminfo, in bytes: usable memory, which leaves out
// what the firmware and the kernel keep.
std::optional<uint64_t> memoria_de_meminfo(std::string_view meminfo);
// Installed memory: every memory block of the folder
// (sys/devices/system/memory), online or not, times its block_size_bytes.
std::optional<uint64_t> memoria_de_bloques(const std::filesystem::path& carpeta_de_memoria);
// The blocks under `raiz`, else MemTotal of its proc/meminfo, else 0.
uint64_t memoria_instalada(const std::filesystem::path& raiz);
// Physical cores: distinct (package, core) pairs under cpu*/topology.
std::optional<uint32_t> nucleos_fisicos(const std::filesystem::path& carpeta_de_cpus);

struct Instantanea {
  std::vector<std::string> procesadores;  // brand of each logical processor
  uint64_t memoria = 0;                   // bytes
  std::string sistema;
  std::optional<uint32_t> nucleos;
};
// From the files under `raiz` ("/" on this computer).
Instantanea instantanea_del_sistema(const std::filesystem::path& raiz = "/");

// The blocking job.
kit::Resultado<DatosDeLaMaquina> reunir_datos_de_la_maquina(
    const std::filesystem::path& raiz = "/");

}  // namespace quillora::maquina

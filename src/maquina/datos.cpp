/*
 * Gathers the machine's processor brand, thread and core counts, installed memory, graphics
 * controllers and system name from files under a root folder, and answers the datos_de_la_maquina
 * command with them as JSON. instantanea_del_sistema reads cpuinfo, memory, os-release and CPU
 * topology. reunir_datos_de_la_maquina turns that into the record and adds graphics from
 * graficas_del_equipo. That function names PCI display controllers through pci.ids, and DRM cards
 * not on a PCI display controller by their driver. Each reader treats a missing or malformed file
 * as absent, so the record falls back to defaults instead of failing.
 */
#include "src/maquina/datos.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include "kit/base/archivos.hpp"
#include "kit/base/json.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/texto.hpp"

namespace fs = std::filesystem;

namespace quillora::maquina {

namespace {

// One row maps a version prefix to the product name and code name shown for that release.
struct FilaDeSistema {
  std::string_view prefijo, producto, nombre_en_clave;
};

// Order matters because nombre_de_macos takes the first row whose prefix starts the version:
// "10.10.5" must meet "10.10" before "10.1", or it would be named Puma.
constexpr FilaDeSistema TABLA_DE_SISTEMAS[] = {
    {"15", "macOS", "Sequoia"},        {"14", "macOS", "Sonoma"},
    {"13", "macOS", "Ventura"},        {"12", "macOS", "Monterey"},
    {"11", "macOS", "Big Sur"},        {"10.16", "macOS", "Big Sur"},
    {"10.15", "macOS", "Catalina"},    {"10.14", "macOS", "Mojave"},
    {"10.13", "macOS", "High Sierra"}, {"10.12", "macOS", "Sierra"},
    {"10.11", "OS X", "El Capitan"},   {"10.10", "OS X", "Yosemite"},
    {"10.9", "OS X", "Mavericks"},     {"10.8", "OS X", "Mountain Lion"},
    {"10.7", "Mac OS X", "Lion"},      {"10.6", "Mac OS X", "Snow Leopard"},
    {"10.5", "Mac OS X", "Leopard"},   {"10.4", "Mac OS X", "Tiger"},
    {"10.3", "Mac OS X", "Panther"},   {"10.2", "Mac OS X", "Jaguar"},
    {"10.1", "Mac OS X", "Puma"},      {"10.0", "Mac OS X", "Cheetah"},
};
// Pins the row count, so adding or dropping a row stops the build until this is updated.
static_assert(std::size(TABLA_DE_SISTEMAS) == 22);

// Cuts at line feeds; the last piece counts only when it is not empty.
template <class F>
void por_lineas(std::string_view t, F f) {
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", since the loop ends once nothing is
  // left.
  while (!t.empty()) {
    size_t fin = t.find('\n');
    f(t.substr(0, fin));
    if (fin == std::string_view::npos) break;
    t.remove_prefix(fin + 1);
  }
}

// Only space, tab and carriage return are removed; line feeds stay for callers that strip them.
std::string_view recortar_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// One value of os-release: shell-like quoting, with the backslash escapes
// allowed inside double quotes.
std::string valor_de_os_release(std::string_view v) {
  // NAME="Foo \"X\"" gives Foo "X"; single quotes keep backslashes literal, so 'a\b' gives a\b.
  // Outside quotes a backslash takes the next character as is, and a lone trailing backslash is
  // kept.
  std::string r;
  char comilla = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (comilla) {
      if (c == comilla) {
        comilla = 0;
      } else if (comilla == '"' && c == '\\' && i + 1 < v.size() &&
                 std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) {
        r.push_back(v[++i]);
      } else {
        r.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      comilla = c;
    } else if (c == '\\' && i + 1 < v.size()) {
      r.push_back(v[++i]);
    } else {
      r.push_back(c);
    }
  }
  return r;
}

// Lowercase hexadecimal padded to four digits: 0x2a gives "002a".
std::string cuatro_cifras(uint16_t n) {
  static constexpr char CIFRAS[] = "0123456789abcdef";
  std::string r(4, '0');
  for (int i = 3; i >= 0; --i, n = static_cast<uint16_t>(n >> 4))
    r[static_cast<size_t>(i)] = CIFRAS[n & 0xF];
  return r;
}

// The four hexadecimal digits that open a line of pci.ids, followed by a
// blank.
std::optional<uint16_t> numero_de_cuatro_cifras(std::string_view linea) {
  // The fifth character must be a blank, so "00ab Name" gives 0x00ab while "00abc" fails.
  if (linea.size() < 5 || (linea[4] != ' ' && linea[4] != '\t')) return std::nullopt;
  uint16_t n = 0;
  auto [fin, error] = std::from_chars(linea.data(), linea.data() + 4, n, 16);
  // All four characters must be hexadecimal digits; a sign or other character among them fails.
  if (error != std::errc() || fin != linea.data() + 4) return std::nullopt;
  return n;
}

// A number as sysfs writes it: "0x030000", "8000000" (hexadecimal both).
std::optional<uint64_t> numero_de_sysfs(const fs::path& p) {
  auto t = kit::leer_archivo_regular(p);
  if (!t) return std::nullopt;
  std::string_view v = recortar_ascii(*t);
  while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  if (v.starts_with("0x") || v.starts_with("0X")) v.remove_prefix(2);
  uint64_t n = 0;
  auto [fin, error] = std::from_chars(v.data(), v.data() + v.size(), n, 16);
  // A file holding only "0x" ends empty here and fails, as does text with anything after the
  // digits.
  if (v.empty() || error != std::errc() || fin != v.data() + v.size()) return std::nullopt;
  return n;
}

// A folder's entries by name; none when it cannot be read.
std::vector<fs::path> entradas_ordenadas(const fs::path& carpeta) {
  std::vector<fs::path> r;
  std::error_code e;
  // Listing stops at the first error, keeping what was read so far; sorting makes the order
  // independent of the file system's.
  for (fs::directory_iterator it(carpeta, e), fin; !e && it != fin; it.increment(e)) {
    r.push_back(it->path());
  }
  std::sort(r.begin(), r.end());
  return r;
}

// Drivers of the framebuffer the firmware set up, which some chip draws.
constexpr std::string_view CONTROLADORES_DE_FIRMWARE[] = {"simple-framebuffer", "efi-framebuffer",
                                                          "vesa-framebuffer", "of-display"};

// Whether the device, or one it hangs from, is a PCI display controller:
// the PCI walk names those already.
bool sobre_un_controlador_pci(fs::path d, const fs::path& raiz) {
  std::error_code e;
  // The walk goes up from the device and stops at the devices folder under root, or at the path's
  // root.
  const fs::path dispositivos = fs::weakly_canonical(raiz / "sys/devices", e);
  for (; !d.empty() && d != d.root_path(); d = d.parent_path()) {
    auto clase = numero_de_sysfs(d / "class");
    // The top byte of class is the PCI base class and 0x03 is display, e.g. 0x030000 >> 16 is
    // 0x03.
    if (clase && (*clase >> 16) == 0x03 && fs::canonical(d / "subsystem", e).filename() == "pci" &&
        !e) {
      return true;
    }
    if (d == dispositivos) break;
  }
  return false;
}
}  // namespace

// Fields go out in a fixed order: counts as integers, memory through the float writer, texts
// escaped.
std::string a_json(const DatosDeLaMaquina& d) {
  std::string s = "{\"memoriaGb\":";
  kit::json::escribir_flotante(s, d.memoriaGb);
  s += ",\"procesador\":";
  kit::json::escribir_cadena(s, d.procesador);
  s += ",\"nucleos\":" + std::to_string(d.nucleos);
  s += ",\"hilos\":" + std::to_string(d.hilos);
  s += ",\"grafica\":";
  kit::json::escribir_cadena(s, d.grafica);
  s += ",\"sistema\":";
  kit::json::escribir_cadena(s, d.sistema);
  s += "}";
  return s;
}

// Bytes become GiB rounded to one decimal: 1610612736 bytes gives 15 after rounding, so 1.5; 0
// gives 0.0.
double memoria_gb(uint64_t bytes) {
  double gib = static_cast<double>(bytes) * std::ldexp(1.0, -30) * 10.0;
  return std::round(gib) / 10.0;
}

// "14.2" gives "macOS 14.2 Sonoma". A version no row starts still gets the product word, so "9.0"
// gives "macOS 9.0", and no version gives "macOS".
std::string nombre_de_macos(std::optional<std::string_view> version) {
  if (!version) return "macOS";
  for (const auto& fila : TABLA_DE_SISTEMAS) {
    if (version->starts_with(fila.prefijo)) {
      return std::string(fila.producto) + " " + std::string(*version) + " " +
             std::string(fila.nombre_en_clave);
    }
  }
  return "macOS " + std::string(*version);
}

// A key repeated in the file keeps its last value. PRETTY_NAME wins outright; otherwise NAME
// (default "Linux") is followed by VERSION, or VERSION_ID when VERSION is empty. NAME=Foo with
// VERSION_ID=2 gives "Foo 2", and no file gives "Linux".
std::string nombre_desde_os_release(std::optional<std::string_view> contenido) {
  std::string bonito, nombre, version, id_de_version;
  if (contenido) {
    por_lineas(*contenido, [&](std::string_view linea) {
      linea = recortar_ascii(linea);
      if (linea.empty() || linea.front() == '#') return;
      size_t igual = linea.find('=');
      if (igual == std::string_view::npos) return;
      std::string_view clave = linea.substr(0, igual);
      std::string valor = valor_de_os_release(linea.substr(igual + 1));
      if (clave == "PRETTY_NAME") bonito = valor;
      if (clave == "NAME") nombre = valor;
      if (clave == "VERSION") version = valor;
      if (clave == "VERSION_ID") id_de_version = valor;
    });
  }
  bonito = texto::recortar(bonito);
  if (!bonito.empty()) return bonito;
  nombre = texto::recortar(nombre);
  if (nombre.empty()) nombre = "Linux";
  std::string v = texto::recortar(version.empty() ? id_de_version : version);
  return v.empty() ? nombre : nombre + " " + v;
}

// Names are trimmed, empty ones skipped and repeats dropped, keeping the first place: {"A", " A ",
// "", "B"} gives "A + B".
std::string unir_graficas(const std::vector<std::string>& nombres) {
  std::vector<std::string> vistos;
  std::string r;
  for (const auto& nombre : nombres) {
    std::string limpio = texto::recortar(nombre);
    if (limpio.empty() || std::find(vistos.begin(), vistos.end(), limpio) != vistos.end()) continue;
    if (!r.empty()) r += " + ";
    r += limpio;
    vistos.push_back(std::move(limpio));
  }
  return r;
}

// Scans vendor lines until the sought vendor appears, then its one-tab device lines. The search
// ends at the matching device, the next vendor line, or the "C " class section. A name that trims
// to empty is dropped, so nombre_de_controlador falls back to numbers.
NombresPci buscar_en_pci_ids(std::string_view base, uint16_t fabricante, uint16_t dispositivo) {
  NombresPci r;
  bool dentro = false;  // among the devices of the vendor sought
  bool terminado = false;
  por_lineas(base, [&](std::string_view linea) {
    if (terminado || linea.empty() || linea.front() == '#') return;
    // Dropping the carriage return lets files with CRLF line ends parse the same way.
    if (linea.ends_with('\r')) linea.remove_suffix(1);
    if (linea.front() != '\t') {
      // A vendor line, or the class list that ends the vendors.
      if (dentro || linea.starts_with("C ")) {
        terminado = true;
        return;
      }
      auto n = numero_de_cuatro_cifras(linea);
      if (n && *n == fabricante) {
        dentro = true;
        r.fabricante = texto::recortar(texto::utf8_con_reemplazo(linea.substr(4)));
      }
      return;
    }
    if (!dentro || linea.starts_with("\t\t")) return;  // subsystems are not needed
    // The tab is cut before the digits are read; the name then starts at index 5, and trimming
    // removes the separating blank.
    auto n = numero_de_cuatro_cifras(linea.substr(1));
    if (n && *n == dispositivo) {
      r.dispositivo = texto::recortar(texto::utf8_con_reemplazo(linea.substr(5)));
      terminado = true;
    }
  });
  if (r.fabricante && r.fabricante->empty()) r.fabricante.reset();
  if (r.dispositivo && r.dispositivo->empty()) r.dispositivo.reset();
  return r;
}

std::string nombre_de_controlador(const NombresPci& nombres, uint16_t fabricante,
                                  uint16_t dispositivo) {
  // With no names, vendor 0x00ab and device 0x0001 give "Vendor 00ab Device 0001".
  std::string r = nombres.fabricante ? *nombres.fabricante : "Vendor " + cuatro_cifras(fabricante);
  r += " ";
  r += nombres.dispositivo ? *nombres.dispositivo : "Device " + cuatro_cifras(dispositivo);
  return r;
}

std::vector<std::string> graficas_de_linux(const fs::path& raiz) {
  std::optional<std::string> base;
  // The first pci.ids found is used; without one, every controller is named by its numbers.
  for (const char* relativa : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
    if ((base = kit::leer_archivo_regular(raiz / relativa))) break;
  }

  std::vector<std::string> nombres;
  for (const auto& d : entradas_ordenadas(raiz / "sys/bus/pci/devices")) {
    auto clase = numero_de_sysfs(d / "class");
    if (!clase || (*clase >> 16) != 0x03) continue;
    auto fabricante = numero_de_sysfs(d / "vendor"), dispositivo = numero_de_sysfs(d / "device");
    // Identifiers wider than 16 bits cannot be looked up, so such a device is left out.
    if (!fabricante || !dispositivo || *fabricante > 0xFFFF || *dispositivo > 0xFFFF) continue;
    auto v = static_cast<uint16_t>(*fabricante), n = static_cast<uint16_t>(*dispositivo);
    nombres.push_back(
        nombre_de_controlador(base ? buscar_en_pci_ids(*base, v, n) : NombresPci{}, v, n));
  }

  // The DRM cards, card0 before card10; connectors (card0-HDMI-A-1) and
  // render nodes are not devices of their own.
  std::vector<std::pair<unsigned long, fs::path>> tarjetas;
  for (const auto& t : entradas_ordenadas(raiz / "sys/class/drm")) {
    std::string nombre = t.filename().string();
    // Only "card" followed by digits passes: card0 and card12 do, card0-HDMI-A-1 does not.
    if (nombre.size() < 5 || !nombre.starts_with("card") ||
        nombre.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    tarjetas.emplace_back(std::stoul(nombre.substr(4)), t);
  }
  // Sorting by number puts card2 before card10, which name order alone would not.
  std::sort(tarjetas.begin(), tarjetas.end());
  std::vector<std::string> de_firmware;
  for (const auto& [numero, t] : tarjetas) {
    std::error_code e;
    fs::path dispositivo = fs::canonical(t / "device", e);
    // A card whose device hangs from a PCI display controller was named in the PCI pass already. A
    // card without a resolvable device or driver link is skipped too.
    if (e || sobre_un_controlador_pci(dispositivo, raiz)) continue;
    fs::path controlador = fs::canonical(dispositivo / "driver", e);
    if (e) continue;
    std::string nombre = controlador.filename().string();
    if (std::find(std::begin(CONTROLADORES_DE_FIRMWARE), std::end(CONTROLADORES_DE_FIRMWARE),
                  nombre) != std::end(CONTROLADORES_DE_FIRMWARE)) {
      de_firmware.push_back(std::move(nombre));
    } else {
      // Other drivers are listed by their driver name, after the PCI names.
      nombres.push_back(std::move(nombre));
    }
  }
  // Firmware framebuffers are reported only when nothing else was found, so a real chip's name is
  // not joined by its boot framebuffer.
  if (nombres.empty()) nombres = std::move(de_firmware);
  return nombres;
}

std::string graficas_del_equipo(const fs::path& raiz) {
  return unir_graficas(graficas_de_linux(raiz));
}

// Each "processor" line opens an entry, and the first "model name" after it fills that entry; an
// entry with none stays empty.
std::vector<std::string> marcas_de_cpuinfo(std::string_view cpuinfo) {
  std::vector<std::string> marcas;
  por_lineas(cpuinfo, [&](std::string_view linea) {
    size_t dos_puntos = linea.find(':');
    if (dos_puntos == std::string_view::npos) return;
    std::string_view clave = recortar_ascii(linea.substr(0, dos_puntos));
    if (clave == "processor") {
      marcas.emplace_back();
    } else if (clave == "model name" && !marcas.empty() && marcas.back().empty()) {
      marcas.back() = recortar_ascii(linea.substr(dos_puntos + 1));
    }
  });
  return marcas;
}

// Only the first MemTotal line counts, and only in kB: "MemTotal: 16384 kB" gives 16777216 bytes,
// while any other unit gives nothing.
std::optional<uint64_t> memoria_de_meminfo(std::string_view meminfo) {
  std::optional<uint64_t> r;
  por_lineas(meminfo, [&](std::string_view linea) {
    if (r || !linea.starts_with("MemTotal:")) return;
    std::istringstream s{std::string(linea.substr(9))};
    uint64_t kib;
    std::string unidad;
    if (s >> kib >> unidad && unidad == "kB") r = kib * 1024;
  });
  return r;
}

// Counts the memoryN folders and multiplies by the block size: 64 blocks of 0x8000000 bytes (128
// MiB) give 8 GiB.
std::optional<uint64_t> memoria_de_bloques(const fs::path& carpeta) {
  auto tamano = numero_de_sysfs(carpeta / "block_size_bytes");
  if (!tamano || *tamano == 0) return std::nullopt;
  uint64_t bloques = 0;
  for (const auto& b : entradas_ordenadas(carpeta)) {
    std::string nombre = b.filename().string();
    std::error_code e;
    // The name must be "memory" plus at least one digit, which rules out block_size_bytes and any
    // other entry.
    if (nombre.size() > 6 && nombre.starts_with("memory") &&
        nombre.find_first_not_of("0123456789", 6) == std::string::npos && fs::is_directory(b, e)) {
      ++bloques;
    }
  }
  if (bloques == 0) return std::nullopt;
  return bloques * *tamano;
}

uint64_t memoria_instalada(const fs::path& raiz) {
  // The block count is tried first and meminfo's total second; 0 when neither can be read.
  if (auto m = memoria_de_bloques(raiz / "sys/devices/system/memory")) return *m;
  if (auto meminfo = kit::leer_archivo_regular(raiz / "proc/meminfo"))
    return memoria_de_meminfo(*meminfo).value_or(0);
  return 0;
}

// Distinct (package, core) pairs count physical cores, so two threads on package 0 core 0 count
// once; cpufreq and cpuidle fail the digit check.
std::optional<uint32_t> nucleos_fisicos(const fs::path& carpeta) {
  std::set<std::pair<std::string, std::string>> pares;
  std::error_code e;
  for (fs::directory_iterator it(carpeta, e), fin; !e && it != fin; it.increment(e)) {
    std::string nombre = it->path().filename().string();
    if (nombre.size() < 4 || !nombre.starts_with("cpu") ||
        nombre.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    auto paquete = kit::leer_archivo_regular(it->path() / "topology" / "physical_package_id");
    auto nucleo = kit::leer_archivo_regular(it->path() / "topology" / "core_id");
    if (paquete && nucleo) pares.emplace(recortar_ascii(*paquete), recortar_ascii(*nucleo));
  }
  if (pares.empty()) return std::nullopt;
  return static_cast<uint32_t>(pares.size());
}

Instantanea instantanea_del_sistema(const fs::path& raiz) {
  Instantanea i;
  // Without cpuinfo the list stays empty, so the thread count is 0 and the processor name keeps
  // its default.
  if (auto cpuinfo = kit::leer_archivo_regular(raiz / "proc/cpuinfo")) {
    i.procesadores = marcas_de_cpuinfo(*cpuinfo);
    if (i.procesadores.empty()) {
      // When cpuinfo has no processor lines, the online count sizes the list (at least one), and
      // every entry then becomes "unknown".
      long n = ::sysconf(_SC_NPROCESSORS_ONLN);
      i.procesadores.resize(n > 0 ? static_cast<size_t>(n) : 1);
    }
    for (auto& marca : i.procesadores) {
      if (marca.empty()) marca = "unknown";
    }
  }
  i.memoria = memoria_instalada(raiz);
  auto os_release = kit::leer_archivo_regular(raiz / "etc/os-release");
  if (!os_release) os_release = kit::leer_archivo_regular(raiz / "usr/lib/os-release");
  i.sistema = nombre_desde_os_release(os_release);
  i.nucleos = nucleos_fisicos(raiz / "sys/devices/system/cpu");
  return i;
}

kit::Resultado<DatosDeLaMaquina> reunir_datos_de_la_maquina(const fs::path& raiz) {
  Instantanea i = instantanea_del_sistema(raiz);
  DatosDeLaMaquina d;
  // The first processor's brand stands for all of them; the thread count is the number of entries.
  if (!i.procesadores.empty()) d.procesador = texto::recortar(i.procesadores.front());
  d.hilos = static_cast<uint32_t>(i.procesadores.size());
  d.sistema = std::move(i.sistema);
  d.grafica = graficas_del_equipo(raiz);
  d.memoriaGb = memoria_gb(i.memoria);
  d.nucleos = i.nucleos.value_or(0);
  return d;
}

}  // namespace quillora::maquina

namespace quillora {

void datos_de_la_maquina(kit::Llamada&& llamada) {
  // Without an application there is no executor, so the default record answers at once.
  if (!llamada.app) {
    llamada.respuesta->exito(maquina::a_json(maquina::DatosDeLaMaquina{}));
    return;
  }
  // The task only starts the job and returns; the answer comes from the
  // task that the job's end starts, so no worker waits out the report.
  auto respuesta = llamada.respuesta;
  llamada.app->ejecutor().bloqueante(
      [] { return maquina::reunir_datos_de_la_maquina(); },
      [respuesta](std::optional<std::expected<maquina::DatosDeLaMaquina, std::string>> r) {
        maquina::DatosDeLaMaquina datos;  // the fallback record, when the job fails
        // A job that never ran and one that failed both answer success with the default record.
        if (r && *r) datos = std::move(**r);
        respuesta->exito(maquina::a_json(datos));
      });
}

}  // namespace quillora

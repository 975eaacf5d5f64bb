#include "src/maquina/datos.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "kit/json.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/proceso.hpp"
#include "src/maquina/texto.hpp"

namespace fs = std::filesystem;

namespace quillora::maquina {

namespace {

struct FilaDeSistema {
  std::string_view prefijo, producto, nombre_en_clave;
};

constexpr FilaDeSistema tabla_de_sistemas[] = {
    {"15", "macOS", "Sequoia"},          {"14", "macOS", "Sonoma"},
    {"13", "macOS", "Ventura"},          {"12", "macOS", "Monterey"},
    {"11", "macOS", "Big Sur"},          {"10.16", "macOS", "Big Sur"},
    {"10.15", "macOS", "Catalina"},      {"10.14", "macOS", "Mojave"},
    {"10.13", "macOS", "High Sierra"},   {"10.12", "macOS", "Sierra"},
    {"10.11", "OS X", "El Capitan"},     {"10.10", "OS X", "Yosemite"},
    {"10.9", "OS X", "Mavericks"},       {"10.8", "OS X", "Mountain Lion"},
    {"10.7", "Mac OS X", "Lion"},        {"10.6", "Mac OS X", "Snow Leopard"},
    {"10.5", "Mac OS X", "Leopard"},     {"10.4", "Mac OS X", "Tiger"},
    {"10.3", "Mac OS X", "Panther"},     {"10.2", "Mac OS X", "Jaguar"},
    {"10.1", "Mac OS X", "Puma"},        {"10.0", "Mac OS X", "Cheetah"},
};
static_assert(std::size(tabla_de_sistemas) == 22);

std::optional<std::string> leer_archivo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return s.str();
}

// Cuts at line feeds; the last piece counts only when it is not empty.
template <class F>
void por_lineas(std::string_view t, F f) {
  while (!t.empty()) {
    size_t fin = t.find('\n');
    f(t.substr(0, fin));
    if (fin == std::string_view::npos) break;
    t.remove_prefix(fin + 1);
  }
}

std::string_view recortar_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One value of os-release: shell-like quoting, with the backslash escapes
// allowed inside double quotes.
std::string valor_de_os_release(std::string_view v) {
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

}  // namespace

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

double memoria_gb(uint64_t bytes) {
  double gib = static_cast<double>(bytes) * std::ldexp(1.0, -30) * 10.0;
  return std::round(gib) / 10.0;
}

std::string nombre_de_macos(std::optional<std::string_view> version) {
  if (!version) return "macOS";
  for (const auto& fila : tabla_de_sistemas) {
    if (version->starts_with(fila.prefijo)) {
      return std::string(fila.producto) + " " + std::string(*version) + " " +
             std::string(fila.nombre_en_clave);
    }
  }
  return "macOS " + std::string(*version);
}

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

std::vector<std::string> modelo_de_grafica(std::string_view informe) {
  constexpr std::string_view clave = "Chipset Model:";
  std::vector<std::string> r;
  por_lineas(informe, [&](std::string_view linea) {
    if (linea.ends_with('\r')) linea.remove_suffix(1);
    std::string recortada = texto::recortar(linea);
    if (std::string_view(recortada).starts_with(clave)) r.push_back(recortada.substr(clave.size()));
  });
  return r;
}

std::string unir_graficas(std::string_view informe) {
  std::vector<std::string> vistos;
  std::string r;
  for (const auto& nombre : modelo_de_grafica(informe)) {
    std::string limpio = texto::recortar(nombre);
    if (limpio.empty() || std::find(vistos.begin(), vistos.end(), limpio) != vistos.end()) continue;
    if (!r.empty()) r += " + ";
    r += limpio;
    vistos.push_back(std::move(limpio));
  }
  return r;
}

std::pair<std::shared_ptr<Canal>, Canal::Emisor> Canal::crear() {
  auto c = std::make_shared<Canal>();
  return {c, Emisor(c)};
}

std::optional<std::string> Canal::recibir_hasta(std::chrono::steady_clock::time_point plazo) {
  std::unique_lock l(m_);
  cv_.wait_until(l, plazo, [&] { return texto_.has_value() || cerrado_; });
  return std::move(texto_);
}

void Canal::Emisor::enviar(std::string texto) {
  if (!canal_) return;
  {
    std::lock_guard l(canal_->m_);
    if (!canal_->cerrado_ && !canal_->texto_) canal_->texto_ = std::move(texto);
  }
  canal_->cv_.notify_all();
}

Canal::Emisor::~Emisor() {
  if (!canal_) return;
  {
    std::lock_guard l(canal_->m_);
    canal_->cerrado_ = true;
  }
  canal_->cv_.notify_all();
}

void leer_informe_de_pantallas(int lectura, Canal::Emisor emisor) {
  std::string bytes = proceso::leer_todo(lectura);  // closes the pipe
  emisor.enviar(texto::utf8_con_reemplazo(bytes));
}

std::expected<std::string, std::string> graficas_del_equipo(const InformeDePantallas& informe) {
  std::string texto_del_informe;
  auto hijo = proceso::lanzar(informe.programa, informe.argumentos, proceso::Flujo::tuberia,
                              proceso::Flujo::nada);
  if (hijo) {
    auto [canal, emisor] = Canal::crear();
    try {
      std::thread(leer_informe_de_pantallas, hijo->salida, std::move(emisor)).detach();
    } catch (const std::system_error& e) {
      ::close(hijo->salida);
      proceso::matar_y_esperar(hijo->pid);
      return std::unexpected(e.what());
    }
    auto plazo = std::chrono::steady_clock::now() + informe.limite;
    if (auto texto = canal->recibir_hasta(plazo)) {
      proceso::esperar(hijo->pid);
      texto_del_informe = std::move(*texto);
    } else {
      proceso::matar_y_esperar(hijo->pid);
    }
  }
  return unir_graficas(texto_del_informe);
}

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

std::optional<uint32_t> nucleos_fisicos(const fs::path& carpeta) {
  std::set<std::pair<std::string, std::string>> pares;
  std::error_code e;
  for (fs::directory_iterator it(carpeta, e), fin; !e && it != fin; it.increment(e)) {
    std::string nombre = it->path().filename().string();
    if (nombre.size() < 4 || !nombre.starts_with("cpu") ||
        nombre.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    auto paquete = leer_archivo(it->path() / "topology" / "physical_package_id");
    auto nucleo = leer_archivo(it->path() / "topology" / "core_id");
    if (paquete && nucleo) pares.emplace(recortar_ascii(*paquete), recortar_ascii(*nucleo));
  }
  if (pares.empty()) return std::nullopt;
  return static_cast<uint32_t>(pares.size());
}

Instantanea instantanea_del_sistema() {
  Instantanea i;
  if (auto cpuinfo = leer_archivo("/proc/cpuinfo")) {
    i.procesadores = marcas_de_cpuinfo(*cpuinfo);
    if (i.procesadores.empty()) {
      long n = ::sysconf(_SC_NPROCESSORS_ONLN);
      i.procesadores.resize(n > 0 ? static_cast<size_t>(n) : 1);
    }
    for (auto& marca : i.procesadores) {
      if (marca.empty()) marca = "unknown";
    }
  }
  struct sysinfo si;
  if (::sysinfo(&si) == 0 && si.totalram > 0) {
    i.memoria = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  } else if (auto meminfo = leer_archivo("/proc/meminfo")) {
    i.memoria = memoria_de_meminfo(*meminfo).value_or(0);
  }
  auto os_release = leer_archivo("/etc/os-release");
  if (!os_release) os_release = leer_archivo("/usr/lib/os-release");
  i.sistema = nombre_desde_os_release(os_release);
  i.nucleos = nucleos_fisicos("/sys/devices/system/cpu");
  return i;
}

std::expected<DatosDeLaMaquina, std::string> reunir_datos_de_la_maquina(
    const InformeDePantallas& informe) {
  Instantanea i = instantanea_del_sistema();
  DatosDeLaMaquina d;
  if (!i.procesadores.empty()) d.procesador = texto::recortar(i.procesadores.front());
  d.hilos = static_cast<uint32_t>(i.procesadores.size());
  d.sistema = std::move(i.sistema);
  auto grafica = graficas_del_equipo(informe);
  if (!grafica) return std::unexpected(grafica.error());
  d.grafica = std::move(*grafica);
  d.memoriaGb = memoria_gb(i.memoria);
  d.nucleos = i.nucleos.value_or(0);
  return d;
}

}  // namespace quillora::maquina

namespace quillora {

void datos_de_la_maquina(kit::Llamada&& llamada) {
  maquina::DatosDeLaMaquina datos;  // the fallback record, when the job fails
  if (llamada.app) {
    try {
      auto job = llamada.app->ejecutor().bloqueante([] { return maquina::reunir_datos_de_la_maquina(); });
      if (auto r = job.get()) datos = std::move(*r);
    } catch (const std::exception&) {
      // A job that could not run or broke down answers the fallback record.
    }
  }
  llamada.respuesta->exito(maquina::a_json(datos));
}

}  // namespace quillora

// The machine data: a short hardware summary, gathered afresh on each call
// on the runtime's pool for blocking jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The chip names that the display report's "Chipset Model:" lines carry,
// in report order, untrimmed.
std::vector<std::string> modelo_de_grafica(std::string_view informe);
// The names trimmed, empty and repeated ones dropped, joined with " + ".
std::string unir_graficas(std::string_view informe);

// A channel for one text between two threads.
class Canal {
 public:
  // Waits until a text arrives, the sending side is gone, or the deadline.
  std::optional<std::string> recibir_hasta(std::chrono::steady_clock::time_point plazo);

  class Emisor {
   public:
    explicit Emisor(std::shared_ptr<Canal> canal) : canal_(std::move(canal)) {}
    Emisor(Emisor&&) = default;
    Emisor& operator=(Emisor&&) = default;
    ~Emisor();
    // A text that nobody receives any more is simply dropped.
    void enviar(std::string texto);

   private:
    std::shared_ptr<Canal> canal_;
  };
  static std::pair<std::shared_ptr<Canal>, Emisor> crear();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> texto_;
  bool cerrado_ = false;
};

// The reader thread's body: reads the pipe to its end (a read error ends the
// reading), decodes it as UTF-8 with replacements and sends it.
void leer_informe_de_pantallas(int lectura, Canal::Emisor emisor);

// The display report program; a parameter so that tests can put a script
// in its place.
struct InformeDePantallas {
  std::filesystem::path programa = "/usr/sbin/system_profiler";
  std::vector<std::string> argumentos = {"SPDisplaysDataType"};
  std::chrono::milliseconds limite = std::chrono::seconds(6);
};

// Runs the report within its limit (past it the program is killed and
// waited for) and gives the joined chip names. Error only when the reader
// thread cannot be started.
std::expected<std::string, std::string> graficas_del_equipo(const InformeDePantallas& informe = {});

// Linux sources of the snapshot, as pure functions over their texts.
// One brand per "processor" block of /proc/cpuinfo ("model name", or the
// empty text when the block has none).
std::vector<std::string> marcas_de_cpuinfo(std::string_view cpuinfo);
// MemTotal of /proc/meminfo, in bytes.
std::optional<uint64_t> memoria_de_meminfo(std::string_view meminfo);
// Physical cores: distinct (package, core) pairs under cpu*/topology.
std::optional<uint32_t> nucleos_fisicos(const std::filesystem::path& carpeta_de_cpus);

struct Instantanea {
  std::vector<std::string> procesadores;  // brand of each logical processor
  uint64_t memoria = 0;                   // bytes
  std::string sistema;
  std::optional<uint32_t> nucleos;
};
Instantanea instantanea_del_sistema();

// The blocking job.
std::expected<DatosDeLaMaquina, std::string> reunir_datos_de_la_maquina(
    const InformeDePantallas& informe = {});

}  // namespace quillora::maquina

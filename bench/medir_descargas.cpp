// Saving a 50 MiB report into Downloads, from the JSON text a page sends
// (about 187 MB: the bytes as an array of numbers) to the file on disk:
// written unnamed, synced, then given its name, as every save is.
//
// Fresh memory costs real time (every page touched for the first time), so
// each measurement runs in a child process of its own that makes the text,
// notes its peak resident size (getrusage) before and after, and reports
// back; peaks never mix and every run pays for its own memory. Beside the
// program's path run the reference (the plainest loop that turns the digits
// into bytes) and, when they are installed, two general JSON libraries that
// build a tree of the whole text.
//
// Targets: the dispatcher's path within 1.5 times the plain loop's time,
// and its peak no more than the text plus the content plus 16 MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/permisos.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/canal.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/main/despachador.hpp"

#if defined(QUILLORA_CON_NLOHMANN)
#include <nlohmann/json.hpp>
#endif
#if defined(QUILLORA_CON_SIMDJSON)
#include <simdjson.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr size_t BYTES = 52'428'800;
constexpr size_t HOLGURA = 16u << 20;
constexpr const char* NOMBRE = "informe.pdf";

// ------------------------------------------------------------ the payload

// What JSON.stringify makes of {nombre, contenido: Array.from(bytes)}.
// The text is written into one reservation that is never outgrown, so
// making it touches no more memory than its own size.
std::string carga_de_la_pagina() {
  std::mt19937 azar(7);
  std::string t;
  t.reserve(BYTES * 4 + 64);
  t += "{\"nombre\":\"";
  t += NOMBRE;
  t += "\",\"contenido\":[";
  char cifras[4];
  for (size_t i = 0; i < BYTES; ++i) {
    unsigned v = azar() & 0xFF;
    int n = 0;
    if (v >= 100) cifras[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) cifras[n++] = static_cast<char>('0' + v / 10 % 10);
    cifras[n++] = static_cast<char>('0' + v % 10);
    if (i) t += ',';
    t.append(cifras, static_cast<size_t>(n));
  }
  t += "]}";
  return t;
}

// -------------------------------------------------- one measurement, alone

struct Medida {
  double segundos = 0;
  long pico_kib = 0;  // peak resident size the measurement added, text included
  size_t texto = 0;   // bytes of the payload text
  bool bien = false;
  char error[256] = {};
};

long pico_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Gives what `medir` made of a payload in a fresh child process. `medir`
// takes the text (it may move it away) and gives false, with the reason in
// the Medida, when the outcome is wrong.
using Medicion = std::function<bool(std::string&& texto, Medida& m)>;

Medida en_un_hijo(const Medicion& medir) {
  int tubo[2];
  if (pipe(tubo) != 0) std::abort();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(tubo[0]);
    Medida m;
    long antes = pico_kib();
    std::string texto = carga_de_la_pagina();
    m.texto = texto.size();
    auto t0 = std::chrono::steady_clock::now();
    m.bien = medir(std::move(texto), m);
    auto t1 = std::chrono::steady_clock::now();
    m.segundos = std::chrono::duration<double>(t1 - t0).count();
    m.pico_kib = pico_kib() - antes;
    if (write(tubo[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(2);
    _exit(0);
  }
  close(tubo[1]);
  Medida m;
  ssize_t n = read(tubo[0], &m, sizeof m);
  close(tubo[0]);
  int estado = 0;
  waitpid(pid, &estado, 0);
  if (n != static_cast<ssize_t>(sizeof m)) {
    m = Medida{};
    std::snprintf(m.error, sizeof m.error, "the child ended without a report (status %d)", estado);
  }
  return m;
}

void fallo(Medida& m, const std::string& texto) {
  std::snprintf(m.error, sizeof m.error, "%s", texto.c_str());
}

// ----------------------------------------------------------- the contenders

// The reference: digits into bytes, nothing checked.
bool bucle_de_digitos(std::string&& t, Medida& m) {
  std::vector<uint8_t> v;
  v.reserve(BYTES);
  unsigned valor = 0;
  bool dentro = false;
  const char* p = t.data() + t.find('[');
  const char* fin = t.data() + t.size();
  for (; p < fin; ++p) {
    unsigned d = static_cast<unsigned char>(*p) - '0';
    if (d < 10) {
      valor = valor * 10 + d;
      dentro = true;
    } else if (dentro) {
      v.push_back(static_cast<uint8_t>(valor));
      valor = 0;
      dentro = false;
    }
  }
  benchmark::DoNotOptimize(v.data());
  if (v.size() != BYTES) fallo(m, "wrong byte count");
  return v.size() == BYTES;
}

// A home folder with a Downloads folder, and a search path with no file
// manager in it, so that the reveal after the save finds nothing to start.
struct Casa {
  fs::path raiz;
  Casa() {
    char plantilla[] = "/tmp/quillora-medir-XXXXXX";
    raiz = mkdtemp(plantilla);
    fs::create_directories(raiz / "Downloads");
    setenv("PATH", (raiz / "sin-programas").c_str(), 1);
  }
  ~Casa() {
    std::error_code e;
    fs::remove_all(raiz, e);
  }
};

bool comprobar_guardado(const Casa& casa, const std::optional<kit::simulado::Respuesta>& r,
                        Medida& m) {
  if (!r || !r->exito || r->contenido != kit::json::cadena(NOMBRE)) {
    fallo(m, r ? r->contenido : "no answer");
    return false;
  }
  std::error_code e;
  if (fs::file_size(casa.raiz / "Downloads" / NOMBRE, e) != BYTES) {
    fallo(m, "the saved file has the wrong size");
    return false;
  }
  return true;
}

// The answer of a call handed to the dispatcher directly, awaited from here.
class RespondedorEsperado : public kit::Respondedor {
 public:
  std::optional<kit::simulado::Respuesta> esperar(std::chrono::seconds limite) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, limite, [&] { return r_.has_value(); })) return std::nullopt;
    return r_;
  }

 protected:
  void enviar(bool exito, std::string contenido) override {
    std::lock_guard l(m_);
    r_ = kit::simulado::Respuesta{exito, std::move(contenido)};
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<kit::simulado::Respuesta> r_;
};

// The program's part alone: the call, already checked, into the dispatcher,
// and the answer once the task has written the file.
bool por_el_despachador(std::string&& t, Medida& m) {
  Casa casa;
  auto app = kit::simulado::AplicacionSimulada::crear(casa.raiz);
  auto respuesta = std::make_shared<RespondedorEsperado>();
  kit::Llamada llamada{
      "guardar_en_descargas", kit::CargaJson{std::move(t)}, app, "main", "main", respuesta};
  if (!quillora::despachar_comando(std::move(llamada))) {
    fallo(m, "declined");
    return false;
  }
  return comprobar_guardado(casa, respuesta->esperar(std::chrono::minutes(2)), m);
}

// The whole road of a page call on the in-memory toolkit: its channel checks
// the request (the key, the access rules, the body is JSON) and hands it to
// the dispatcher.
bool por_el_canal(std::string&& t, Medida& m) {
  Casa casa;
  auto reglas = quillora::reglas_de_acceso();
  if (!reglas) {
    fallo(m, reglas.error());
    return false;
  }
  auto app =
      kit::simulado::AplicacionSimulada::crear(casa.raiz, *reglas, quillora::manejador_de_comandos);
  auto llamada = app->llamar({"https://panel.brenwick.com", "main", "main"}, "guardar_en_descargas",
                             std::move(t));
  // A body this big is checked on the blocking pool and handed on after.
  auto desenlace = llamada.desenlace();
  if (desenlace != kit::canal::Desenlace::al_programa &&
      desenlace != kit::canal::Desenlace::diferida) {
    fallo(m, "the channel did not hand the call to the program");
    return false;
  }
  return comprobar_guardado(casa, llamada.esperar(std::chrono::minutes(2)), m);
}

#if defined(QUILLORA_CON_NLOHMANN)
bool arbol_de_nlohmann(std::string&& t, Medida& m) {
  auto j = nlohmann::json::parse(t);
  size_t n = j["contenido"].size();
  benchmark::DoNotOptimize(n);
  if (n != BYTES) fallo(m, "wrong element count");
  return n == BYTES;
}
#endif

#if defined(QUILLORA_CON_SIMDJSON)
bool dom_de_simdjson(std::string&& t, Medida& m) {
  // The text's reservation leaves more than the padding simdjson needs, so
  // it reads the text where it is.
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  if (auto e = p.parse(t).get(doc); e) {
    fallo(m, simdjson::error_message(e));
    return false;
  }
  simdjson::dom::array a;
  if (doc["contenido"].get_array().get(a)) return false;
  size_t n = 0;  // size() saturates at 2^24 - 1
  for (auto e : a) n += e.is_uint64();
  benchmark::DoNotOptimize(n);
  if (n != BYTES) fallo(m, "wrong element count");
  return n == BYTES;
}
#endif

// ------------------------------------------------------------- reporting

std::map<std::string, std::vector<Medida>>& medidas() {
  static std::map<std::string, std::vector<Medida>> m;
  return m;
}

void correr(benchmark::State& estado, const std::string& nombre, Medicion medir) {
  for (auto _ : estado) {
    Medida m = en_un_hijo(medir);
    if (!m.bien) {
      estado.SkipWithError(m.error[0] ? m.error : "failed");
      break;
    }
    estado.SetIterationTime(m.segundos);
    estado.counters["pico_MB"] = static_cast<double>(m.pico_kib) * 1024 / 1e6;
    estado.counters["texto_MB"] = static_cast<double>(m.texto) / 1e6;
    medidas()[nombre].push_back(m);
  }
}

Medida mediana(std::vector<Medida> v) {
  std::sort(v.begin(), v.end(),
            [](const Medida& a, const Medida& b) { return a.segundos < b.segundos; });
  Medida r = v[v.size() / 2];
  std::vector<long> picos;
  for (auto& m : v) picos.push_back(m.pico_kib);
  std::sort(picos.begin(), picos.end());
  r.pico_kib = picos[picos.size() / 2];
  return r;
}

// The figures side by side, with the ratios to the plain loop and the targets.
int resumen() {
  auto& todas = medidas();
  if (!todas.count("bucle_de_digitos")) return 0;
  Medida ref = mediana(todas["bucle_de_digitos"]);
  double tope_mb = static_cast<double>(ref.texto + BYTES + HOLGURA) / 1e6;
  std::printf(
      "\nguardar_en_descargas, %zu bytes from %.1f MB of JSON text (medians; peak = memory the run "
      "added, text included)\n",
      BYTES, static_cast<double>(ref.texto) / 1e6);
  std::printf("  %-22s %10s %9s %10s %9s\n", "", "time", "x loop", "peak", "x loop");
  int fallos = 0;
  for (const char* nombre :
       {"bucle_de_digitos", "despachador", "canal", "nlohmann", "simdjson_dom"}) {
    if (!todas.count(nombre)) continue;
    Medida m = mediana(todas[nombre]);
    double mb = static_cast<double>(m.pico_kib) * 1024 / 1e6;
    double ref_mb = static_cast<double>(ref.pico_kib) * 1024 / 1e6;
    std::printf("  %-22s %8.3f s %8.2fx %7.0f MB %8.2fx\n", nombre, m.segundos,
                m.segundos / ref.segundos, mb, mb / ref_mb);
  }
  if (todas.count("despachador")) {
    Medida d = mediana(todas["despachador"]);
    double mb = static_cast<double>(d.pico_kib) * 1024 / 1e6;
    bool tiempo = d.segundos <= 1.5 * ref.segundos;
    bool memoria = mb <= tope_mb;
    std::printf("  target, time: dispatcher within 1.5x the loop: %.2fx — %s\n",
                d.segundos / ref.segundos, tiempo ? "met" : "NOT MET");
    std::printf("  target, peak: text + content + 16 MiB = %.0f MB: %.0f MB — %s\n", tope_mb, mb,
                memoria ? "met" : "NOT MET");
    fallos += !tiempo + !memoria;
  }
  return fallos;
}

#define QUILLORA_MEDIR(nombre, funcion)                                                 \
  benchmark::RegisterBenchmark("guardar_50MiB/" nombre,                                 \
                               [](benchmark::State& s) { correr(s, nombre, funcion); }) \
      ->UseManualTime()                                                                 \
      ->Iterations(1)                                                                   \
      ->Repetitions(repeticiones)                                                       \
      ->Unit(benchmark::kMillisecond)

}  // namespace

int main(int argc, char** argv) {
  int repeticiones = 3;
  if (const char* r = std::getenv("QUILLORA_REPETICIONES"))
    repeticiones = std::max(1, std::atoi(r));
  QUILLORA_MEDIR("bucle_de_digitos", bucle_de_digitos);
  QUILLORA_MEDIR("despachador", por_el_despachador);
  QUILLORA_MEDIR("canal", por_el_canal);
#if defined(QUILLORA_CON_NLOHMANN)
  QUILLORA_MEDIR("nlohmann", arbol_de_nlohmann);
#endif
#if defined(QUILLORA_CON_SIMDJSON)
  QUILLORA_MEDIR("simdjson_dom", dom_de_simdjson);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  resumen();
  return 0;
}

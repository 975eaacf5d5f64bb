// Nothing waits behind calls in flight: with a hundred effects calls hanging
// on a server that never answers (each lives its full 5 s), the time from a
// press to its request at a local HTTPS server, and the time an asynchronous
// command takes to answer (abrir_salida, datos_de_la_maquina), through the
// channel and the dispatcher on the in-memory toolkit. scripts/medir runs it a second time
// on two cores (taskset -c 0,1).
// Targets: press to request, median and 99th percentile under 5 ms;
// abrir_salida answers under 50 ms (median and 99th percentile).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ayuda/entorno_de_atajos.hpp"
#include "ayuda/servidor_https.hpp"
#include "bench/comun.hpp"
#include "kit/nucleo/combinacion.hpp"
#include "src/atajos/atajos.hpp"

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

namespace {

constexpr size_t COLGADAS = 100;
// Fresh hanging calls are made before the oldest could end (5 s).
constexpr auto VENTANA = 3500ms;

std::vector<double> llegada_ms;
std::map<std::string, std::vector<double>> respuesta_ms;

double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A server where "stop all" hangs and an effect answers at once, and an
// application with both shortcuts; keeps kColgadas calls hanging.
struct ConColgadas {
  ayuda::EntornoDeAtajos e;
  ayuda::ServidorHttps s;
  ayuda::SalidaCapturada eco;  // the log's echo stays out of the report
  kit::Combinacion colgar = *kit::analizar_combinacion("control+KeyD");
  kit::Combinacion efecto = *kit::analizar_combinacion("control+KeyK");
  size_t peticiones = 0;
  size_t pulsadas = 0;  // every press ends in one event
  Reloj::time_point colgadas_desde{};

  ConColgadas() {
    s.ruta("/api/efectos/detener", ayuda::Ruta{.sin_respuesta = true});
    s.ruta("/api/efectos/disparar", ayuda::Ruta{.cuerpo = "{}"});
    e.aplicar(quillora::Configuracion{
        {{"Ctrl+D", "__detener_todo__", "Colgar"}, {"Ctrl+K", "efecto-1", "Confeti"}},
        "token-de-medida",
        s.base()});
  }

  // Makes sure kColgadas calls hang, young enough to last the next window.
  bool mantener() {
    if (pulsadas > 0 && Reloj::now() - colgadas_desde < VENTANA) return true;
    // The earlier hanging calls end first (their 5 s run out).
    if (!e.esperar_eventos(pulsadas, 30s)) return false;
    e.app->bombear();
    for (size_t i = 0; i < COLGADAS; ++i)
      if (!e.app->atajos_simulados().pulsar(colgar)) return false;
    pulsadas += COLGADAS;
    peticiones += COLGADAS;
    if (!s.esperar_peticiones(peticiones, 30s)) return false;
    colgadas_desde = Reloj::now();
    return true;
  }
};

void PulsarConCienColgadas(benchmark::State& estado) {
  ConColgadas c;
  for (auto _ : estado) {
    estado.PauseTiming();
    if (!c.mantener()) {
      estado.SkipWithError("the hanging calls could not be made");
      break;
    }
    estado.ResumeTiming();
    auto t0 = Reloj::now();
    bool pulsada = c.e.app->atajos_simulados().pulsar(c.efecto);
    bool llego = pulsada && c.s.esperar_peticiones(++c.peticiones, 10s);
    auto t1 = Reloj::now();
    if (!llego) {
      estado.SkipWithError("the press did not reach the server");
      break;
    }
    ++c.pulsadas;
    llegada_ms.push_back(ms(t1 - t0));
    estado.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    estado.PauseTiming();
    // This press's call ends (answer, log, event) before the next one.
    c.e.esperar_eventos(c.pulsadas - COLGADAS, 10s);
    estado.ResumeTiming();
  }
}

void ComandoConCienColgadas(benchmark::State& estado, const char* comando, const char* carga) {
  ConColgadas c;
  auto& tiempos = respuesta_ms[comando];
  for (auto _ : estado) {
    estado.PauseTiming();
    if (!c.mantener()) {
      estado.SkipWithError("the hanging calls could not be made");
      break;
    }
    estado.ResumeTiming();
    auto t0 = Reloj::now();
    // From a page of the panel in window "main", through the channel.
    auto l = c.e.app->llamar({"https://panel.brenwick.com", "main", "main"}, comando, carga);
    auto r = l.esperar(10s);
    auto t1 = Reloj::now();
    if (!r || l.desenlace() != kit::canal::Desenlace::al_programa) {
      estado.SkipWithError("the command did not answer");
      break;
    }
    tiempos.push_back(ms(t1 - t0));
    estado.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void resumen(const char* que, std::vector<double> v, double tope) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double mediana = v[v.size() / 2], p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  std::printf("  %s: median %.2f ms, 99th percentile %.2f ms, slowest %.2f ms over %zu\n", que,
              mediana, p99, v.back(), v.size());
  std::string a = std::string(que) + ", median", b = std::string(que) + ", 99th percentile";
  medir::objetivo(a.c_str(), mediana, tope, "ms");
  medir::objetivo(b.c_str(), p99, tope, "ms");
}

}  // namespace

BENCHMARK(PulsarConCienColgadas)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ComandoConCienColgadas, abrir_salida, "abrir_salida",
                  R"({"url":"https://panel.brenwick.com/salida","siempreEncima":true})")
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ComandoConCienColgadas, datos_de_la_maquina, "datos_de_la_maquina", "{}")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  cpu_set_t nucleos;
  CPU_ZERO(&nucleos);
  sched_getaffinity(0, sizeof nucleos, &nucleos);
  std::printf("with %zu calls hanging, on %d cores\n", COLGADAS, CPU_COUNT(&nucleos));
  medir::Informe informe;
  benchmark::RunSpecifiedBenchmarks(&informe);
  benchmark::Shutdown();
  std::printf("\n");
  resumen("press to request", llegada_ms, 5);
  resumen("abrir_salida answered", respuesta_ms["abrir_salida"], 50);
  // The display report takes its own time; this shows it is not held up.
  auto& d = respuesta_ms["datos_de_la_maquina"];
  if (!d.empty()) {
    std::sort(d.begin(), d.end());
    std::printf("  datos_de_la_maquina answered: median %.1f ms, slowest %.1f ms over %zu\n",
                d[d.size() / 2], d.back(), d.size());
  }
  return 0;
}

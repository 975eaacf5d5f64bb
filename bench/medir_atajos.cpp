// A press of a registered combination to the effects request arriving at a
// local HTTPS server (a fresh TLS connection each time, as the program makes
// one per press), and the handler's own time on the event loop, which must
// stay short whatever the network does: the call runs in a task.
// Targets: the request arrives under 5 ms (median), and the handler gives
// the loop back at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ayuda/entorno_de_atajos.hpp"
#include "ayuda/servidor_https.hpp"
#include "bench/comun.hpp"
#include "kit/nucleo/combinacion.hpp"
#include "src/atajos/atajos.hpp"

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

namespace {

std::vector<double> manejador_us;        // every press's time on the loop
std::vector<double> manejador_lento_us;  // the same, with a server that takes 200 ms
std::vector<double> llegada_ms;          // every press's time to the request at the server

void PulsarHastaElServidor(benchmark::State& estado, bool servidor_lento) {
  ayuda::EntornoDeAtajos e;
  ayuda::ServidorHttps s;
  ayuda::SalidaCapturada eco;  // the log's echo stays out of the report
  if (servidor_lento)
    s.ruta("/api/efectos/disparar", ayuda::Ruta{.espera = 200ms});
  else
    s.ruta("/api/efectos/disparar", ayuda::Ruta{.cuerpo = "{}"});
  e.aplicar(
      quillora::Configuracion{{{"Ctrl+K", "efecto-1", "Confeti"}}, "token-de-medida", s.base()});
  kit::Combinacion c = *kit::analizar_combinacion("control+KeyK");
  size_t peticiones = 0;
  size_t eventos = 0;
  for (auto _ : estado) {
    auto t0 = Reloj::now();
    bool pulsada = e.app->atajos_simulados().pulsar(c);
    auto t1 = Reloj::now();
    bool llego = s.esperar_peticiones(++peticiones, 10s);
    auto t2 = Reloj::now();
    if (!pulsada || !llego) {
      estado.SkipWithError("the press did not reach the server");
      break;
    }
    (servidor_lento ? manejador_lento_us : manejador_us)
        .push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (!servidor_lento)
      llegada_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    estado.SetIterationTime(
        std::chrono::duration<double>(servidor_lento ? t1 - t0 : t2 - t0).count());
    // Each press ends (answer, log, event) before the next one starts.
    estado.PauseTiming();
    e.esperar_eventos(++eventos, 15s);
    e.app->bombear();
    estado.ResumeTiming();
  }
}

}  // namespace

// Time from the press to the request at the server.
BENCHMARK_CAPTURE(PulsarHastaElServidor, hasta_la_peticion, false)
    ->UseManualTime()
    ->Iterations(200)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
// The handler's time on the loop while the server takes 200 ms to answer.
BENCHMARK_CAPTURE(PulsarHastaElServidor, en_el_bucle_con_servidor_lento, true)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  medir::Informe informe;
  benchmark::RunSpecifiedBenchmarks(&informe);
  benchmark::Shutdown();
  std::printf("\n");
  if (!llegada_ms.empty()) {
    std::vector<double> v = llegada_ms;
    std::sort(v.begin(), v.end());
    std::printf(
        "  press to request: median %.2f ms, 90th percentile %.2f ms, slowest %.2f ms over %zu "
        "presses\n",
        v[v.size() / 2], v[v.size() * 9 / 10], v.back(), v.size());
    medir::objetivo("press to request, median", v[v.size() / 2], 5, "ms");
  }
  for (auto* v : {&manejador_us, &manejador_lento_us}) {
    if (v->empty()) continue;
    std::sort(v->begin(), v->end());
    std::printf(
        "  handler on the loop%s: median %.0f µs, 99th percentile %.0f µs, slowest %.0f µs over "
        "%zu presses\n",
        v == &manejador_us ? "" : " (server taking 200 ms)", (*v)[v->size() / 2],
        (*v)[v->size() * 99 / 100], v->back(), v->size());
  }
  if (!manejador_lento_us.empty())
    medir::objetivo("handler on the loop with a 200 ms server, median",
                    manejador_lento_us[manejador_lento_us.size() / 2], 1000, "µs");
  return 0;
}

// A page's invoke round trip on the real toolkit: a WebKit page of the
// program's own asset scheme in window "main" (under Xvfb, through
// tests/gtk/con-xvfb) calls version_de_la_app through window.quillora in a
// loop, and the page itself times each call, from invoke to the resolved
// promise: page script, the channel's request, the access check, the
// dispatcher, the answer and its way back into the page. WebKit's page clock
// steps by whole milliseconds, so the page times groups of 20 calls made one
// after the other (an error of 0.05 ms at most per call) and the median is
// taken over the groups. Target: under 1 ms median.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ayuda_gtk.hpp"
#include "bench/comun.hpp"
#include "config/configuracion.hpp"
#include "kit/json.hpp"
#include "src/main/arranque.hpp"

namespace {

constexpr const char* pagina_propia = "quillora://localhost/";
constexpr int kGrupos = 10;     // per benchmark iteration
constexpr int kPorGrupo = 20;

std::vector<double> por_llamada_ms;  // each group's time divided by its calls

// The page's loop; gives each group's milliseconds as a JSON array.
std::string tanda(const char* comando, int grupos) {
  return std::string("const t = []; for (let g = 0; g < ") + std::to_string(grupos) +
         "; ++g) { const a = performance.now(); for (let i = 0; i < " + std::to_string(kPorGrupo) +
         "; ++i) await window.quillora.invoke('" + comando + "'); t.push(performance.now() - a); } return t;";
}

std::vector<double> leer_tiempos(const std::string& json) {
  std::vector<double> r;
  auto v = kit::json::analizar(json);
  if (!v) return r;
  if (const auto* a = std::get_if<kit::json::Arreglo>(&v->v))
    for (const auto& e : *a)
      if (const auto* n = std::get_if<kit::json::Numero>(&e.v))
        r.push_back(n->clase == kit::json::Numero::Clase::flotante ? n->flotante
                                                                    : static_cast<double>(n->sin_signo));
  return r;
}

void IdaYVuelta(benchmark::State& estado, kit::Ventana* v) {
  (void)prueba::llamar_js(*v, tanda("version_de_la_app", 3));  // warm-up
  for (auto _ : estado) {
    auto r = prueba::llamar_js(*v, tanda("version_de_la_app", kGrupos));
    auto t = r ? leer_tiempos(*r) : std::vector<double>{};
    if (t.size() != static_cast<size_t>(kGrupos)) {
      estado.SkipWithError(("the page did not answer: " + r.value_or(r.error())).c_str());
      break;
    }
    double suma = 0;
    for (double x : t) {
      suma += x;
      por_llamada_ms.push_back(x / kPorGrupo);
    }
    estado.SetIterationTime(suma / 1e3 / (kGrupos * kPorGrupo));
    if (std::getenv("QUILLORA_VER_GRUPOS")) std::fprintf(stderr, "%s\n", r->c_str());
  }
}

TEST(Medir, IdaYVueltaDeInvoke) {
  auto v = prueba::app()->ventana("main");
  ASSERT_TRUE(v);
  ASSERT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  ASSERT_TRUE(prueba::esperar_carga(*v));
  ASSERT_EQ(prueba::llamar_js(*v, "return await window.quillora.invoke('version_de_la_app');").value_or(""),
            "\"0.6.2\"");

  benchmark::RegisterBenchmark("invoke/version_de_la_app", IdaYVuelta, v.get())
      ->UseManualTime()
      ->Iterations(5)
      ->Repetitions(3)
      ->Unit(benchmark::kMicrosecond);
  medir::Informe informe;
  benchmark::RunSpecifiedBenchmarks(&informe);
  ASSERT_FALSE(por_llamada_ms.empty());

  std::vector<double> t = por_llamada_ms;
  std::sort(t.begin(), t.end());
  std::printf("\n  invoke round trip: median %.3f ms, 90th percentile %.3f ms, slowest group %.3f ms per call, "
              "over %zu groups of %d calls\n",
              t[t.size() / 2], t[t.size() * 9 / 10], t.back(), t.size(), kPorGrupo);
  medir::objetivo("invoke round trip, median", t[t.size() / 2], 1, "ms");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto contexto = quillora::generar_contexto(quillora::recursos_incrustados());
  if (!contexto) return 2;
  // The panel is not reachable here; window "main" shows the program's own page.
  contexto->ventanas.at(0).url = pagina_propia;
  return prueba::correr_en_aplicacion(argc, argv, std::move(*contexto), quillora::montar_constructor());
}

// A 50 MiB save from a real page: a WebKit page of the program's own scheme
// in window "main" (under Xvfb, through tests/gtk/con-xvfb) calls
// guardar_en_descargas with 52,428,800 bytes (a JSON body of about 187 MB)
// into a temporary Downloads folder. Meanwhile a 1 ms GLib timer on the loop
// records its largest gap between two ticks: how long the loop stalled while
// the body arrived, was read and the file written. The UI process's peak
// resident size is measured from just before the call (the peak is reset
// through /proc/self/clear_refs) and set against the body and the content.
// Targets: the loop never stalls more than 16 ms; the peak rise stays under
// body + content + 16 MiB.
//
// A stall counts from the call's start to its answer handed to WebKit (the
// last request's, on the loop): what comes after is this harness's own
// return of the script's value (WebKit makes a JavaScript context in this
// process for it). Beside each stall, the part of it the loop's thread spent
// ready to run but waiting for a core (the kernel's scheduler statistics),
// and the idle loop's largest gap over 4 s before each save, on the same
// machine at the same time: what the machine alone does to a 1 ms timer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ayuda_gtk.hpp"
#include "bench/comun.hpp"
#include "con_el_programa.hpp"
#include "config/configuracion.hpp"
#include "config/seguridad.hpp"
#include "src/main/arranque.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* pagina_propia = "quillora://localhost/";
constexpr size_t BYTES = 52'428'800;

// This thread's time ready to run but waiting for a core, in µs (the
// second field of /proc/thread-self/schedstat, in ns); 0 where the kernel
// does not say.
int64_t espera_en_cola_us() {
  static int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  char b[128];
  ssize_t n = fd < 0 ? -1 : ::pread(fd, b, sizeof b - 1, 0);
  if (n <= 0) return 0;
  b[n] = 0;
  unsigned long long corrido = 0, espera = 0;
  if (std::sscanf(b, "%llu %llu", &corrido, &espera) != 2) return 0;
  return static_cast<int64_t>(espera / 1000);
}

struct Hueco {
  int64_t fin = 0, largo = 0, en_cola = 0;  // µs
};
std::mutex m;
std::vector<Hueco> huecos;  // the loop's gaps over 2 ms since the last reset
int64_t ultimo_tic = 0, ultima_espera = 0;
int64_t respondida = 0;  // when the loop last handed an answer to WebKit

gboolean al_tic(gpointer) {
  int64_t t = g_get_monotonic_time(), espera = espera_en_cola_us();
  std::lock_guard l(m);
  if (ultimo_tic && t - ultimo_tic > 2000)
    huecos.push_back({t, t - ultimo_tic, espera - ultima_espera});
  ultimo_tic = t;
  ultima_espera = espera;
  return G_SOURCE_CONTINUE;
}

void reiniciar_huecos() {
  std::lock_guard l(m);
  huecos.clear();
  ultimo_tic = 0;
  respondida = 0;
}

// The largest gap that began before `hasta` (all of them with 0), and the
// largest of those less its wait for a core.
Hueco peor_hasta(int64_t hasta, int64_t* sin_cola = nullptr) {
  std::lock_guard l(m);
  Hueco p;
  if (sin_cola) *sin_cola = 0;
  for (const Hueco& h : huecos) {
    if (hasta && h.fin - h.largo >= hasta) continue;
    if (h.largo > p.largo) p = h;
    if (sin_cola) *sin_cola = std::max(*sin_cola, h.largo - h.en_cola);
  }
  return p;
}

// Resident sizes of this process, in bytes, from /proc/self/status.
size_t linea_de_estado(const char* clave) {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind(clave, 0) == 0) return std::stoull(l.substr(std::strlen(clave))) * 1024;
  return 0;
}
void reiniciar_pico() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<double> huecos_ms, en_cola_ms, sin_cola_ms, inactivo_ms, con_el_regreso_ms, picos_mb,
    tiempos_s;
double cuerpo_mb = 0;

void Guardar(benchmark::State& estado, kit::Ventana* v, fs::path descargas) {
  for (auto _ : estado) {
    estado.PauseTiming();
    for (const auto& e : fs::directory_iterator(descargas)) fs::remove(e.path());
    reiniciar_huecos();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    inactivo_ms.push_back(static_cast<double>(peor_hasta(0).largo) / 1e3);
    size_t antes = linea_de_estado("VmRSS:");
    reiniciar_pico();
    reiniciar_huecos();
    estado.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto r = prueba::llamar_js(*v,
                               "return await window.quillora.invoke('guardar_en_descargas', "
                               "{nombre: 'informe.csv', contenido: window.contenido});");
    auto t1 = std::chrono::steady_clock::now();
    estado.PauseTiming();
    if (!r || *r != "\"informe.csv\"" || fs::file_size(descargas / "informe.csv") != BYTES) {
      estado.SkipWithError(("the save did not succeed: " + r.value_or(r.error())).c_str());
      break;
    }
    int64_t fin;
    {
      std::lock_guard l(m);
      fin = respondida;
    }
    int64_t sin_cola = 0;
    Hueco peor = peor_hasta(fin ? fin : g_get_monotonic_time(), &sin_cola);
    sin_cola_ms.push_back(static_cast<double>(sin_cola) / 1e3);
    huecos_ms.push_back(static_cast<double>(peor.largo) / 1e3);
    en_cola_ms.push_back(static_cast<double>(peor.en_cola) / 1e3);
    con_el_regreso_ms.push_back(static_cast<double>(peor_hasta(0).largo) / 1e3);
    picos_mb.push_back(static_cast<double>(linea_de_estado("VmHWM:") - antes) / 1e6);
    tiempos_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    estado.SetIterationTime(tiempos_s.back());
    estado.ResumeTiming();
  }
}

TEST(Medir, GuardarCincuentaMebibytes) {
  auto app = prueba::app();
  auto v = app->ventana("main");
  ASSERT_TRUE(v);
  ASSERT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  ASSERT_TRUE(prueba::esperar_carga(*v));
  auto descargas = app->carpeta_de_descargas();
  ASSERT_TRUE(descargas);
  fs::create_directories(*descargas);
  // The content, made once in the page: every byte value, spread.
  auto largo = prueba::llamar_js(
      *v, "const n = " + std::to_string(BYTES) +
              "; const c = new Array(n); for (let i = 0; i < n; ++i) c[i] = (i * 7919) & 255;"
              " window.contenido = c;"
              " return JSON.stringify({nombre: 'informe.csv', contenido: c}).length;");
  ASSERT_TRUE(largo) << largo.error();
  cuerpo_mb = std::stod(*largo) / 1e6;
  app->en_el_bucle([] { g_timeout_add(1, al_tic, nullptr); });
  // Called on the loop once an answer is handed to WebKit.
  app->al_medir_llamadas([](std::chrono::steady_clock::duration) {
    std::lock_guard l(m);
    respondida = g_get_monotonic_time();
  });

  benchmark::RegisterBenchmark("guardar_en_descargas/50MiB_desde_la_pagina", Guardar, v.get(),
                               *descargas)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->Unit(benchmark::kMillisecond);
  medir::Informe informe;
  benchmark::RunSpecifiedBenchmarks(&informe);
  ASSERT_FALSE(huecos_ms.empty());

  auto mediana = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  double peor = *std::max_element(huecos_ms.begin(), huecos_ms.end());
  double pico = *std::max_element(picos_mb.begin(), picos_mb.end());
  double contenido_mb = static_cast<double>(BYTES) / 1e6;
  std::printf(
      "\n  50 MiB save from the page (body %.1f MB): median %.3f s; the loop's largest stall "
      "%.1f ms (worst of %zu); the UI process's peak rise %.0f MB (worst), %.2f × body + content\n",
      cuerpo_mb, mediana(tiempos_s), peor, huecos_ms.size(), pico,
      pico / (cuerpo_mb + contenido_mb));
  size_t i = std::max_element(huecos_ms.begin(), huecos_ms.end()) - huecos_ms.begin();
  std::printf(
      "  of that stall, %.1f ms ready to run and waiting for a core; the largest stall less its "
      "wait for a core %.1f ms; with the harness's return of the script's value after the "
      "answer, %.1f ms; the idle loop's largest gap (4 s before each save) %.1f ms\n",
      en_cola_ms[i], *std::max_element(sin_cola_ms.begin(), sin_cola_ms.end()),
      *std::max_element(con_el_regreso_ms.begin(), con_el_regreso_ms.end()),
      *std::max_element(inactivo_ms.begin(), inactivo_ms.end()));
  medir::objetivo("the loop's largest stall during the save", peor, 16, "ms");
  medir::objetivo("UI process's peak rise, MB", pico, cuerpo_mb + contenido_mb + 16.777216, "MB");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  return prueba::correr_en_la_pagina_propia(argc, argv);
}

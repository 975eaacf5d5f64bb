// The byte-array reader against the simplest loop that could decode the same
// text: a file of 50 MiB arrives as a JSON array of about 187 MB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kit/base/json.hpp"
#include "kit/canal/argumentos.hpp"

namespace {

constexpr size_t BYTES = 50u << 20;

const std::string& carga() {
  static const std::string texto = [] {
    std::mt19937 azar(7);
    std::string t;
    t.reserve(BYTES * 4);
    t += '[';
    for (size_t i = 0; i < BYTES; ++i) {
      if (i) t += ',';
      t += std::to_string(azar() & 0xFF);
    }
    t += ']';
    return t;
  }();
  return texto;
}

// Only digits and separators, no checks at all.
void BucleDeDigitos(benchmark::State& estado) {
  const std::string& t = carga();
  for (auto _ : estado) {
    std::vector<uint8_t> v;
    v.reserve(t.size() / 3);
    unsigned valor = 0;
    bool dentro = false;
    for (char c : t) {
      unsigned d = static_cast<unsigned char>(c) - '0';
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
  }
  estado.SetBytesProcessed(static_cast<int64_t>(estado.iterations() * t.size()));
}
BENCHMARK(BucleDeDigitos)->Unit(benchmark::kMillisecond);

void LectorLeerBytes(benchmark::State& estado) {
  const std::string& t = carga();
  for (auto _ : estado) {
    std::vector<uint8_t> v;
    kit::json::Lector l(t);
    auto r = l.leer_bytes(v);
    if (!r || v.size() != BYTES) estado.SkipWithError("lectura fallida");
    benchmark::DoNotOptimize(v.data());
  }
  estado.SetBytesProcessed(static_cast<int64_t>(estado.iterations() * t.size()));
}
BENCHMARK(LectorLeerBytes)->Unit(benchmark::kMillisecond);

// The argument reader: the name comes after the array, so the payload is
// walked once for each key.
void ArgumentosDeDescarga(benchmark::State& estado) {
  kit::Llamada llamada;
  llamada.comando = "guardar_en_descargas";
  llamada.carga = kit::CargaJson{"{\"contenido\":" + carga() + ",\"nombre\":\"a.bin\"}"};
  for (auto _ : estado) {
    auto nombre = kit::leer_texto(llamada, "nombre");
    auto bytes = kit::leer_bytes(llamada, "contenido");
    if (!nombre || !bytes) estado.SkipWithError("lectura fallida");
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(ArgumentosDeDescarga)->Unit(benchmark::kMillisecond);

void Validar(benchmark::State& estado) {
  const std::string& t = carga();
  for (auto _ : estado) benchmark::DoNotOptimize(kit::json::validar(t));
  estado.SetBytesProcessed(static_cast<int64_t>(estado.iterations() * t.size()));
}
BENCHMARK(Validar)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What the benchmark programs share: the console's report, kept so that a
// program can print its targets, met or not, after the table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace medir {

class Informe : public benchmark::ConsoleReporter {
 public:
  Informe()
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OutputOptions(OO_Tabular | OO_Color) : OO_Tabular) {
  }

  // Real time per iteration, in seconds, of each run (repetitions apart,
  // aggregates left out).
  std::map<std::string, std::vector<double>> tiempos;
  std::map<std::string, std::map<std::string, double>> contadores;  // the last run's

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string nombre = r.run_name.str();
      tiempos[nombre].push_back(r.GetAdjustedRealTime() * multiplicador(r.time_unit));
      for (const auto& [k, c] : r.counters) contadores[nombre][k] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  static double multiplicador(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1e-9;
      case benchmark::kMicrosecond: return 1e-6;
      case benchmark::kMillisecond: return 1e-3;
      default: return 1;
    }
  }
};

// Prints one target line; gives whether it was met.
inline bool objetivo(const char* que, double valor, double tope, const char* unidad) {
  bool bien = valor <= tope;
  std::printf("  target: %s under %g %s: %.3g %s — %s\n", que, tope, unidad, valor, unidad,
              bien ? "met" : "NOT MET");
  return bien;
}

}  // namespace medir

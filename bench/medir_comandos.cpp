// A synchronous command from the page's call to its answer, in process: the
// request as a toolkit hands it to the channel (invoke key, access rules,
// the body checked as JSON), the dispatcher, the command body and the
// answer. Target: under 1 µs (median). The dispatcher alone and the access check
// alone run beside it, to show where the time goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/comun.hpp"
#include "config/permisos.hpp"
#include "kit/canal/acceso.hpp"
#include "kit/canal/canal.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/atajos/atajos.hpp"
#include "src/main/despachador.hpp"

namespace {

// An answer channel that only keeps what it was sent, as cheap as one can be.
class RespondedorDeMedida : public kit::Respondedor {
 public:
  bool exito_ = false;
  std::string contenido_;

 protected:
  void enviar(bool exito, std::string contenido) override {
    exito_ = exito;
    contenido_ = std::move(contenido);
  }
};

// The in-memory toolkit with the program's rules and dispatcher: its own
// channel is the one measured.
struct Banco {
  std::shared_ptr<const kit::ReglasDeAcceso> reglas = *quillora::reglas_de_acceso();
  std::shared_ptr<kit::simulado::AplicacionSimulada> app = kit::simulado::AplicacionSimulada::crear(
      std::nullopt, reglas, quillora::manejador_de_comandos);
  const kit::canal::Canal& canal = app->canal();
  Banco() { app->gestionar(std::make_shared<quillora::Atajos>()); }
};

Banco& banco() {
  static Banco b;
  return b;
}

// What a page in window "main" on the service's origin sends.
kit::canal::PeticionDeCanal peticion(const std::string& comando, const std::string& clave) {
  kit::canal::PeticionDeCanal p;
  p.comando = comando;
  p.tipo_de_contenido = "application/json";
  p.cuerpo = "{}";
  p.clave = clave;
  p.origen = "https://panel.brenwick.com";
  p.etiqueta_de_ventana = "main";
  p.etiqueta_de_vista = "main";
  return p;
}

void PorElCanal(benchmark::State& estado, const std::string& comando, const std::string& esperado) {
  Banco& b = banco();
  const std::string clave = b.canal.clave().texto();
  for (auto _ : estado) {
    auto r = std::make_shared<RespondedorDeMedida>();
    auto d = b.canal.recibir(b.app, peticion(comando, clave), r);
    if (d != kit::canal::Desenlace::al_programa || !r->exito_ || r->contenido_ != esperado) {
      estado.SkipWithError(("unexpected answer: " + r->contenido_).c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void SoloElDespachador(benchmark::State& estado, const std::string& comando,
                       const std::string& esperado) {
  Banco& b = banco();
  for (auto _ : estado) {
    auto r = std::make_shared<RespondedorDeMedida>();
    kit::Llamada l{comando, kit::CargaJson{"{}"}, b.app, "main", "main", r};
    if (!quillora::despachar_comando(std::move(l)) || !r->exito_ || r->contenido_ != esperado) {
      estado.SkipWithError("unexpected answer");
      break;
    }
  }
}

void SoloElAcceso(benchmark::State& estado, const std::string& comando) {
  Banco& b = banco();
  kit::PaginaQueLlama pagina =
      kit::clasificar_pagina("https://panel.brenwick.com", {"quillora", "quillora-ipc"});
  for (auto _ : estado) {
    auto res = kit::resolver_acceso(*b.reglas, comando, pagina, "main", "main");
    if (!res.permitida()) {
      estado.SkipWithError("refused");
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}

// Reading the page's address, which the check does once per call.
void SoloLaDireccion(benchmark::State& estado) {
  const std::string direccion = "https://panel.brenwick.com";
  for (auto _ : estado) {
    auto d = kit::DireccionLeida::leer(direccion);
    if (!d.valida) {
      estado.SkipWithError("unread");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
}

// Comparing the invoke key, in constant time over its 64 characters.
void SoloLaClave(benchmark::State& estado) {
  Banco& b = banco();
  const std::string clave = b.canal.clave().texto();
  for (auto _ : estado) benchmark::DoNotOptimize(b.canal.clave().coincide(clave));
}

// What the toolkit builds for each call before the channel sees it.
void SoloLaPeticion(benchmark::State& estado) {
  Banco& b = banco();
  const std::string clave = b.canal.clave().texto();
  for (auto _ : estado) {
    auto p = peticion("version_de_la_app", clave);
    auto r = std::make_shared<RespondedorDeMedida>();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(SoloLaDireccion)->Repetitions(7);
BENCHMARK(SoloLaClave)->Repetitions(7);
BENCHMARK(SoloLaPeticion)->Repetitions(7);

const std::string kVersion = "\"0.6.2\"";
const std::string kEstado = "{\"puestos\":[],\"fallidos\":[],\"conToken\":false}";

// Seven runs each: the targets take the median run, so one run that another
// process on the machine slowed down does not decide them.
BENCHMARK_CAPTURE(PorElCanal, version_de_la_app, std::string("version_de_la_app"), kVersion)
    ->Repetitions(7);
BENCHMARK_CAPTURE(PorElCanal, estado_de_atajos, std::string("estado_de_atajos"), kEstado)
    ->Repetitions(7);
BENCHMARK_CAPTURE(SoloElDespachador, version_de_la_app, std::string("version_de_la_app"), kVersion)
    ->Repetitions(7);
BENCHMARK_CAPTURE(SoloElDespachador, estado_de_atajos, std::string("estado_de_atajos"), kEstado)
    ->Repetitions(7);
BENCHMARK_CAPTURE(SoloElAcceso, version_de_la_app, std::string("version_de_la_app"))
    ->Repetitions(7);

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  medir::Informe informe;
  benchmark::RunSpecifiedBenchmarks(&informe);
  benchmark::Shutdown();
  auto us = [&](const std::string& n) { return mediana(informe.tiempos[n + "/repeats:7"]) * 1e6; };
  std::printf("\n  medians of 7 runs, µs:\n");
  for (const char* c : {"version_de_la_app", "estado_de_atajos"}) {
    std::string canal = std::string("PorElCanal/") + c;
    std::printf("  %-18s channel → dispatcher → answer %.3f; the dispatcher alone %.3f\n", c,
                us(canal), us(std::string("SoloElDespachador/") + c));
  }
  std::printf(
      "  the access check alone %.3f (reading the address %.3f of it); the invoke key %.3f; "
      "making the request and its answer channel %.3f\n",
      us("SoloElAcceso/version_de_la_app"), us("SoloLaDireccion"), us("SoloLaClave"),
      us("SoloLaPeticion"));
  for (const char* c : {"version_de_la_app", "estado_de_atajos"}) {
    std::string canal = std::string("PorElCanal/") + c;
    if (!informe.tiempos[canal + "/repeats:7"].empty())
      medir::objetivo(canal.c_str(), us(canal), 1.0, "µs");
  }
  return 0;
}

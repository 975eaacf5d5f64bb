// A synchronous command from the page's call to its answer, in process: the
// request as a toolkit hands it to the channel (invoke key, access rules,
// the body checked as JSON), the dispatcher, the command body and the
// answer. Target: under 2 µs. The dispatcher alone and the access check
// alone run beside it, to show where the time goes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/comun.hpp"
#include "config/permisos.hpp"
#include "kit/acceso.hpp"
#include "kit/canal.hpp"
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

struct Banco {
  std::shared_ptr<kit::simulado::AplicacionSimulada> app = kit::simulado::AplicacionSimulada::crear(std::nullopt);
  std::shared_ptr<const kit::ReglasDeAcceso> reglas = *quillora::reglas_de_acceso();
  kit::canal::Canal canal = *kit::canal::crear_canal(reglas, quillora::despachar_comando);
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

void SoloElDespachador(benchmark::State& estado, const std::string& comando, const std::string& esperado) {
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
  kit::PaginaQueLlama pagina = kit::clasificar_pagina("https://panel.brenwick.com", {"quillora", "quillora-ipc"});
  for (auto _ : estado) {
    auto res = kit::resolver_acceso(*b.reglas, comando, pagina, "main", "main");
    if (!res.permitida()) {
      estado.SkipWithError("refused");
      break;
    }
    benchmark::DoNotOptimize(res);
  }
}

const std::string kVersion = "\"0.6.2\"";
const std::string kEstado = "{\"puestos\":[],\"fallidos\":[],\"conToken\":false}";

BENCHMARK_CAPTURE(PorElCanal, version_de_la_app, std::string("version_de_la_app"), kVersion);
BENCHMARK_CAPTURE(PorElCanal, estado_de_atajos, std::string("estado_de_atajos"), kEstado);
BENCHMARK_CAPTURE(SoloElDespachador, version_de_la_app, std::string("version_de_la_app"), kVersion);
BENCHMARK_CAPTURE(SoloElDespachador, estado_de_atajos, std::string("estado_de_atajos"), kEstado);
BENCHMARK_CAPTURE(SoloElAcceso, version_de_la_app, std::string("version_de_la_app"));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  medir::Informe informe;
  benchmark::RunSpecifiedBenchmarks(&informe);
  benchmark::Shutdown();
  std::printf("\n");
  for (const char* n : {"PorElCanal/version_de_la_app", "PorElCanal/estado_de_atajos"}) {
    auto it = informe.tiempos.find(n);
    if (it != informe.tiempos.end() && !it->second.empty())
      medir::objetivo(n, it->second.front() * 1e6, 2.0, "µs");
  }
  return 0;
}

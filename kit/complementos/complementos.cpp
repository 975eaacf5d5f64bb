// The process-control and global-shortcut plug-ins.
#include "kit/contexto.hpp"

namespace kit {

namespace {

// Its restart and exit are the application's own (Aplicacion::reiniciar,
// salir); nothing to set up.
class ComplementoDeProceso : public Complemento {
 public:
  std::string nombre() const override { return "process"; }
  Resultado<void> preparar(Aplicacion&, const Contexto&) override { return {}; }
};

// Starts with no shortcuts; gives the service its one handler.
class ComplementoDeAtajosGlobales : public Complemento {
 public:
  explicit ComplementoDeAtajosGlobales(ManejadorDePulsaciones m) : manejador_(std::move(m)) {}
  std::string nombre() const override { return "global-shortcut"; }
  Resultado<void> preparar(Aplicacion& app, const Contexto&) override {
    if (manejador_) app.atajos_globales().fijar_manejador(manejador_);
    return {};
  }

 private:
  ManejadorDePulsaciones manejador_;
};

}  // namespace

std::unique_ptr<Complemento> complemento_de_proceso() {
  return std::make_unique<ComplementoDeProceso>();
}

std::unique_ptr<Complemento> complemento_de_atajos_globales(ManejadorDePulsaciones m) {
  return std::make_unique<ComplementoDeAtajosGlobales>(std::move(m));
}

}  // namespace kit

// The in-memory toolkit's part of the facilities (kit/instalaciones_comunes.hpp):
// window state from the simulated windows, maximize kept per label, a cursor
// a test places, events to one window recorded.
//
// Recorded in the application's record: "main.alternar_maximizado()",
// "main.iniciar_arrastre()", "main.alternar_herramientas()",
// "emitir_a(salida,evento,carga)".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kit/instalaciones/comunes.hpp"

namespace kit::simulado {

class ExtensionSimulada : public ExtensionDelToolkit {
 public:
  Resultado<EstadoDeVentana> estado(Aplicacion& app, Ventana& ventana) override;
  Resultado<void> alternar_maximizado(Aplicacion& app, Ventana& ventana) override;
  Resultado<void> iniciar_arrastre(Aplicacion& app, Ventana& ventana) override;
  Resultado<void> alternar_herramientas(Aplicacion& app, Ventana& ventana) override;
  Resultado<PosicionFisica> posicion_del_cursor(Aplicacion& app) override;
  Resultado<void> emitir_a(Aplicacion& app, const std::string& etiqueta, const std::string& evento,
                           const std::string& carga_json) override;
  std::string version_de_la_plataforma() override;

  // --- for tests
  void fijar_cursor(PosicionFisica p);
  // (window label, event, JSON payload), in order.
  std::vector<std::tuple<std::string, std::string, std::string>> eventos_a() const;
  bool herramientas_abiertas(const std::string& etiqueta) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, bool> maximizadas_;
  std::map<std::string, bool> herramientas_;
  PosicionFisica cursor_;
  std::vector<std::tuple<std::string, std::string, std::string>> eventos_a_;
};

}  // namespace kit::simulado

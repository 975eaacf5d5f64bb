#include "ayuda/red_del_actualizador.hpp"

#include <mutex>

namespace kit::actualizador::pruebas {
// The hook kit/actualizador.cpp looks for (weakly): defined here only.
struct RedDePrueba {
  std::string autoridad_pem;
  std::vector<std::string> resoluciones;
};
RedDePrueba red_de_prueba();
}  // namespace kit::actualizador::pruebas

namespace ayuda {

namespace {
std::mutex m;
kit::actualizador::pruebas::RedDePrueba red;
}  // namespace

void confiar_en_autoridad_del_actualizador(std::string pem) {
  std::lock_guard l(m);
  red.autoridad_pem = std::move(pem);
}

void resolver_para_el_actualizador(std::vector<std::string> resoluciones) {
  std::lock_guard l(m);
  red.resoluciones = std::move(resoluciones);
}

void olvidar_red_del_actualizador() {
  std::lock_guard l(m);
  red = {};
}

}  // namespace ayuda

namespace kit::actualizador::pruebas {
RedDePrueba red_de_prueba() {
  std::lock_guard l(ayuda::m);
  return ayuda::red;
}
}  // namespace kit::actualizador::pruebas

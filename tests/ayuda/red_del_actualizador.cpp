/*
 * Keeps one updater network setting behind a mutex. Each setter changes its own part and passes
 * the whole setting to the updater again, so a later call keeps what an earlier one set.
 */
#include "ayuda/red_del_actualizador.hpp"

#include <mutex>

#include "kit/actualizador/actualizador.hpp"

namespace ayuda {

namespace {
std::mutex m;
kit::actualizador::RedDelActualizador red;
}  // namespace

void confiar_en_autoridad_del_actualizador(std::string pem) {
  std::lock_guard l(m);
  red.autoridad_pem = std::move(pem);
  kit::actualizador::fijar_red_del_actualizador(red);
}

void resolver_para_el_actualizador(std::vector<std::string> resoluciones) {
  std::lock_guard l(m);
  red.resoluciones = std::move(resoluciones);
  kit::actualizador::fijar_red_del_actualizador(red);
}

void olvidar_red_del_actualizador() {
  std::lock_guard l(m);
  // Both the authority and the resolve list return to their empty defaults.
  red = {};
  kit::actualizador::fijar_red_del_actualizador(red);
}

}  // namespace ayuda

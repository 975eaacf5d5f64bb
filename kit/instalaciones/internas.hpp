// Shared pieces of the facility handlers (kit/instalaciones_*.cpp).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/instalaciones/comunes.hpp"

namespace kit::internas {

// The raw value of an optional argument; nullopt when absent or null (or the
// payload is raw bytes).
std::optional<std::string_view> opcional(const Llamada& llamada, std::string_view clave);

Resultado<uint64_t> leer_natural(const Llamada& llamada, std::string_view clave);
Resultado<int64_t> leer_entero(const Llamada& llamada, std::string_view clave);
Resultado<double> leer_real(const Llamada& llamada, std::string_view clave);
Resultado<std::vector<std::string>> leer_textos(const Llamada& llamada, std::string_view clave);

Resultado<std::string> leer_evento(const Llamada& llamada, std::string_view clave);

std::string json_posicion(PosicionFisica p);
std::string json_tamano(TamanoFisico t);
std::string json_monitor(const std::optional<Monitor>& m);

// Answers the result: the JSON from `a_json` on success, the error text else.
template <class T, class F>
void responder(Llamada& llamada, const Resultado<T>& r, F&& a_json) {
  if (r)
    llamada.respuesta->exito(a_json(*r));
  else
    llamada.respuesta->error(r.error());
}
inline void responder_nulo(Llamada& llamada, const Resultado<void>& r) {
  if (r)
    llamada.respuesta->exito("null");
  else
    llamada.respuesta->error(r.error());
}

void instalar_aplicacion(Instalaciones& i, std::shared_ptr<ExtensionDelToolkit> ext);
void instalar_eventos_a(Instalaciones& i, std::shared_ptr<ExtensionDelToolkit> ext);
void instalar_rutas(Instalaciones& i);
void instalar_recursos(Instalaciones& i, std::shared_ptr<Retenidos> retenidos);
void instalar_vistas(Instalaciones& i, std::shared_ptr<ExtensionDelToolkit> ext);
void instalar_ventanas(Instalaciones& i, std::shared_ptr<ExtensionDelToolkit> ext);
void instalar_actualizador(Instalaciones& i, std::shared_ptr<Retenidos> retenidos);
void instalar_proceso(Instalaciones& i);
void instalar_no_admitidas(Instalaciones& i);

}  // namespace kit::internas

#include "kit/canal/argumentos.hpp"

#include <optional>
#include <utility>

#include "kit/base/formato.hpp"

namespace kit {

std::string envolver_error_de_argumento(std::string_view clave, std::string_view comando,
                                        std::string_view motivo) {
  return formatear("invalid args `{}` for command `{}`: {}", clave, comando, motivo);
}

namespace {

using Fallo = std::unexpected<std::string>;

// The payload was checked to be valid JSON before it reached us, so members
// of other keys are skipped with no nesting limit (the skip is iterative).
constexpr size_t SIN_LIMITE = SIZE_MAX;

Fallo fallo(std::string_view clave, std::string_view comando, std::string_view motivo) {
  return Fallo(envolver_error_de_argumento(clave, comando, motivo));
}

Fallo falta(std::string_view clave, std::string_view comando) {
  return fallo(clave, comando, formatear("command {} missing required key {}", comando, clave));
}

// The payload's JSON text, or the bytes-payload failure.
Resultado<std::string_view> texto_json(const Llamada& llamada, std::string_view comando,
                                       std::string_view clave) {
  if (const auto* j = std::get_if<CargaJson>(&llamada.carga)) return std::string_view(j->texto);
  return fallo(
      clave, comando,
      formatear("command {} expected a value for key {} but the IPC call used a bytes payload",
                comando, clave));
}

// Walks the members of the payload object. For each member named `clave`,
// `leer` is called with the reader at the value and must consume it; the
// others are skipped unread. Gives whether the key was met; a payload that
// is no object has no keys.
template <class F>
Resultado<bool> recorrer(std::string_view texto, std::string_view comando, std::string_view clave,
                         F&& leer) {
  json::Lector l(texto, SIN_LIMITE);
  if (l.mirar() != json::Tipo::objeto) return false;
  if (auto r = l.abrir_objeto(); !r) return fallo(clave, comando, r.error().texto);
  bool visto = false;
  for (;;) {
    auto k = l.siguiente_clave();
    if (!k) return fallo(clave, comando, k.error().texto);
    if (!*k) return visto;
    if (**k == clave) {
      visto = true;
      if (auto r = leer(l); !r) return Fallo(std::move(r.error()));
    } else if (auto r = l.saltar_valor(); !r) {
      return fallo(clave, comando, r.error().texto);
    }
  }
}

// Reads a scalar argument from the raw text of its value.
template <class T, class F>
Resultado<T> leer_valor(const Llamada& llamada, std::string_view comando, std::string_view clave,
                        F&& convertir) {
  auto crudo = leer_crudo(llamada, clave);
  if (!crudo) return Fallo(std::move(crudo.error()));
  json::Lector l(*crudo, SIN_LIMITE);
  auto v = convertir(l);
  if (!v) return fallo(clave, comando, v.error().texto);
  return std::move(*v);
}

}  // namespace

Resultado<std::string_view> leer_crudo(const Llamada& llamada, std::string_view clave) {
  const std::string_view comando = llamada.comando;
  auto texto = texto_json(llamada, comando, clave);
  if (!texto) return Fallo(std::move(texto.error()));
  std::optional<std::pair<size_t, size_t>> rango;  // the last occurrence wins
  auto visto = recorrer(*texto, comando, clave, [&](json::Lector& l) -> Resultado<void> {
    size_t inicio = l.posicion();
    if (auto r = l.saltar_valor(); !r)
      return Fallo(envolver_error_de_argumento(clave, comando, r.error().texto));
    rango.emplace(inicio, l.posicion());
    return {};
  });
  if (!visto) return Fallo(std::move(visto.error()));
  if (!*visto) return falta(clave, comando);
  return texto->substr(rango->first, rango->second - rango->first);
}

Resultado<std::string> leer_texto(const Llamada& llamada, std::string_view clave) {
  return leer_valor<std::string>(llamada, llamada.comando, clave,
                                 [](json::Lector& l) { return l.leer_cadena(); });
}

Resultado<bool> leer_booleano(const Llamada& llamada, std::string_view clave) {
  return leer_valor<bool>(llamada, llamada.comando, clave,
                          [](json::Lector& l) { return l.leer_booleano(); });
}

// One pass over the payload: the array is decoded where it stands, so a
// large file's bytes are never scanned twice.
Resultado<std::vector<uint8_t>> leer_bytes(const Llamada& llamada, std::string_view clave,
                                           size_t limite) {
  const std::string_view comando = llamada.comando;
  auto texto = texto_json(llamada, comando, clave);
  if (!texto) return Fallo(std::move(texto.error()));
  std::vector<uint8_t> bytes;
  std::optional<std::string> error;  // of the last occurrence
  auto visto = recorrer(*texto, comando, clave, [&](json::Lector& l) -> Resultado<void> {
    std::vector<uint8_t> estos;
    json::Lector prueba = l;
    if (auto r = prueba.leer_bytes(estos, limite); r) {
      l = std::move(prueba);
      bytes = std::move(estos);
      error.reset();
      return {};
    } else {
      error = envolver_error_de_argumento(clave, comando, r.error().texto);
    }
    // A later member of the same key may still replace this one.
    if (auto r = l.saltar_valor(); !r)
      return Fallo(envolver_error_de_argumento(clave, comando, r.error().texto));
    return {};
  });
  if (!visto) return Fallo(std::move(visto.error()));
  if (!*visto) return falta(clave, comando);
  if (error) return Fallo(std::move(*error));
  return bytes;
}

}  // namespace kit

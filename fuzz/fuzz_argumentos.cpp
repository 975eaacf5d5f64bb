// The argument readers over any payload: the first line is the key, the rest
// the payload (JSON text when it is valid, else a raw-bytes payload, as the
// toolkit would pass it). Every failure comes wrapped for that key and
// command, and every success is what the tree reads at that key.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/comun.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/argumentos.hpp"

namespace json = kit::json;

namespace {

constexpr std::string_view kComando = "guardar_en_descargas";

template <class T>
void comprobar_envuelto(const std::expected<T, std::string>& r, std::string_view clave) {
  if (r) return;
  std::string prefijo = kit::envolver_error_de_argumento(clave, kComando, "");
  FUZZ_EXIGIR(r.error().starts_with(prefijo));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  auto partes = fuzz::trozos(fuzz::como_texto(datos, largo), '\n', 2);
  std::string clave(partes[0]);
  std::string_view carga = partes[1];

  kit::Llamada llamada;
  llamada.comando = std::string(kComando);
  auto arbol = json::analizar(carga);
  if (arbol)
    llamada.carga = kit::CargaJson{std::string(carga)};
  else
    llamada.carga = kit::CargaBytes{std::vector<uint8_t>(carga.begin(), carga.end())};

  auto crudo = kit::leer_crudo(llamada, clave);
  auto texto = kit::leer_texto(llamada, clave);
  auto booleano = kit::leer_booleano(llamada, clave);
  auto bytes = kit::leer_bytes(llamada, clave);
  comprobar_envuelto(crudo, clave);
  comprobar_envuelto(texto, clave);
  comprobar_envuelto(booleano, clave);
  comprobar_envuelto(bytes, clave);

  // What the tree holds at the key: the last member of that name.
  const json::Valor* valor = arbol ? arbol->buscar(clave) : nullptr;
  if (arbol && !std::holds_alternative<json::Objeto>(arbol->v)) valor = nullptr;
  FUZZ_EXIGIR(crudo.has_value() == (valor != nullptr));
  if (!valor) return 0;
  auto releido = json::analizar(*crudo);
  FUZZ_EXIGIR(releido && json::escribir(*releido) == json::escribir(*valor));

  const auto* cadena = std::get_if<std::string>(&valor->v);
  FUZZ_EXIGIR(texto.has_value() == (cadena != nullptr));
  if (cadena) FUZZ_EXIGIR(*texto == *cadena);
  const auto* b = std::get_if<bool>(&valor->v);
  FUZZ_EXIGIR(booleano.has_value() == (b != nullptr));
  if (b) FUZZ_EXIGIR(*booleano == *b);
  if (bytes) {
    const auto* a = std::get_if<json::Arreglo>(&valor->v);
    FUZZ_EXIGIR(a && a->size() == bytes->size());
  }
  return 0;
}

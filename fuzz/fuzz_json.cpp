// The JSON reader over any text: the validator, the tree and the in-place
// byte-array reader must agree, and what the writers write reads back the same.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/comun.hpp"
#include "kit/base/json.hpp"

namespace json = kit::json;

namespace {

// The tree's array when it is one of integers 0..255 only.
std::optional<std::vector<uint8_t>> como_bytes(const json::Valor& v) {
  const auto* a = std::get_if<json::Arreglo>(&v.v);
  if (!a) return std::nullopt;
  std::vector<uint8_t> r;
  for (const auto& e : *a) {
    const auto* n = std::get_if<json::Numero>(&e.v);
    if (!n || n->clase != json::Numero::Clase::sin_signo || n->sin_signo > 255) return std::nullopt;
    r.push_back(static_cast<uint8_t>(n->sin_signo));
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t largo) {
  std::string_view texto = fuzz::como_texto(datos, largo);

  auto valido = json::validar(texto);
  auto arbol = json::analizar(texto);
  // The validator checks the grammar only; the tree also refuses a number
  // no double holds.
  if (arbol) FUZZ_EXIGIR(valido);
  if (valido && !arbol) FUZZ_EXIGIR(arbol.error().texto == "number out of range");

  if (arbol) {
    std::string compacto = json::escribir(*arbol);
    auto otra = json::analizar(compacto);
    FUZZ_EXIGIR(otra && json::escribir(*otra) == compacto);
    std::string bonito = json::embellecer(compacto);
    auto de_bonito = json::analizar(bonito);
    FUZZ_EXIGIR(de_bonito && json::escribir(*de_bonito) == compacto);
  }

  // The fast byte-array path must read exactly what the tree reads.
  std::vector<uint8_t> bytes;
  json::Lector lector(texto);
  bool leidos = lector.leer_bytes(bytes).has_value() && lector.terminar().has_value();
  std::optional<std::vector<uint8_t>> del_arbol = arbol ? como_bytes(*arbol) : std::nullopt;
  FUZZ_EXIGIR(leidos == del_arbol.has_value());
  if (leidos) FUZZ_EXIGIR(bytes == *del_arbol);

  // With a limit it stops, never reading more than the limit.
  std::vector<uint8_t> pocos;
  json::Lector limitado(texto);
  if (limitado.leer_bytes(pocos, 3)) FUZZ_EXIGIR(pocos.size() <= 3);

  json::Lector otro(texto);
  (void)otro.describir_siguiente();
  return 0;
}

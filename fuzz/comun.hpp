// What the fuzz targets share: the input as text, cut into pieces, and a
// check that stops the run with a message (libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view como_texto(const uint8_t* datos, size_t largo) {
  return {reinterpret_cast<const char*>(datos), largo};
}

// The input cut at each `separador`, into at most `maximo` pieces (the last
// one keeps the rest, separators included).
inline std::vector<std::string_view> trozos(std::string_view texto, char separador, size_t maximo) {
  std::vector<std::string_view> r;
  while (r.size() + 1 < maximo) {
    size_t corte = texto.find(separador);
    if (corte == std::string_view::npos) break;
    r.push_back(texto.substr(0, corte));
    texto.remove_prefix(corte + 1);
  }
  r.push_back(texto);
  while (r.size() < maximo) r.emplace_back();
  return r;
}

// A property the code promises that the input broke.
#define FUZZ_EXIGIR(condicion)                                                           \
  do {                                                                                   \
    if (!(condicion)) {                                                                  \
      std::fprintf(stderr, "%s:%d: no se cumple: %s\n", __FILE__, __LINE__, #condicion); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

}  // namespace fuzz

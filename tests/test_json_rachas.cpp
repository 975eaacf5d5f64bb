// The validator's quick pass over runs of integers (a file's bytes, sixteen
// at a time) must accept and refuse exactly as the number-by-number grammar
// does, with the same texts at the same positions, wherever in a block the
// run ends.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kit/base/json.hpp"

namespace {

struct Caso {
  const char* final;                 // what follows k times "7,"
  std::optional<const char*> error;  // none: valid
  size_t desde_el_final = 0;         // where the error is, counted from the final
};

TEST(RachasDeEnteros, CadaFinalEnCadaPosicionDelBloque) {
  const Caso casos[] = {
      {"0]", std::nullopt},
      {"1.5]", std::nullopt},
      {"-1]", std::nullopt},
      {"1 ]", std::nullopt},
      {"255,0,10]", std::nullopt},
      {"123456789012345678901234567890]", std::nullopt},
      {"01]", "invalid number", 1},
      {"00]", "invalid number", 1},
      {"0,01]", "invalid number", 3},
      {",1]", "expected value", 0},
      {"]", "expected value", 0},
      {"1x]", "expected `,` or `]`", 1},
      {"1", "EOF while parsing a list", 1},
      // The same faults with a long run after them.
      {"01,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]", "invalid number", 1},
      {",7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]", "expected value", 0},
      {"0,00,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]", "invalid number", 3},
      {"1x,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]", "expected `,` or `]`", 1},
  };
  for (const Caso& c : casos) {
    for (size_t k = 1; k <= 40; ++k) {
      std::string texto = "[";
      for (size_t j = 0; j < k; ++j) texto += "7,";
      texto += c.final;
      auto r = kit::json::validar(texto);
      SCOPED_TRACE(texto);
      if (!c.error) {
        EXPECT_TRUE(r.has_value()) << r.error().texto;
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().texto, *c.error);
      EXPECT_EQ(r.error().posicion, 1 + 2 * k + c.desde_el_final);
    }
  }
}

TEST(RachasDeEnteros, ElLectorQuedaTrasElArregloSaltado) {
  std::string arreglo = "[";
  for (int i = 0; i < 1000; ++i) arreglo += std::to_string(i % 256) + (i < 999 ? "," : "]");
  std::string texto = "{\"contenido\":" + arreglo + ",\"nombre\":\"a.csv\"}";
  kit::json::Lector l(texto);
  ASSERT_TRUE(l.abrir_objeto());
  auto k = l.siguiente_clave();
  ASSERT_TRUE(k && *k == std::optional<std::string>("contenido"));
  ASSERT_TRUE(l.saltar_valor());
  EXPECT_EQ(l.posicion(), 13 + arreglo.size());
  k = l.siguiente_clave();
  ASSERT_TRUE(k && *k == std::optional<std::string>("nombre"));
  EXPECT_EQ(l.leer_cadena().value_or(""), "a.csv");
}

}  // namespace

/*
 * Checks that fallo_por_codigo sorts a keychain status code, with an optional platform message,
 * into one of three failure kinds and builds the description shown to the user.
 */
#include <gtest/gtest.h>

#include "kit/kit.hpp"

TEST(FallosDeLlavero, SeOrdenanPorCodigo) {
  struct Caso {
    int codigo;
    std::optional<std::string> mensaje;
    kit::TipoDeFalloDeLlavero tipo;
    std::string descripcion;
  };
  // Only -25300 maps to a missing entry, -25295 and -25291 map to access failures, and -25293 and
  // unknown codes fall to otro; a message, when present, takes the place of the "error code N"
  // text.
  const Caso casos[] = {
      {-25300, std::nullopt, kit::TipoDeFalloDeLlavero::sin_entrada,
       "No matching entry found in secure storage"},
      {-25295, "The keychain is invalid.", kit::TipoDeFalloDeLlavero::sin_acceso,
       "Couldn't access platform secure storage: The keychain is invalid."},
      {-25291, std::nullopt, kit::TipoDeFalloDeLlavero::sin_acceso,
       "Couldn't access platform secure storage: error code -25291"},
      {-25293, "Bad password.", kit::TipoDeFalloDeLlavero::otro,
       "Platform secure storage failure: Bad password."},
      {12345, std::nullopt, kit::TipoDeFalloDeLlavero::otro,
       "Platform secure storage failure: error code 12345"},
  };
  for (const auto& c : casos) {
    auto f = kit::fallo_por_codigo(c.codigo, c.mensaje);
    EXPECT_EQ(f.tipo, c.tipo) << c.codigo;
    EXPECT_EQ(f.descripcion, c.descripcion);
  }
}

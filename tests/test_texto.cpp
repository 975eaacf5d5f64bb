/*
 * Checks the text helpers: lossy UTF-8 decoding that turns each maximal ill-formed subsequence
 * into one replacement character, a letter-or-digit test that must hold across many scripts, and
 * trimming and case mapping that reach beyond ASCII whitespace and letters.
 */
#include <gtest/gtest.h>

#include "src/maquina/texto.hpp"

using namespace quillora;

TEST(Utf8ConReemplazo, CadaSecuenciaInvalidaMaximaDaUnReemplazo) {
  struct Caso {
    std::string bytes;
    std::string texto;
  };
  // Holds the encoded bytes of the replacement character, so each expected result can be built by
  // concatenation.
  const std::string r = "\xEF\xBF\xBD";
  // Valid input passes through unchanged. A well-started but truncated sequence yields a single
  // replacement, while bytes that can never extend a valid sequence each yield their own, which is
  // why the last four cases count one replacement per byte.
  const Caso casos[] = {
      {"a\xC3\xB1o", "a\xC3\xB1o"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},  // cut short at the end
      {"\xE2\x82"
       "x",
       r + "x"},  // a truncated three-byte form is one
      {"\xF0\x9F\x98"
       "x",
       r + "x"},
      {"\xC0\xAF", r + r},                  // overlong lead, then a stray continuation
      {"\xED\xA0\x80", r + r + r},          // a surrogate is not a scalar value
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\x80", r + r},
  };
  // Streaming the input bytes into the failure message identifies which case broke.
  for (const auto& c : casos) EXPECT_EQ(texto::utf8_con_reemplazo(c.bytes), c.texto) << c.bytes;
}

TEST(Caracteres, AlfabeticosYNumericosDeTodaLaEscritura) {
  for (char32_t c : {U'a',
                     U'Z',
                     U'0',
                     U'9',
                     U'ñ',
                     U'Ñ',
                     U'é',
                     U'Ü',
                     U'ß',
                     U'中',
                     U'文',
                     U'あ',
                     U'한',
                     U'ж',
                     U'α',
                     U'ع',
                     U'٣' /* Arabic-Indic three */,
                     U'५' /* Devanagari five */,
                     U'½',
                     U'²',
                     U'Ⅻ',
                     U'ª',
                     U'\U00010400'}) {
    // The accepted set includes non-Latin decimal digits, fractions, superscripts, a Roman
    // numeral, an ordinal indicator and a supplementary-plane letter, so the test must follow
    // Unicode properties rather than ASCII ranges.
    EXPECT_TRUE(texto::es_alfabetico_o_numerico(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U' ', U'-',      U'_',      U'.',  U':',      U'/',         U'\\', U'*',
                     U'?', U'"',      U'<',      U'|',  U'\t',     U'\0',        U'€',  U'©',
                     U'😀', U'\u00A0', U'\u3000', U'、', U'\u200B', U'\U0010FFFF'}) {
    // Punctuation, currency and other symbols, emoji, no-break, ideographic and zero-width spaces,
    // NUL and the last code point must all be rejected.
    EXPECT_FALSE(texto::es_alfabetico_o_numerico(c)) << static_cast<uint32_t>(c);
  }
}

TEST(Caracteres, RecorteYMayusculas) {
  // Trimming strips Unicode whitespace from both ends but keeps the inner space.
  EXPECT_EQ(texto::recortar("\t\u3000 a b \r\n\u00A0"), "a b");
  // A line separator also counts as whitespace, so input made only of spaces trims to an empty
  // string.
  EXPECT_EQ(texto::recortar(" \u2028 "), "");
  // Lowercasing reaches accented and Greek letters and leaves hyphens alone.
  EXPECT_EQ(texto::minusculas("ABCDEF-ÑÉ-Ω"), "abcdef-ñé-ω");
  EXPECT_EQ(texto::mayusculas("con-año"), "CON-AÑO");
}

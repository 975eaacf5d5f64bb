/*
 * Decodes UTF-8 into Unicode scalars, turning each malformed sequence into U+FFFD, and encodes
 * scalars back. Every public text operation decodes, works per scalar and re-encodes, so its
 * output is valid UTF-8 whatever the input. Trimming uses Unicode white space; case mapping
 * handles ASCII directly and other scalars through a C.UTF-8 locale created once; classification
 * is a binary search over a range table.
 */
#include "src/maquina/texto.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quillora::texto {

namespace {

struct Rango {
  char32_t desde;
  char32_t hasta;
};

// Must stay sorted by start, without overlaps, for the search in es_alfabetico_o_numerico.
constexpr Rango CONSERVADOS[] = {
#include "src/maquina/tabla_unicode.inc"
};

constexpr char32_t REEMPLAZO = 0xFFFD;

// Case mapping comes from the C library's Unicode locale; without it only
// ASCII is mapped.
locale_t locale_unicode() {
  // Created once, on first use; when the locale cannot be made it is null and non-ASCII scalars
  // keep their case.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

char32_t a_minuscula(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t l = locale_unicode();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

char32_t a_mayuscula(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  locale_t l = locale_unicode();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}

}  // namespace

std::u32string a_escalares(std::string_view s) {
  std::u32string r;
  r.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < n) {
    uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      r.push_back(b0);
      ++i;
      continue;
    }
    size_t faltan;
    char32_t c;
    // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values
    // past U+10FFFF (F4); C0, C1, F5 to FF and stray continuation bytes fall to the last branch.
    uint8_t min2 = 0x80, max2 = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      faltan = 1;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      faltan = 2;
      c = b0 & 0x0F;
      if (b0 == 0xE0) min2 = 0xA0;
      if (b0 == 0xED) max2 = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      faltan = 3;
      c = b0 & 0x07;
      if (b0 == 0xF0) min2 = 0x90;
      if (b0 == 0xF4) max2 = 0x8F;
    } else {
      r.push_back(REEMPLAZO);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= faltan; ++k) {
      if (i + k >= n) break;
      uint8_t b = byte(i + k);
      uint8_t lo = k == 1 ? min2 : 0x80, hi = k == 1 ? max2 : 0xBF;
      if (b < lo || b > hi) break;
      // For E2 82 AC, c starts at 0x2, becomes 0x82, then 0x20AC.
      c = (c << 6) | (b & 0x3F);
    }
    // E2 82 followed by "A" gives one U+FFFD, advances two bytes, and then the "A" is decoded
    // afresh.
    if (k <= faltan) {
      // The lead and the valid continuation bytes seen make one replacement.
      r.push_back(REEMPLAZO);
      i += k;
    } else {
      r.push_back(c);
      i += faltan + 1;
    }
  }
  return r;
}

// Expects a scalar no higher than U+10FFFF, as a_escalares yields; 0xE9 becomes C3 A9.
void anadir_utf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string a_utf8(std::u32string_view escalares) {
  std::string s;
  s.reserve(escalares.size());
  for (char32_t c : escalares) anadir_utf8(s, c);
  return s;
}

std::string utf8_con_reemplazo(std::string_view bytes) { return a_utf8(a_escalares(bytes)); }

bool es_blanco(char32_t c) {
  // The set matches Unicode's White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool es_alfabetico_o_numerico(char32_t c) {
  // upper_bound finds the first range starting after c, so only the one before it can hold c: with
  // ranges [10,20] and [30,40], 25 lands before [30,40] and fails against 20.
  auto it = std::upper_bound(std::begin(CONSERVADOS), std::end(CONSERVADOS), c,
                             [](char32_t v, const Rango& r) { return v < r.desde; });
  if (it == std::begin(CONSERVADOS)) return false;
  return c <= std::prev(it)->hasta;
}

std::string recortar(std::string_view s) {
  // Working on scalars lets U+3000 and other non-ASCII blanks be trimmed; a U+FFFD from bad bytes
  // is not blank and stays.
  std::u32string e = a_escalares(s);
  size_t a = 0, b = e.size();
  while (a < b && es_blanco(e[a])) ++a;
  while (b > a && es_blanco(e[b - 1])) --b;
  return a_utf8(std::u32string_view(e).substr(a, b - a));
}

std::string minusculas(std::string_view s) {
  std::u32string e = a_escalares(s);
  // Each scalar maps to exactly one, so no mapping that would lengthen the text is made.
  for (auto& c : e) c = a_minuscula(c);
  return a_utf8(e);
}

std::string mayusculas(std::string_view s) {
  std::u32string e = a_escalares(s);
  for (auto& c : e) c = a_mayuscula(c);
  return a_utf8(e);
}

}  // namespace quillora::texto

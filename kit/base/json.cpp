/*
 * Parses, checks and writes JSON text. Lector is a pull reader: callers peek with mirar, open
 * objects and arrays, then loop on siguiente_clave or hay_otro_elemento and read exactly one value
 * per key or element. Meanwhile pos_ and the abiertos_ stack hold the position and the open
 * containers with their comma state. saltar_valor checks a whole value without building it, using
 * a local stack and a digit-run shortcut, and leer_bytes reads a byte array through a four-byte
 * fast path. analizar builds a Valor tree through the same reader, escribir serialises it
 * compactly and embellecer re-indents text; every error carries a message and a byte offset.
 */
#include "kit/base/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kit/base/resultado.hpp"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

#include "kit/base/formato.hpp"

namespace kit::json {

namespace {

constexpr std::string_view FIN_DE_VALOR = "EOF while parsing a value";
constexpr std::string_view FIN_DE_CADENA = "EOF while parsing a string";
constexpr std::string_view FIN_DE_LISTA = "EOF while parsing a list";
constexpr std::string_view FIN_DE_OBJETO = "EOF while parsing an object";
constexpr std::string_view SE_ESPERABA_VALOR = "expected value";
constexpr std::string_view NUMERO_INVALIDO = "invalid number";
constexpr std::string_view PROFUNDIDAD = "recursion limit exceeded";

// Only these four count as blanks; a form feed or other control byte outside a string ends up as
// an error.
inline bool es_blanco(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// Unsigned wrap makes every byte outside '0'..'9' give 10 or more, so es_digito needs one
// comparison; '/' gives a huge value and ':' gives 10.
inline unsigned digito(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - static_cast<unsigned>('0');
}
inline bool es_digito(char c) { return digito(c) < 10; }

// The fast path of leer_bytes needs the first text byte in the lowest eight bits of the loaded
// word, whatever the machine's byte order.
inline uint32_t little_endian(uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(w);
  return w;
}

Error fallo(std::string_view texto, size_t posicion) { return Error{std::string(texto), posicion}; }

// One bit per byte of t[p .. p+16): the digits, the commas, the zeros, and
// the digits of t[p+1 .. p+17) (whether each byte is followed by a digit).
struct Mascaras {
  uint32_t digitos, comas, ceros, sigue_digito;
};
// Reads t[p .. p+17), so callers keep at least 17 bytes readable from p. With SSE2, a byte is a
// digit when its unsigned distance from '0' is unchanged by clamping to 9; the fallback computes
// the same bits one byte at a time.
inline Mascaras mascaras_de(const char* p) {
#if defined(__SSE2__)
  auto digitos_de = [](__m128i v) {
    __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
  };
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  return {digitos_de(v),
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')))),
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('0')))),
          digitos_de(v1)};
#else
  Mascaras m{};
  for (unsigned k = 0; k < 16; ++k) {
    m.digitos |= static_cast<uint32_t>(es_digito(p[k])) << k;
    m.comas |= static_cast<uint32_t>(p[k] == ',') << k;
    m.ceros |= static_cast<uint32_t>(p[k] == '0') << k;
    m.sigue_digito |= static_cast<uint32_t>(es_digito(p[k + 1])) << k;
  }
  return m;
#endif
}

// The integer-run skip of saltar_valor, sixteen bytes at a time. `t[i]` is
// a digit that starts a number inside an array. Gives the start of a later
// (or the same) number such that every number from `i` up to it is what
// the byte loop there accepts one by one: digits with no leading zero (or
// a lone "0"), then "," and a digit. The byte loop goes on from there, so
// errors and their positions stay exactly as they were.
size_t saltar_racha_de_enteros(std::string_view t, size_t i) {
  const size_t n = t.size();
  // This is the start of the last number known to be good so far; it stays i when no whole block
  // fits.
  size_t reanudar = i;
  uint32_t tras_coma = 1;  // byte 0 starts a number, as after a comma
  // Only whole blocks are handled, since mascaras_de reads one byte past the sixteen; the tail is
  // left to the byte loop.
  for (size_t p = i; p + 17 <= n; p += 16) {
    Mascaras m = mascaras_de(t.data() + p);
    uint32_t inicios = ((m.comas << 1) | tras_coma) & 0xFFFF;  // bytes right after a comma
    // Anything but digits and commas, a comma where a number should start,
    // or a number that starts with "0" and goes on with a digit.
    uint32_t parar = (~(m.digitos | m.comas) & 0xFFFF) | (m.comas & inicios) |
                     (m.ceros & inicios & m.sigue_digito);
    // Example: the block "12,3,x" has starts at bytes 0, 3 and 5 and stops at byte 5, so the byte
    // loop resumes at the "3" and meets the "x" itself.
    if (parar) {
      uint32_t k = static_cast<uint32_t>(std::countr_zero(parar));
      // Starts before the stop, or at it when it is a digit (a bad "0").
      uint32_t buenos = inicios & (((1u << k) - 1) | (m.digitos & (1u << k)));
      if (buenos) reanudar = p + static_cast<size_t>(31 - std::countl_zero(buenos));
      return reanudar;
    }
    // With no stop in this block, its last start is good so far, even when that number runs on
    // into the next block.
    if (inicios) reanudar = p + static_cast<size_t>(31 - std::countl_zero(inicios));
    tras_coma = m.comas >> 15;  // byte 15 a comma: the next block starts a number
  }
  return reanudar;
}

size_t saltar_blancos_desde(std::string_view t, size_t i) {
  while (i < t.size() && es_blanco(t[i])) ++i;
  return i;
}

// Length of the well-formed UTF-8 sequence at `s` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t largo_utf8(const unsigned char* s, size_t resto) {
  unsigned char c = s[0];
  auto cont = [&](size_t i) { return i < resto && (s[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out as leads because they could only start overlong forms. Continuation
  // bytes 80..BF and leads F5..FF fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // s[1] must be readable before the second-byte range checks; cont still bounds each later byte
    // by resto.
    if (resto < 2) return 0;
    unsigned char c1 = s[1];
    // E0 with a second byte below A0 would be overlong, and ED with one above 9F would encode a
    // surrogate.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (resto < 2) return 0;
    unsigned char c1 = s[1];
    // F0 with a second byte below 90 would be overlong, and F4 with one above 8F would go past
    // U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// cp comes from escanear_cadena, at most 0x10FFFF. Example: 0xE9 is below 0x800 and becomes the
// bytes C3 A9.
void anadir_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Four hex digits at t[i..i+4), or -1.
int32_t hex4(std::string_view t, size_t i) {
  // i is compared with the size first so that t.size() - i cannot wrap.
  if (i > t.size() || t.size() - i < 4) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = t[i + k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// The string whose opening quote is at t[pos]. Decodes into `salida` when
// given, else only checks. Leaves `pos` after the closing quote.
Res<void> escanear_cadena(std::string_view t, size_t& pos, std::string* salida) {
  // tramo marks the first byte not yet copied into salida, so plain runs are appended in one piece
  // at an escape or at the closing quote.
  const auto* s = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  size_t i = pos + 1;
  size_t tramo = i;
  for (;;) {
    while (i < n) {
      unsigned char c = s[i];
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    // An unterminated string is reported at n, the end of the text.
    if (i >= n) return std::unexpected(fallo(FIN_DE_CADENA, n));
    unsigned char c = s[i];
    if (c == '"') {
      if (salida) salida->append(t.data() + tramo, i - tramo);
      pos = i + 1;
      return {};
    }
    if (c < 0x20)
      return std::unexpected(
          fallo("control character (\\u0000-\\u001F) found while parsing a string", i));
    // Non-ASCII bytes are validated but stay part of the plain run, copied unchanged; i skips the
    // whole sequence.
    if (c >= 0x80) {
      size_t l = largo_utf8(s + i, n - i);
      if (l == 0) return std::unexpected(fallo("invalid UTF-8 in string", i));
      i += l;
      continue;
    }
    // A backslash.
    if (salida) salida->append(t.data() + tramo, i - tramo);
    size_t inicio = i;
    ++i;
    if (i >= n) return std::unexpected(fallo(FIN_DE_CADENA, n));
    char e = t[i++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': {
        int32_t cp = hex4(t, i);
        if (cp < 0) return std::unexpected(fallo("invalid escape", inicio));
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(fallo("lone surrogate in hex escape", inicio));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // i + 1 < n guards reading the second backslash and u, and hex4 checks the four digits
          // itself.
          int32_t bajo = (i + 1 < n && t[i] == '\\' && t[i + 1] == 'u') ? hex4(t, i + 2) : -1;
          if (bajo < 0xDC00 || bajo > 0xDFFF)
            return std::unexpected(fallo("lone surrogate in hex escape", inicio));
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (bajo - 0xDC00);
        }
        if (salida) anadir_utf8(*salida, static_cast<uint32_t>(cp));
        break;
      }
      default: return std::unexpected(fallo("invalid escape", inicio));
    }
    if (simple && salida) salida->push_back(simple);
    tramo = i;
  }
}

// Shape of a number as written.
struct FormaDeNumero {
  size_t fin = 0;
  bool negativo = false;
  bool entero = true;
};

// Checks the number grammar at t[pos] (a '-' or a digit).
Res<FormaDeNumero> escanear_numero(std::string_view t, size_t pos) {
  const size_t n = t.size();
  FormaDeNumero f;
  size_t i = pos;
  // Callers only come here on a '-' or a digit, so t[pos] is in range.
  if (t[i] == '-') {
    f.negativo = true;
    ++i;
  }
  if (i >= n || !es_digito(t[i])) return std::unexpected(fallo(NUMERO_INVALIDO, i));
  // A leading zero must stand alone: "01" fails at the "1", while "0.5" and "0e1" pass.
  if (t[i] == '0') {
    ++i;
    if (i < n && es_digito(t[i])) return std::unexpected(fallo(NUMERO_INVALIDO, i));
  } else {
    while (i < n && es_digito(t[i])) ++i;
  }
  if (i < n && t[i] == '.') {
    f.entero = false;
    ++i;
    // "1.", "1e" and "1e+" fail at the byte after, which may be the end of the text.
    if (i >= n || !es_digito(t[i])) return std::unexpected(fallo(NUMERO_INVALIDO, i));
    while (i < n && es_digito(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    f.entero = false;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !es_digito(t[i])) return std::unexpected(fallo(NUMERO_INVALIDO, i));
    while (i < n && es_digito(t[i])) ++i;
  }
  f.fin = i;
  return f;
}

// Whether a number that from_chars found out of range is too large (else it
// is too small and rounds to zero): the decimal exponent of its first
// significant digit decides.
bool es_desbordamiento(std::string_view num) {
  size_t i = num[0] == '-' ? 1 : 0;
  int64_t enteros = 0;
  int64_t primero = -1;  // index of the first non-zero digit among all digits
  int64_t k = 0;
  bool en_fraccion = false;
  for (; i < num.size() && num[i] != 'e' && num[i] != 'E'; ++i) {
    if (num[i] == '.') {
      en_fraccion = true;
      continue;
    }
    if (!en_fraccion) ++enteros;
    if (primero < 0 && num[i] != '0') primero = k;
    ++k;
  }
  int64_t exponente = 0;
  if (i < num.size()) {
    ++i;
    bool negativo = false;
    if (num[i] == '+' || num[i] == '-') negativo = num[i++] == '-';
    for (; i < num.size(); ++i)
      exponente = std::min<int64_t>(exponente * 10 + (num[i] - '0'), 1'000'000'000);
    if (negativo) exponente = -exponente;
  }
  // With all digits zero there is no significant digit, so the number is not too large.
  if (primero < 0) return false;
  // Example: "1e400" gives 1 - 1 - 0 + 400 > 0, too large, while "0.001e-400" gives 1 - 1 - 3 -
  // 400 < 0, too small.
  return enteros - 1 - primero + exponente > 0;
}

Res<Numero> convertir_numero(std::string_view t, size_t pos, const FormaDeNumero& f) {
  std::string_view num = t.substr(pos, f.fin - pos);
  Numero r;
  if (f.entero) {
    uint64_t v = 0;
    bool cabe = true;
    for (size_t i = f.negativo ? 1 : 0; i < num.size(); ++i) {
      unsigned d = digito(num[i]);
      // This holds exactly when v * 10 + d would pass UINT64_MAX, so 18446744073709551615 fits and
      // one more does not.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        cabe = false;
        break;
      }
      v = v * 10 + d;
    }
    if (cabe && (!f.negativo || v == 0)) {  // "-0" is the integer 0
      r.clase = Numero::Clase::sin_signo;
      r.sin_signo = v;
      return r;
    }
    constexpr uint64_t MINIMO = uint64_t{1} << 63;  // magnitude of INT64_MIN
    // Magnitudes up to 2^63 fit as negatives; 2^63 itself is set directly, since negating it as an
    // int64 would overflow.
    if (cabe && f.negativo && v != 0 && v <= MINIMO) {
      r.clase = Numero::Clase::con_signo;
      r.con_signo = v == MINIMO ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
      return r;
    }
    // Integers too large for 64 bits are kept as doubles.
  }
  // Fractions, exponents and integers that fit neither type arrive here; "18446744073709551616"
  // becomes a double.
  double d = 0;
  auto res = std::from_chars(num.data(), num.data() + num.size(), d, std::chars_format::general);
  // Out of range: too large is an error, and too small becomes zero with the number's sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (es_desbordamiento(num)) return std::unexpected(fallo("number out of range", pos));
    d = f.negativo ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != num.data() + num.size()) {
    return std::unexpected(fallo(NUMERO_INVALIDO, pos));
  }
  r.clase = Numero::Clase::flotante;
  r.flotante = d;
  return r;
}

// Checks a literal ("true", "false", "null") at t[pos].
bool es_literal(std::string_view t, size_t pos, std::string_view literal) {
  // substr stops at the text's end, so a truncated "tru" compares unequal instead of reading past
  // it.
  return t.substr(pos, literal.size()) == literal;
}

}  // namespace

// ------------------------------------------------------------------ Lector

std::string describir_numero(const Numero& n) {
  // Gives the texts used in error messages, such as "integer `3`" or "floating point `1.5`". NaN
  // and infinities are named here because escribir_flotante would write them as null.
  switch (n.clase) {
    case Numero::Clase::sin_signo: return formatear("integer `{}`", n.sin_signo);
    case Numero::Clase::con_signo: return formatear("integer `{}`", n.con_signo);
    case Numero::Clase::flotante: break;
  }
  std::string s = "floating point `";
  if (std::isnan(n.flotante))
    s += "NaN";
  else if (std::isinf(n.flotante))
    s += n.flotante < 0 ? "-inf" : "inf";
  else
    escribir_flotante(s, n.flotante);
  s += '`';
  return s;
}

Lector::Lector(std::string_view texto, size_t profundidad_maxima)
    : texto_(texto), profundidad_maxima_(profundidad_maxima) {}

Error Lector::error(std::string texto) const { return Error{std::move(texto), pos_}; }
Error Lector::error_en(std::string texto, size_t posicion) const {
  return Error{std::move(texto), posicion};
}

void Lector::saltar_blancos() { pos_ = saltar_blancos_desde(texto_, pos_); }

// Skips blanks, moving pos_, and classifies the next value by its first byte only; the reader that
// takes the value checks its literal or number.
Tipo Lector::mirar() {
  saltar_blancos();
  if (pos_ >= texto_.size()) return Tipo::fin;
  char c = texto_[pos_];
  switch (c) {
    case '{': return Tipo::objeto;
    case '[': return Tipo::arreglo;
    case '"': return Tipo::cadena;
    case 't': return Tipo::verdadero;
    case 'f': return Tipo::falso;
    case 'n': return Tipo::nulo;
    default: return c == '-' || es_digito(c) ? Tipo::numero : Tipo::invalido;
  }
}

// Reads ahead on a copy of pos_ or not at all, so the value stays unread. A syntax error in it is
// returned in place of the description.
Res<std::string> Lector::describir_siguiente() {
  switch (mirar()) {
    case Tipo::objeto: return std::string("map");
    case Tipo::arreglo: return std::string("sequence");
    case Tipo::cadena: {
      size_t p = pos_;
      std::string s = "string \"";
      if (auto r = escanear_cadena(texto_, p, &s); !r) return pasar_error(r);
      s += '"';
      return s;
    }
    case Tipo::numero: {
      auto f = escanear_numero(texto_, pos_);
      if (!f) return pasar_error(f);
      auto n = convertir_numero(texto_, pos_, *f);
      if (!n) return pasar_error(n);
      return describir_numero(*n);
    }
    case Tipo::verdadero:
      if (es_literal(texto_, pos_, "true")) return std::string("boolean `true`");
      return std::unexpected(error("invalid literal"));
    case Tipo::falso:
      if (es_literal(texto_, pos_, "false")) return std::string("boolean `false`");
      return std::unexpected(error("invalid literal"));
    case Tipo::nulo:
      if (es_literal(texto_, pos_, "null")) return std::string("null");
      return std::unexpected(error("invalid literal"));
    case Tipo::fin: return std::unexpected(error(std::string(FIN_DE_VALOR)));
    case Tipo::invalido: break;
  }
  return std::unexpected(error(std::string(SE_ESPERABA_VALOR)));
}

// Example: "invalid type: string \"x\", expected a number", placed at the value's start. A
// malformed value gives its own syntax error instead.
Error Lector::tipo_invalido(std::string_view esperado) {
  auto d = describir_siguiente();
  if (!d) return d.error();
  return error(formatear("invalid type: {}, expected {}", *d, esperado));
}

Res<std::string> Lector::leer_cadena() {
  if (mirar() != Tipo::cadena) return std::unexpected(tipo_invalido("a string"));
  std::string s;
  if (auto r = escanear_cadena(texto_, pos_, &s); !r) return pasar_error(r);
  return s;
}

Res<bool> Lector::leer_booleano() {
  Tipo t = mirar();
  if (t == Tipo::verdadero && es_literal(texto_, pos_, "true")) {
    pos_ += 4;
    return true;
  }
  if (t == Tipo::falso && es_literal(texto_, pos_, "false")) {
    pos_ += 5;
    return false;
  }
  return std::unexpected(tipo_invalido("a boolean"));
}

Res<void> Lector::leer_nulo() {
  if (mirar() == Tipo::nulo && es_literal(texto_, pos_, "null")) {
    pos_ += 4;
    return {};
  }
  return std::unexpected(tipo_invalido("null"));
}

Res<Numero> Lector::leer_numero() {
  if (mirar() != Tipo::numero) return std::unexpected(tipo_invalido("a number"));
  auto f = escanear_numero(texto_, pos_);
  if (!f) return pasar_error(f);
  auto n = convertir_numero(texto_, pos_, *f);
  if (!n) return pasar_error(n);
  // pos_ moves only once the number is both well formed and in range.
  pos_ = f->fin;
  return n;
}

Res<void> Lector::esperar(char c) {
  saltar_blancos();
  if (pos_ < texto_.size() && texto_[pos_] == c) {
    ++pos_;
    return {};
  }
  if (pos_ >= texto_.size()) return std::unexpected(error(std::string(FIN_DE_VALOR)));
  return std::unexpected(error(formatear("expected `{}`", c)));
}

Res<void> Lector::abrir(char c, std::string_view esperado) {
  saltar_blancos();
  // The type is checked before the depth, and the limit counts the containers already open in this
  // reader.
  if (pos_ >= texto_.size() || texto_[pos_] != c) return std::unexpected(tipo_invalido(esperado));
  if (abiertos_.size() >= profundidad_maxima_)
    return std::unexpected(error(std::string(PROFUNDIDAD)));
  ++pos_;
  // Each open container records its kind and whether it still awaits its first member, which
  // decides whether a comma is needed.
  abiertos_.push_back({c == '{', true});
  return {};
}

Res<void> Lector::abrir_objeto() { return abrir('{', "a map"); }
Res<void> Lector::abrir_arreglo() { return abrir('[', "a sequence"); }

// Call this after abrir_objeto and after each value read for the previous key. It gives the next
// key with pos_ at its value, or an empty optional once "}" is consumed and the object popped. On
// {"a":1,"b":2} it gives "a", then "b", then nothing.
Res<std::optional<std::string>> Lector::siguiente_clave() {
  if (abiertos_.empty() || !abiertos_.back().objeto)
    return std::unexpected(error("no open object"));
  saltar_blancos();
  if (pos_ >= texto_.size()) return std::unexpected(error(std::string(FIN_DE_OBJETO)));
  Abierto& a = abiertos_.back();
  char c = texto_[pos_];
  if (c == '}') {
    ++pos_;
    abiertos_.pop_back();
    return std::optional<std::string>();
  }
  if (!a.primero) {
    if (c != ',') return std::unexpected(error("expected `,` or `}`"));
    ++pos_;
    saltar_blancos();
    if (pos_ >= texto_.size()) return std::unexpected(error(std::string(FIN_DE_OBJETO)));
    // {"a":1,} is refused here instead of being read as a closed object.
    if (texto_[pos_] == '}') return std::unexpected(error("trailing comma"));
  }
  if (texto_[pos_] != '"') return std::unexpected(error("key must be a string"));
  std::string clave;
  if (auto r = escanear_cadena(texto_, pos_, &clave); !r) return pasar_error(r);
  saltar_blancos();
  if (pos_ >= texto_.size()) return std::unexpected(error(std::string(FIN_DE_OBJETO)));
  if (texto_[pos_] != ':') return std::unexpected(error("expected `:`"));
  ++pos_;
  saltar_blancos();
  a.primero = false;
  return std::optional<std::string>(std::move(clave));
}

// This follows the same protocol for arrays: true when an element starts at pos_, false after "]"
// is consumed and the array popped.
Res<bool> Lector::hay_otro_elemento() {
  if (abiertos_.empty() || abiertos_.back().objeto) return std::unexpected(error("no open array"));
  saltar_blancos();
  if (pos_ >= texto_.size()) return std::unexpected(error(std::string(FIN_DE_LISTA)));
  Abierto& a = abiertos_.back();
  char c = texto_[pos_];
  if (c == ']') {
    ++pos_;
    abiertos_.pop_back();
    return false;
  }
  if (!a.primero) {
    if (c != ',') return std::unexpected(error("expected `,` or `]`"));
    ++pos_;
    saltar_blancos();
    if (pos_ >= texto_.size()) return std::unexpected(error(std::string(FIN_DE_LISTA)));
    if (texto_[pos_] == ']') return std::unexpected(error("trailing comma"));
  }
  a.primero = false;
  return true;
}

// Iterative, so that no nesting, however deep, can exhaust the stack: the
// limit is enforced on an explicit stack of open containers.
Res<void> Lector::saltar_valor() {
  // On success pos_ ends just past the value; on failure mal sets it to the error position.
  // Containers opened here count against the limit together with those the reader already holds.
  const std::string_view t = texto_;
  const size_t n = t.size();
  std::string pila;  // '{' or '[' per container opened here
  size_t i = pos_;
  auto mal = [&](std::string_view texto, size_t p) {
    pos_ = p;
    return std::unexpected(fallo(texto, p));
  };
  // Reads `"key" :` at i, leaving i at the value.
  auto clave = [&]() -> Res<void> {
    // Its errors have already gone through mal, so pos_ is set when it fails.
    i = saltar_blancos_desde(t, i);
    if (i >= n) return mal(FIN_DE_OBJETO, i);
    if (t[i] != '"') return mal("key must be a string", i);
    if (auto r = escanear_cadena(t, i, nullptr); !r)
      return mal(r.error().texto, r.error().posicion);
    i = saltar_blancos_desde(t, i);
    if (i >= n) return mal(FIN_DE_OBJETO, i);
    if (t[i] != ':') return mal("expected `:`", i);
    ++i;
    return {};
  };
  for (;;) {
    // A value starts at i.
    i = saltar_blancos_desde(t, i);
    if (i >= n) return mal(FIN_DE_VALOR, i);
    char c = t[i];
    if (c == '{' || c == '[') {
      if (abiertos_.size() + pila.size() >= profundidad_maxima_) return mal(PROFUNDIDAD, i);
      pila.push_back(c);
      ++i;
      i = saltar_blancos_desde(t, i);
      char cierre = c == '{' ? '}' : ']';
      // An empty container closes at once. Otherwise control returns to the top to read its first
      // value, after the key for an object.
      if (i < n && t[i] == cierre) {
        ++i;
        pila.pop_back();
      } else if (c == '{') {
        if (auto r = clave(); !r) return r;
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if (auto r = escanear_cadena(t, i, nullptr); !r)
        return mal(r.error().texto, r.error().posicion);
    } else if (c == '-' || es_digito(c)) {
      // Runs of plain integers inside an array (a file's bytes) are the one
      // large case: pass over them without the full number grammar, and
      // leave the last one to it.
      if (!pila.empty() && pila.back() == '[') {
        // A leading '-' is left to the byte loop and the grammar. Example: in [1,2,3] the skip and
        // the loop stop at "3", the last number, which escanear_numero then scans.
        if (c != '-') i = saltar_racha_de_enteros(t, i);
        for (;;) {
          size_t j = i;
          if (t[j] == '0')
            ++j;
          else
            while (j < n && es_digito(t[j])) ++j;
          // The loop stops at a number not followed by "," and a digit, and at a "0" followed by a
          // digit, so the grammar reports that one.
          if (j == i || j + 1 >= n || t[j] != ',' || !es_digito(t[j + 1])) break;
          i = j + 1;
        }
      }
      auto f = escanear_numero(t, i);
      if (!f) return mal(f.error().texto, f.error().posicion);
      i = f->fin;
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (!es_literal(t, i, lit)) return mal("invalid literal", i);
      i += lit.size();
    } else {
      return mal(SE_ESPERABA_VALOR, i);
    }
    // A value ended at i: close what ends here, then go on to the next value.
    for (;;) {
      // An empty stack means the value that ended was the outermost one.
      if (pila.empty()) {
        pos_ = i;
        return {};
      }
      i = saltar_blancos_desde(t, i);
      bool objeto = pila.back() == '{';
      if (i >= n) return mal(objeto ? FIN_DE_OBJETO : FIN_DE_LISTA, i);
      char s = t[i];
      if (s == (objeto ? '}' : ']')) {
        ++i;
        pila.pop_back();
        // A closed container is itself a value that just ended, so the closing check runs again
        // for the one around it.
        continue;
      }
      if (s != ',') return mal(objeto ? "expected `,` or `}`" : "expected `,` or `]`", i);
      ++i;
      if (objeto) {
        // After a comma an object needs a key, while an array goes straight back to reading a
        // value.
        if (auto r = clave(); !r) return r;
      }
      break;
    }
  }
}

Res<void> Lector::terminar() {
  saltar_blancos();
  // Only blanks may follow the value.
  if (pos_ < texto_.size()) return std::unexpected(error("trailing characters"));
  return {};
}

// The slow path of leer_bytes: one element at pos_ (blanks allowed before),
// with the exact error texts.
Res<Numero> Lector::leer_elemento_u8() {
  // Examples: 1.5 gives "invalid type: floating point `1.5`, expected u8", and 256 or -1 give
  // "invalid value", both at the element's start; -0 is taken as 0.
  Tipo t = mirar();
  if (t == Tipo::fin) return std::unexpected(error(std::string(FIN_DE_LISTA)));
  if (t != Tipo::numero) return std::unexpected(tipo_invalido("u8"));
  size_t inicio = pos_;
  auto n = leer_numero();
  if (!n) return n;
  if (n->clase == Numero::Clase::flotante)
    return std::unexpected(
        error_en(formatear("invalid type: {}, expected u8", describir_numero(*n)), inicio));
  if (n->clase == Numero::Clase::con_signo || n->sin_signo > 255)
    return std::unexpected(
        error_en(formatear("invalid value: {}, expected u8", describir_numero(*n)), inicio));
  return n;
}

Res<void> Lector::leer_bytes(std::vector<uint8_t>& salida, size_t limite) {
  if (auto r = abrir('[', "a sequence"); !r) return r;
  abiertos_.pop_back();  // the loop below tracks this array itself
  const char* const base = texto_.data();
  const char* const fin = base + texto_.size();
  const char* p = base + pos_;
  // At least one character per element and one per comma; a payload of
  // random bytes averages about 3.6 characters per element.
  // The guess is for an array that fills the rest of the text; a short one
  // inside a large document gives the untouched part back when it ends.
  size_t resto = static_cast<size_t>(fin - p);
  const size_t capacidad_previa = salida.capacity();
  // Example: 3000 characters left give room for 1001 elements, or for limite elements when that is
  // smaller.
  salida.reserve(salida.size() + std::min(limite, resto / 3 + 1));
  auto ajustar = [&] {
    // Only capacity this call added is given back, and only when the unused part exceeds the used
    // part by more than 4096; 1001 reserved for 3 read is kept.
    if (salida.capacity() > capacidad_previa &&
        salida.capacity() - salida.size() > salida.size() + 4096)
      salida.shrink_to_fit();
  };
  size_t permitidos = limite;
  // Past the limit every element is still read and checked, so a bad one
  // further on is the answer, but none is kept: where the first extra one
  // began (never 0: the "[" is before it).
  size_t de_sobra = 0;
  auto terminado = [&]() -> Res<void> {
    if (de_sobra) return std::unexpected(error_en("too many elements", de_sobra));
    ajustar();
    return {};
  };

  while (p < fin && es_blanco(*p)) ++p;
  if (p < fin && *p == ']') {
    pos_ = static_cast<size_t>(p + 1 - base);
    return terminado();
  }
  for (;;) {
    // Fast path: one to three digits directly followed by ',' or ']',
    // decoded from one 4-byte load without branching on the length (random
    // bytes have random lengths, which a branch would keep mispredicting).
    if (fin - p >= 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      w = little_endian(w);
      uint32_t t = w ^ 0x30303030u;  // digits become 0..9
      // High bit of a byte set: not a digit. A carry out of a byte only
      // reaches later bytes, and only from a byte already marked.
      uint32_t marca = ((t + 0x76767676u) | t) & 0x80808080u;
      // This is the number of leading digits, taken from the lowest marked byte. It is 4 when all
      // four are digits, a case the next test sends to the slow path along with 0.
      unsigned largo = marca ? static_cast<unsigned>(std::countr_zero(marca)) / 8 : 4;
      // Unsigned wrap turns a largo of 0 into a huge value, so only 1 to 3 pass.
      if (largo - 1 < 3) {
        // Example: for "12," the shift of one byte makes bytes 0..2 hold 0, 1 and 2, so v = 0*100
        // + 1*10 + 2 = 12. "7," shifts two bytes and gives 7, and "255]" needs no shift.
        uint32_t d = (t << ((3 - largo) * 8)) & 0x00FFFFFFu;  // right-aligned at byte 2
        unsigned v = (d & 0xFF) * 100 + ((d >> 8) & 0xFF) * 10 + (d >> 16);
        char c = p[largo];
        // A leading zero, as in "05,", goes to the slow path so the grammar reports it.
        bool cero_inicial = largo > 1 && (t & 0xFF) == 0;
        // Values over 255 also fall to the slow path, which gives the "invalid value" text. c lies
        // within the four loaded bytes because largo is at most 3.
        if (v <= 255 && !cero_inicial && (c == ',' || c == ']')) {
          if (permitidos != 0) {
            --permitidos;
            salida.push_back(static_cast<uint8_t>(v));
          } else if (!de_sobra) {
            // p - base is positive here, so de_sobra stays non-zero as the flag.
            de_sobra = static_cast<size_t>(p - base);
          }
          p += largo + 1;
          if (c == ']') {
            pos_ = static_cast<size_t>(p - base);
            return terminado();
          }
          continue;
        }
      }
    }
    // Slow path: blanks, the text's end, or anything that is no plain byte.
    pos_ = static_cast<size_t>(p - base);
    size_t inicio = pos_;
    auto n = leer_elemento_u8();
    if (!n) return pasar_error(n);
    if (permitidos != 0) {
      --permitidos;
      salida.push_back(static_cast<uint8_t>(n->sin_signo));
    } else if (!de_sobra) {
      de_sobra = inicio;
    }
    saltar_blancos();
    if (pos_ >= texto_.size()) return std::unexpected(error(std::string(FIN_DE_LISTA)));
    char c = texto_[pos_++];
    if (c == ']') return terminado();
    if (c != ',') {
      // pos_ goes back to the offending byte so the error points at it.
      --pos_;
      return std::unexpected(error("expected `,` or `]`"));
    }
    p = base + pos_;
  }
}

// Checks the whole text as one JSON value followed only by blanks, building nothing.
Res<void> validar(std::string_view texto, size_t profundidad_maxima) {
  Lector l(texto, profundidad_maxima);
  if (auto r = l.saltar_valor(); !r) return r;
  return l.terminar();
}

// -------------------------------------------------------------------- tree

const Valor* Valor::buscar(std::string_view clave) const {
  const auto* o = std::get_if<Objeto>(&v);
  if (!o) return nullptr;
  // The search runs from the back, so with a duplicated key the last one wins; non-objects and
  // missing keys give nullptr.
  for (auto it = o->rbegin(); it != o->rend(); ++it)
    if (it->first == clave) return &it->second;
  return nullptr;
}

namespace {

// Recursive, one level per container; the depth check in abrir bounds the recursion.
Res<Valor> leer_valor(Lector& l) {
  switch (l.mirar()) {
    case Tipo::objeto: {
      if (auto r = l.abrir_objeto(); !r) return pasar_error(r);
      Objeto o;
      for (;;) {
        auto k = l.siguiente_clave();
        if (!k) return pasar_error(k);
        if (!*k) break;
        auto v = leer_valor(l);
        if (!v) return v;
        o.emplace_back(std::move(**k), std::move(*v));
      }
      return Valor{std::move(o)};
    }
    case Tipo::arreglo: {
      if (auto r = l.abrir_arreglo(); !r) return pasar_error(r);
      Arreglo a;
      for (;;) {
        auto hay = l.hay_otro_elemento();
        if (!hay) return pasar_error(hay);
        if (!*hay) break;
        auto v = leer_valor(l);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return Valor{std::move(a)};
    }
    case Tipo::cadena: {
      auto s = l.leer_cadena();
      if (!s) return pasar_error(s);
      return Valor{std::move(*s)};
    }
    case Tipo::numero: {
      auto n = l.leer_numero();
      if (!n) return pasar_error(n);
      return Valor{*n};
    }
    case Tipo::verdadero:
    case Tipo::falso: {
      auto b = l.leer_booleano();
      if (!b) return pasar_error(b);
      return Valor{*b};
    }
    case Tipo::nulo: {
      if (auto r = l.leer_nulo(); !r) return pasar_error(r);
      return Valor{};
    }
    case Tipo::fin:
    case Tipo::invalido: break;
  }
  auto d = l.describir_siguiente();  // no value starts here: gives the syntax error
  return std::unexpected(d ? Error{std::string(SE_ESPERABA_VALOR), l.posicion()} : d.error());
}

// Output is compact with no blanks. Object members keep their stored order, duplicates included;
// integers are written in decimal and doubles through escribir_flotante.
void escribir_en(std::string& s, const Valor& v) {
  struct Escritor {
    std::string& s;
    void operator()(std::nullptr_t) const { s += "null"; }
    void operator()(bool b) const { s += b ? "true" : "false"; }
    void operator()(const Numero& n) const {
      switch (n.clase) {
        case Numero::Clase::sin_signo: detalle::anadir(s, n.sin_signo); break;
        case Numero::Clase::con_signo: detalle::anadir(s, n.con_signo); break;
        case Numero::Clase::flotante: escribir_flotante(s, n.flotante); break;
      }
    }
    void operator()(const std::string& t) const { escribir_cadena(s, t); }
    void operator()(const Arreglo& a) const {
      s += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) s += ',';
        escribir_en(s, a[i]);
      }
      s += ']';
    }
    void operator()(const Objeto& o) const {
      s += '{';
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) s += ',';
        escribir_cadena(s, o[i].first);
        s += ':';
        escribir_en(s, o[i].second);
      }
      s += '}';
    }
  };
  std::visit(Escritor{s}, v.v);
}

}  // namespace

Res<Valor> analizar(std::string_view texto, size_t profundidad_maxima) {
  Lector l(texto, profundidad_maxima);
  auto v = leer_valor(l);
  if (!v) return v;
  if (auto r = l.terminar(); !r) return pasar_error(r);
  return v;
}

std::string escribir(const Valor& v) {
  std::string s;
  escribir_en(s, v);
  return s;
}

// ----------------------------------------------------------------- writers

void escribir_cadena(std::string& salida, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  salida.reserve(salida.size() + s.size() + 2);
  salida.push_back('"');
  size_t tramo = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Plain bytes extend the current run, which is appended in one piece at the next escape or at
    // the end.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    salida.append(s.data() + tramo, i - tramo);
    tramo = i + 1;
    switch (c) {
      case '"': salida += "\\\""; break;
      case '\\': salida += "\\\\"; break;
      case '\b': salida += "\\b"; break;
      case '\t': salida += "\\t"; break;
      case '\n': salida += "\\n"; break;
      case '\f': salida += "\\f"; break;
      case '\r': salida += "\\r"; break;
      default: {
        char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        salida.append(u, sizeof u);
      }
    }
  }
  salida.append(s.data() + tramo, s.size() - tramo);
  salida.push_back('"');
}

std::string cadena(std::string_view s) {
  std::string r;
  escribir_cadena(r, s);
  return r;
}

void escribir_flotante(std::string& salida, double d) {
  if (!std::isfinite(d)) {
    salida += "null";
    return;
  }
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, d);
  std::string_view t(b, static_cast<size_t>(r.ptr - b));
  salida += t;
  // This keeps a double recognisable as one: to_chars writes 1.0 as "1", which gets ".0", while
  // "0.5" or "1e+300" stay as they are.
  if (t.find_first_of(".e") == std::string_view::npos) salida += ".0";
}

// Re-indents text already taken to be JSON without parsing it: strings are copied verbatim, blanks
// outside them are dropped, each level indents two spaces and empty containers stay "{}" or "[]".
// Example: {"a":[1,2]} becomes the lines "{", "  \"a\": [", "    1,", "    2", "  ]", "}".
std::string embellecer(std::string_view t) {
  std::string s;
  s.reserve(t.size() + t.size() / 2);
  size_t nivel = 0;
  auto nueva_linea = [&] {
    s.push_back('\n');
    s.append(2 * nivel, ' ');
  };
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
        j = std::min(j, t.size() - 1);
        s.append(t.data() + i, j - i + 1);
        i = j;
        break;
      }
      case '{':
      case '[': {
        size_t k = saltar_blancos_desde(t, i + 1);
        if (k < t.size() && t[k] == (c == '{' ? '}' : ']')) {
          s.push_back(c);
          s.push_back(t[k]);
          i = k;
        } else {
          s.push_back(c);
          ++nivel;
          nueva_linea();
        }
        break;
      }
      case '}':
      case ']':
        // The guard keeps an unbalanced closer from taking the level below zero.
        if (nivel) --nivel;
        nueva_linea();
        s.push_back(c);
        break;
      case ',':
        s.push_back(',');
        nueva_linea();
        break;
      case ':': s += ": "; break;
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;
      default: s.push_back(c);
    }
  }
  return s;
}

// Uses the same rules as strings in the reader: ASCII passes, and other bytes must form sequences
// that largo_utf8 accepts.
bool es_utf8_valido(std::string_view texto) {
  const auto* s = reinterpret_cast<const unsigned char*>(texto.data());
  size_t n = texto.size();
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t l = largo_utf8(s + i, n - i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

}  // namespace kit::json

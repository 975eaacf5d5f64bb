// A strict RFC 8259 JSON reader that works in place over the text (no tree
// unless asked for), and the writers the program's records use.
//
// Error wording follows one style everywhere:
//   "invalid type: {found}, expected {expected}"
//   "invalid value: {found}, expected {expected}"
//   "invalid length {n}, expected {expected}"
//   "missing field `{name}`", "duplicate field `{name}`",
//   "unknown variant `{text}`, expected one of `a`, `b`, ..."
// where {found} describes the value met: "null", "boolean `true`",
// "integer `256`", "integer `-1`", "floating point `1.5`", "string \"abc\"",
// "sequence", "map". Syntax errors are the reader's own English texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kit::json {

struct Error {
  std::string texto;
  size_t posicion = 0;  // byte offset in the text where it was found
};

template <class T>
using Res = std::expected<T, Error>;

enum class Tipo { objeto, arreglo, cadena, numero, verdadero, falso, nulo, fin, invalido };

// A number as written: integers keep their exact value when they fit
// (non-negative ones and "-0" as sin_signo, negative ones as con_signo);
// larger integers and every fraction or exponent form are doubles.
struct Numero {
  enum class Clase { sin_signo, con_signo, flotante } clase = Clase::sin_signo;
  uint64_t sin_signo = 0;
  int64_t con_signo = 0;
  double flotante = 0;
};

// Describes a number the way the error texts do: "integer `1`",
// "floating point `1.5`".
std::string describir_numero(const Numero& n);

class Lector {
 public:
  // Nesting deeper than `profundidad_maxima` is refused with an error.
  explicit Lector(std::string_view texto, size_t profundidad_maxima = 128);

  size_t posicion() const { return pos_; }
  std::string_view texto() const { return texto_; }

  // Skips space, tab, line feed and carriage return.
  void saltar_blancos();
  // The kind of the next value, after skipping blanks (does not consume).
  Tipo mirar();
  // Describes the next value for an "invalid type" text ("map", "sequence",
  // "string \"x\"", "integer `1`", ...), after skipping blanks; consumes
  // nothing. An invalid value gives the reader's syntax error instead.
  Res<std::string> describir_siguiente();

  Res<std::string> leer_cadena();  // decodes escapes; refuses lone surrogates
  Res<bool> leer_booleano();
  Res<void> leer_nulo();
  // Refuses a magnitude no double holds ("number out of range"); one too
  // small becomes zero. Skipping and validar only check the grammar.
  Res<Numero> leer_numero();
  Res<void> saltar_valor();  // any value, validated, depth-limited

  // Objects: abrir_objeto consumes "{"; siguiente_clave consumes the comma
  // (if any), the key and the colon, and leaves the reader at the value; it
  // gives nullopt after consuming the closing "}". Keys come decoded, and a
  // repeated key is given again like any other: a reader that refuses
  // repeats keeps track of the keys it has seen.
  Res<void> abrir_objeto();
  Res<std::optional<std::string>> siguiente_clave();
  // Arrays: abrir_arreglo consumes "["; hay_otro_elemento consumes the comma
  // (if any) and gives true when a value follows, or consumes "]" and gives
  // false.
  Res<void> abrir_arreglo();
  Res<bool> hay_otro_elemento();

  // Only blanks may remain; otherwise "trailing characters".
  Res<void> terminar();

  // Reads an array of integers 0..255 straight into `salida` (appending),
  // without building any tree. Errors: "invalid type: {found}, expected a
  // sequence" for a non-array, "invalid type: {found}, expected u8" for a
  // non-integer element, "invalid value: integer `256`, expected u8" for an
  // integer out of range. `limite`: an array of more elements is still read
  // to its end and every element checked (an error further on wins), but
  // nothing past the limit is kept; then the error text is "too many
  // elements" (no limit: SIZE_MAX).
  Res<void> leer_bytes(std::vector<uint8_t>& salida, size_t limite = SIZE_MAX);

 private:
  // One container opened by abrir_objeto / abrir_arreglo and not yet closed.
  struct Abierto {
    bool objeto;
    bool primero;  // no member or element read yet
  };
  Res<void> esperar(char c);
  Error error(std::string texto) const;
  Error error_en(std::string texto, size_t posicion) const;
  Error tipo_invalido(std::string_view esperado);
  Res<void> abrir(char c, std::string_view esperado);
  Res<Numero> leer_elemento_u8();
  std::string_view texto_;
  size_t pos_ = 0;
  size_t profundidad_maxima_;
  std::vector<Abierto> abiertos_;
};

// Checks that `texto` is exactly one valid JSON value (blanks around it
// allowed), without building a tree.
Res<void> validar(std::string_view texto, size_t profundidad_maxima = 128);

// Strict UTF-8, as JSON texts are read here: no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short.
bool es_utf8_valido(std::string_view texto);

// A small tree of values, for small documents only.
struct Valor;
using Objeto = std::vector<std::pair<std::string, Valor>>;  // in document order
using Arreglo = std::vector<Valor>;
struct Valor {
  std::variant<std::nullptr_t, bool, Numero, std::string, Arreglo, Objeto> v = nullptr;
  const Valor* buscar(std::string_view clave) const;  // last member of that key
};
Res<Valor> analizar(std::string_view texto, size_t profundidad_maxima = 128);
// Compact JSON of a tree.
std::string escribir(const Valor& v);

// ----------------------------------------------------------------- writers

// Appends `s` as a JSON string: quote and backslash escaped, \b \t \n \f \r
// for those controls, other controls below U+0020 as \u00XX (lower-case
// hex), everything else (solidus and non-ASCII included) as is.
void escribir_cadena(std::string& salida, std::string_view s);
std::string cadena(std::string_view s);

// Shortest decimal that reads back as the same double, always with a
// decimal point ("1.0", "1.25"); "null" when not finite.
void escribir_flotante(std::string& salida, double d);

// Re-writes a compact JSON text in the two-space pretty form: every member
// and element on its own line, ": " after keys, "[]" and "{}" for empty
// containers, no final line feed. The input must be valid JSON.
std::string embellecer(std::string_view compacto);

}  // namespace kit::json

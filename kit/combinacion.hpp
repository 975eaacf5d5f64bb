// Key combinations of the global-shortcut service: a set of modifiers and
// one key, parsed from text, compared, and written back in text form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

enum Modificador : uint8_t {
  mod_alt = 1,
  mod_control = 2,
  mod_shift = 4,
  mod_super = 8,  // the Command key
};

// The 117 keys, known by their KeyboardEvent code names.
enum class Tecla : uint16_t;

struct Combinacion {
  uint8_t modificadores = 0;  // Modificador bits
  Tecla tecla{};
  bool operator==(const Combinacion&) const = default;
  // A numeric id derived from modifiers and key (equal combinations, equal id).
  uint32_t id() const;
};

// Parses a combination text; the error is one of the parser's refusal texts.
std::expected<Combinacion, std::string> analizar_combinacion(std::string_view texto);

// "shift+control+alt+super+" (those present, in that order) then the code name.
std::string texto_de_combinacion(const Combinacion& c);

// The key's code name ("KeyK", "Digit1", "F13", "ArrowUp", ...).
std::string_view nombre_de_codigo(Tecla t);

// How the service can register a key on this system.
enum class ClaseDeTecla { registrable, multimedia_vigilada, no_registrable };
ClaseDeTecla clase_de_tecla(Tecla t);

// The service's debug description of a combination (modifiers, key, id).
std::string descripcion_de_depuracion(const Combinacion& c);

}  // namespace kit

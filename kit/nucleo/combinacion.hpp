// Key combinations of the global-shortcut service: a set of modifiers and
// one key, parsed from text, compared, and written back in text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/resultado.hpp"

namespace kit {

enum Modificador : uint8_t {
  mod_alt = 1,
  mod_control = 2,
  mod_shift = 4,
  mod_super = 8,  // the Command key
};

// The 117 keys, known by their KeyboardEvent code names. The values are
// stable: other layers map them to system key codes.
enum class Tecla : uint16_t {
  KeyA,
  KeyB,
  KeyC,
  KeyD,
  KeyE,
  KeyF,
  KeyG,
  KeyH,
  KeyI,
  KeyJ,
  KeyK,
  KeyL,
  KeyM,
  KeyN,
  KeyO,
  KeyP,
  KeyQ,
  KeyR,
  KeyS,
  KeyT,
  KeyU,
  KeyV,
  KeyW,
  KeyX,
  KeyY,
  KeyZ,
  Digit0,
  Digit1,
  Digit2,
  Digit3,
  Digit4,
  Digit5,
  Digit6,
  Digit7,
  Digit8,
  Digit9,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
  F21,
  F22,
  F23,
  F24,
  Numpad0,
  Numpad1,
  Numpad2,
  Numpad3,
  Numpad4,
  Numpad5,
  Numpad6,
  Numpad7,
  Numpad8,
  Numpad9,
  Backquote,
  Backslash,
  BracketLeft,
  BracketRight,
  Comma,
  Equal,
  Minus,
  Period,
  Quote,
  Semicolon,
  Slash,
  Backspace,
  CapsLock,
  Enter,
  Space,
  Tab,
  Delete,
  End,
  Home,
  Insert,
  PageDown,
  PageUp,
  NumLock,
  PrintScreen,
  ScrollLock,
  MediaPlayPause,
  MediaPlay,
  MediaPause,
  MediaStop,
  MediaTrackNext,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  NumpadAdd,
  NumpadDecimal,
  NumpadDivide,
  NumpadEnter,
  NumpadEqual,
  NumpadMultiply,
  NumpadSubtract,
  Escape,
  Pause,
  MediaTrackPrevious,
  AudioVolumeDown,
  AudioVolumeUp,
  AudioVolumeMute,
};
inline constexpr size_t CANTIDAD_DE_TECLAS = 117;

struct Combinacion {
  uint8_t modificadores = 0;  // Modificador bits
  Tecla tecla{};
  bool operator==(const Combinacion&) const = default;
  // A numeric id derived from modifiers and key (equal combinations, equal id).
  uint32_t id() const;
};

// Parses a combination text; the error is one of the parser's refusal texts.
Resultado<Combinacion> analizar_combinacion(std::string_view texto);

// "shift+control+alt+super+" (those present, in that order) then the code name.
std::string texto_de_combinacion(const Combinacion& c);

// The key's code name ("KeyK", "Digit1", "F13", "ArrowUp", ...).
std::string_view nombre_de_codigo(Tecla t);
// The key of a code name, matched exactly ("KeyK"); nullopt for any other text.
std::optional<Tecla> tecla_de_codigo(std::string_view nombre);

// How the service can register a key on this system.
enum class ClaseDeTecla { registrable, multimedia_vigilada, no_registrable };
ClaseDeTecla clase_de_tecla(Tecla t);

// The service's debug description of a combination (modifiers, key, id):
// "Combinacion { modificadores: shift+control, tecla: KeyK, id: 393226 }".
std::string descripcion_de_depuracion(const Combinacion& c);

// `texto` without the white space (Unicode White_Space) at both ends.
std::string_view recortar_blancos(std::string_view texto);

}  // namespace kit

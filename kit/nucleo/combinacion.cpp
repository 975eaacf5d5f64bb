/*
 * Parses hotkey text such as "Shift + Alt + K" into a Combinacion and turns combinations back into
 * text. A name table built once maps every accepted spelling, upper-cased, to its key. Input is
 * split on '+', trimmed of Unicode blanks, upper-cased by a UTF-8-aware routine and then matched
 * against the modifier words and that table. The code-name array also drives the reverse lookups,
 * the text and debug forms, and which keys may be registered.
 */
#include "kit/nucleo/combinacion.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "kit/base/formato.hpp"

namespace kit {

namespace {

constexpr std::string_view DIRECCION_DE_AVISO = "https://soporte.brenwick.com/quillora/teclas";

// Code names, in the order of the enum.
constexpr std::array<std::string_view, CANTIDAD_DE_TECLAS> NOMBRES_DE_CODIGO = {
    "KeyA",
    "KeyB",
    "KeyC",
    "KeyD",
    "KeyE",
    "KeyF",
    "KeyG",
    "KeyH",
    "KeyI",
    "KeyJ",
    "KeyK",
    "KeyL",
    "KeyM",
    "KeyN",
    "KeyO",
    "KeyP",
    "KeyQ",
    "KeyR",
    "KeyS",
    "KeyT",
    "KeyU",
    "KeyV",
    "KeyW",
    "KeyX",
    "KeyY",
    "KeyZ",
    "Digit0",
    "Digit1",
    "Digit2",
    "Digit3",
    "Digit4",
    "Digit5",
    "Digit6",
    "Digit7",
    "Digit8",
    "Digit9",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
    "F21",
    "F22",
    "F23",
    "F24",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "Backquote",
    "Backslash",
    "BracketLeft",
    "BracketRight",
    "Comma",
    "Equal",
    "Minus",
    "Period",
    "Quote",
    "Semicolon",
    "Slash",
    "Backspace",
    "CapsLock",
    "Enter",
    "Space",
    "Tab",
    "Delete",
    "End",
    "Home",
    "Insert",
    "PageDown",
    "PageUp",
    "NumLock",
    "PrintScreen",
    "ScrollLock",
    "MediaPlayPause",
    "MediaPlay",
    "MediaPause",
    "MediaStop",
    "MediaTrackNext",
    "ArrowDown",
    "ArrowLeft",
    "ArrowRight",
    "ArrowUp",
    "NumpadAdd",
    "NumpadDecimal",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadEqual",
    "NumpadMultiply",
    "NumpadSubtract",
    "Escape",
    "Pause",
    "MediaTrackPrevious",
    "AudioVolumeDown",
    "AudioVolumeUp",
    "AudioVolumeMute",
};

// Both conversions rely on the enum values running from zero in the same order as
// NOMBRES_DE_CODIGO.
Tecla tecla_n(size_t i) { return static_cast<Tecla>(i); }
size_t indice(Tecla t) { return static_cast<size_t>(t); }

std::string mayusculas_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Every accepted name (already upper-cased) with its key.
std::map<std::string, Tecla, std::less<>> construir_nombres() {
  std::map<std::string, Tecla, std::less<>> m;
  auto poner = [&m](std::string nombre, Tecla t) { m.emplace(std::move(nombre), t); };
  // Letters are accepted bare and by code name: i = 10 gives "K" and "KEYK", both mapped to KeyK.
  for (size_t i = 0; i < 26; ++i) {
    Tecla t = tecla_n(indice(Tecla::KeyA) + i);
    poner(std::string(1, static_cast<char>('A' + i)), t);
    poner(mayusculas_ascii(NOMBRES_DE_CODIGO[indice(t)]), t);
  }
  for (size_t i = 0; i < 10; ++i) {
    Tecla t = tecla_n(indice(Tecla::Digit0) + i);
    poner(std::string(1, static_cast<char>('0' + i)), t);
    poner(mayusculas_ascii(NOMBRES_DE_CODIGO[indice(t)]), t);
    // Each digit also names its keypad key two ways, so i = 3 adds "NUM3" and "NUMPAD3" for
    // Numpad3.
    Tecla n = tecla_n(indice(Tecla::Numpad0) + i);
    poner(formatear("NUM{}", i), n);
    poner(formatear("NUMPAD{}", i), n);
  }
  // F-key code names are already upper-case, so they go in unchanged.
  for (size_t i = indice(Tecla::F1); i <= indice(Tecla::F24); ++i)
    poner(std::string(NOMBRES_DE_CODIGO[i]), tecla_n(i));
  constexpr std::array<std::pair<std::string_view, Tecla>, 11> SIGNOS = {{
      {"`", Tecla::Backquote},
      {"\\", Tecla::Backslash},
      {"[", Tecla::BracketLeft},
      {"]", Tecla::BracketRight},
      {",", Tecla::Comma},
      {"=", Tecla::Equal},
      {"-", Tecla::Minus},
      {".", Tecla::Period},
      {"'", Tecla::Quote},
      {";", Tecla::Semicolon},
      {"/", Tecla::Slash},
  }};
  for (auto [signo, t] : SIGNOS) {
    poner(std::string(signo), t);
    poner(mayusculas_ascii(NOMBRES_DE_CODIGO[indice(t)]), t);
  }
  // This range depends on the enum order from Backspace through MediaTrackNext, which includes
  // Enter, so plain "ENTER" means the main Enter key and not the keypad one.
  for (size_t i = indice(Tecla::Backspace); i <= indice(Tecla::MediaTrackNext); ++i)
    poner(mayusculas_ascii(NOMBRES_DE_CODIGO[i]), tecla_n(i));
  constexpr std::array<std::pair<std::string_view, Tecla>, 4> FLECHAS = {{
      {"DOWN", Tecla::ArrowDown},
      {"LEFT", Tecla::ArrowLeft},
      {"RIGHT", Tecla::ArrowRight},
      {"UP", Tecla::ArrowUp},
  }};
  for (auto [nombre, t] : FLECHAS) {
    poner(std::string(nombre), t);
    poner(mayusculas_ascii(NOMBRES_DE_CODIGO[indice(t)]), t);
  }
  // The keypad plus has only these spellings; its code name is added here as "NUMPADADD".
  for (auto n : {"NUMADD", "NUMPLUS", "NUMPADADD", "NUMPADPLUS"}) poner(n, Tecla::NumpadAdd);
  constexpr std::array<std::pair<std::string_view, Tecla>, 6> TECLADO_NUMERICO = {{
      {"DECIMAL", Tecla::NumpadDecimal},
      {"DIVIDE", Tecla::NumpadDivide},
      {"ENTER", Tecla::NumpadEnter},
      {"EQUAL", Tecla::NumpadEqual},
      {"MULTIPLY", Tecla::NumpadMultiply},
      {"SUBTRACT", Tecla::NumpadSubtract},
  }};
  // Keypad operators need a NUM or NUMPAD prefix, so "NUMPADENTER" is the keypad key while "ENTER"
  // stays the main key.
  for (auto [nombre, t] : TECLADO_NUMERICO) {
    poner(formatear("NUM{}", nombre), t);
    poner(formatear("NUMPAD{}", nombre), t);
  }
  poner("ESC", Tecla::Escape);
  poner("ESCAPE", Tecla::Escape);
  poner("PAUSE", Tecla::Pause);
  poner("PAUSEBREAK", Tecla::Pause);
  poner("MEDIATRACKPREV", Tecla::MediaTrackPrevious);
  poner("MEDIATRACKPREVIOUS", Tecla::MediaTrackPrevious);
  constexpr std::array<std::pair<std::string_view, Tecla>, 3> VOLUMEN = {{
      {"VOLUMEDOWN", Tecla::AudioVolumeDown},
      {"VOLUMEUP", Tecla::AudioVolumeUp},
      {"VOLUMEMUTE", Tecla::AudioVolumeMute},
  }};
  for (auto [nombre, t] : VOLUMEN) {
    poner(std::string(nombre), t);
    poner(mayusculas_ascii(NOMBRES_DE_CODIGO[indice(t)]), t);
  }
  return m;
}

// The table is built on the first call and then shared; the language makes concurrent first calls
// wait for that single build.
const std::map<std::string, Tecla, std::less<>>& nombres_aceptados() {
  static const auto m = construir_nombres();
  return m;
}

// One code point of UTF-8 at `i` (advancing it); an invalid byte counts as
// one code point of its own that matches nothing.
char32_t siguiente_punto(std::string_view s, size_t& i) {
  // The lead byte gives the length. For example, 0xC3 has top three bits 110, so the length is 2,
  // and 0xC3 0xA9 decodes to (0x03 << 6) | 0x29 = 0xE9.
  auto b = static_cast<unsigned char>(s[i]);
  size_t largo = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A bad lead byte or a sequence that runs past the end uses up only one byte, so the caller
  // still moves forward.
  if (largo == 0 || i + largo > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t p = largo == 1 ? b : largo == 2 ? (b & 0x1F) : largo == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < largo; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    // A byte that is not a continuation byte (10xxxxxx) makes the lead byte count alone; the next
    // call starts again at that byte.
    if ((c >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    p = (p << 6) | (c & 0x3F);
  }
  i += largo;
  return p;
}

bool es_blanco(char32_t p) {
  // This accepts tab through carriage return, space, and the further listed Unicode whitespace
  // code points.
  return (p >= 0x09 && p <= 0x0D) || p == 0x20 || p == 0x85 || p == 0xA0 || p == 0x1680 ||
         (p >= 0x2000 && p <= 0x200A) || p == 0x2028 || p == 0x2029 || p == 0x202F || p == 0x205F ||
         p == 0x3000;
}

// Upper-casing as far as it matters for matching: every modifier word and
// key name is ASCII, so only the characters whose upper case is all ASCII
// need their real mapping; any other character cannot match and is kept.
std::string mayusculas_para_comparar(std::string_view s) {
  // The original bytes of every unmapped code point are copied as they are, so ASCII names match
  // and other text fails cleanly.
  std::string r;
  r.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t inicio = i;
    char32_t p = siguiente_punto(s, i);
    switch (p) {
      // With these mappings, "ſhift" becomes "SHIFT" and "Eſc" becomes "ESC", so they match the
      // same as the plain spellings.
      case 0x0131: r += "I"; break;   // dotless i
      case 0x017F: r += "S"; break;   // long s
      case 0x00DF: r += "SS"; break;  // sharp s
      case 0xFB00: r += "FF"; break;
      case 0xFB01: r += "FI"; break;
      case 0xFB02: r += "FL"; break;
      case 0xFB03: r += "FFI"; break;
      case 0xFB04: r += "FFL"; break;
      case 0xFB05:
      case 0xFB06: r += "ST"; break;
      default:
        if (p >= 'a' && p <= 'z')
          r += static_cast<char>(p - 'a' + 'A');
        else
          r.append(s.substr(inicio, i - inicio));
    }
  }
  return r;
}

// The argument must already be upper-cased. All the command and "or control" spellings map to the
// super modifier.
std::optional<uint8_t> modificador_de(std::string_view mayus) {
  if (mayus == "ALT" || mayus == "OPTION") return mod_alt;
  if (mayus == "CTRL" || mayus == "CONTROL") return mod_control;
  if (mayus == "SHIFT") return mod_shift;
  if (mayus == "SUPER" || mayus == "CMD" || mayus == "COMMAND" || mayus == "CMDORCTRL" ||
      mayus == "CMDORCONTROL" || mayus == "COMMANDORCTRL" || mayus == "COMMANDORCONTROL")
    return mod_super;
  return std::nullopt;
}

std::string no_reconocida(std::string_view pieza) {
  return formatear(
      "Couldn't recognize \"{}\" as a valid key for hotkey. Please report the key at {}", pieza,
      DIRECCION_DE_AVISO);
}

std::string formato_invalido(std::string_view texto) {
  return formatear(
      "Invalid hotkey format: \"{}\", an hotkey should have the modifiers first and only one main "
      "key, for example: \"Shift + Alt + K\"",
      texto);
}

// The error quotes the piece as the user wrote it, not the upper-cased form.
Resultado<Tecla> buscar_tecla(std::string_view pieza) {
  const auto& nombres = nombres_aceptados();
  auto it = nombres.find(mayusculas_para_comparar(pieza));
  if (it == nombres.end()) return std::unexpected(no_reconocida(pieza));
  return it->second;
}

}  // namespace

// This trims blank code points at both ends. A malformed sequence at either end is not blank, so
// it stops the trim.
std::string_view recortar_blancos(std::string_view texto) {
  size_t inicio = 0;
  size_t fin = texto.size();
  while (inicio < fin) {
    size_t i = inicio;
    if (!es_blanco(siguiente_punto(texto, i))) break;
    inicio = i;
  }
  while (fin > inicio) {
    // Step back to the start of the last code point.
    size_t atras = fin - 1;
    while (atras > inicio && (static_cast<unsigned char>(texto[atras]) >> 6) == 2) --atras;
    size_t i = atras;
    char32_t p = siguiente_punto(texto, i);
    // If decoding does not end exactly at `fin`, the tail is malformed and is kept.
    if (i != fin || !es_blanco(p)) break;
    fin = atras;
  }
  return texto.substr(inicio, fin - inicio);
}

uint32_t Combinacion::id() const {
  // The modifier bits sit above bit 16 and the key index in the low 16 bits, so equal combinations
  // get equal ids.
  return (static_cast<uint32_t>(modificadores) << 16) | static_cast<uint16_t>(tecla);
}

Resultado<Combinacion> analizar_combinacion(std::string_view texto) {
  // Without a '+', the whole text is looked up untrimmed as a key with no modifiers.
  if (texto.find('+') == std::string_view::npos) {
    auto t = buscar_tecla(texto);
    if (!t) return pasar_error(t);
    return Combinacion{0, *t};
  }
  uint8_t mods = 0;
  std::optional<Tecla> tecla;
  size_t inicio = 0;
  while (true) {
    size_t mas = texto.find('+', inicio);
    std::string_view pieza = recortar_blancos(
        texto.substr(inicio, mas == std::string_view::npos ? texto.npos : mas - inicio));
    // Empty pieces are checked first, so "Shift+K+" and a lone "+" both report an empty token.
    if (pieza.empty())
      return std::unexpected(formatear("Found empty token while parsing hotkey: {}", texto));
    // Any piece after the key, even a modifier, is rejected: "Ctrl+K+Alt" fails when it reaches
    // "Alt".
    if (tecla) return std::unexpected(formato_invalido(texto));
    // Modifiers are tried first and OR-ed together, so a repeated modifier is harmless. "Shift +
    // Alt + K" gives mod_shift | mod_alt and KeyK.
    if (auto m = modificador_de(mayusculas_para_comparar(pieza))) {
      mods |= *m;
    } else {
      auto t = buscar_tecla(pieza);
      if (!t) return pasar_error(t);
      tecla = *t;
    }
    if (mas == std::string_view::npos) break;
    inicio = mas + 1;
  }
  // Text made only of modifiers, such as "Ctrl+Shift", has no key and is rejected.
  if (!tecla) return std::unexpected(formato_invalido(texto));
  return Combinacion{mods, *tecla};
}

std::string texto_de_combinacion(const Combinacion& c) {
  std::string s;
  // Modifiers are written in a fixed order whatever the input order was, so Ctrl+Shift+K becomes
  // "shift+control+KeyK".
  if (c.modificadores & mod_shift) s += "shift+";
  if (c.modificadores & mod_control) s += "control+";
  if (c.modificadores & mod_alt) s += "alt+";
  if (c.modificadores & mod_super) s += "super+";
  s += nombre_de_codigo(c.tecla);
  return s;
}

std::string_view nombre_de_codigo(Tecla t) {
  size_t i = indice(t);
  // A key value outside the table is written as "Unidentified".
  return i < NOMBRES_DE_CODIGO.size() ? NOMBRES_DE_CODIGO[i] : std::string_view("Unidentified");
}

std::optional<Tecla> tecla_de_codigo(std::string_view nombre) {
  // This matches exact code names only, case-sensitively, so "KeyK" is found but "keyk" and "K"
  // are not.
  auto it = std::find(NOMBRES_DE_CODIGO.begin(), NOMBRES_DE_CODIGO.end(), nombre);
  if (it == NOMBRES_DE_CODIGO.end()) return std::nullopt;
  return tecla_n(static_cast<size_t>(it - NOMBRES_DE_CODIGO.begin()));
}

// A few media keys are registrable but watched. F21–F24, ScrollLock, Pause and play/pause/stop
// cannot be registered, and neither can any value outside the table.
ClaseDeTecla clase_de_tecla(Tecla t) {
  switch (t) {
    case Tecla::MediaPlayPause:
    case Tecla::MediaTrackNext:
    case Tecla::MediaTrackPrevious: return ClaseDeTecla::multimedia_vigilada;
    case Tecla::F21:
    case Tecla::F22:
    case Tecla::F23:
    case Tecla::F24:
    case Tecla::ScrollLock:
    case Tecla::Pause:
    case Tecla::MediaPlay:
    case Tecla::MediaPause:
    case Tecla::MediaStop: return ClaseDeTecla::no_registrable;
    default:
      return indice(t) < CANTIDAD_DE_TECLAS ? ClaseDeTecla::registrable
                                            : ClaseDeTecla::no_registrable;
  }
}

std::string descripcion_de_depuracion(const Combinacion& c) {
  std::string mods;
  auto poner = [&mods](std::string_view m) {
    if (!mods.empty()) mods += "+";
    mods += m;
  };
  if (c.modificadores & mod_shift) poner("shift");
  if (c.modificadores & mod_control) poner("control");
  if (c.modificadores & mod_alt) poner("alt");
  if (c.modificadores & mod_super) poner("super");
  // With no modifiers the result reads "modificadores: ninguno".
  if (mods.empty()) mods = "ninguno";
  return formatear("Combinacion { modificadores: {}, tecla: {}, id: {} }", mods,
                   nombre_de_codigo(c.tecla), c.id());
}

}  // namespace kit

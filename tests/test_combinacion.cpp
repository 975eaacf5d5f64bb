#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kit/nucleo/combinacion.hpp"

using kit::analizar_combinacion;
using kit::Combinacion;
using kit::Tecla;

namespace {

std::string texto(std::string_view s) {
  auto c = analizar_combinacion(s);
  return c ? kit::texto_de_combinacion(*c) : "ERROR " + c.error();
}

std::string no_reconocida(std::string_view pieza) {
  return "Couldn't recognize \"" + std::string(pieza) +
         "\" as a valid key for hotkey. Please report the key at "
         "https://soporte.brenwick.com/quillora/teclas";
}

std::string formato_invalido(std::string_view t) {
  return "Invalid hotkey format: \"" + std::string(t) +
         "\", an hotkey should have the modifiers first and only one main key, for example: "
         "\"Shift + Alt + K\"";
}

// Every accepted name with the code name of its key, written out by hand.
std::vector<std::pair<std::string, std::string>> nombres_esperados() {
  std::vector<std::pair<std::string, std::string>> v;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string codigo = std::string("Key") + c;
    v.push_back({std::string(1, c), codigo});
    v.push_back({std::string("KEY") + c, codigo});
  }
  for (char c = '0'; c <= '9'; ++c) {
    v.push_back({std::string(1, c), std::string("Digit") + c});
    v.push_back({std::string("DIGIT") + c, std::string("Digit") + c});
    v.push_back({std::string("NUM") + c, std::string("Numpad") + c});
    v.push_back({std::string("NUMPAD") + c, std::string("Numpad") + c});
  }
  for (int i = 1; i <= 24; ++i) v.push_back({"F" + std::to_string(i), "F" + std::to_string(i)});
  std::vector<std::pair<std::string, std::string>> signos = {
      {"`", "Backquote"}, {"\\", "Backslash"}, {"[", "BracketLeft"}, {"]", "BracketRight"},
      {",", "Comma"},     {"=", "Equal"},      {"-", "Minus"},       {".", "Period"},
      {"'", "Quote"},     {";", "Semicolon"},  {"/", "Slash"}};
  for (auto& [s, c] : signos) {
    v.push_back({s, c});
    std::string m = c;
    for (auto& ch : m) ch = static_cast<char>(toupper(ch));
    v.push_back({m, c});
  }
  for (std::string c :
       {"Backspace", "CapsLock", "Enter", "Space", "Tab", "Delete", "End", "Home", "Insert",
        "PageDown", "PageUp", "NumLock", "PrintScreen", "ScrollLock", "MediaPlayPause", "MediaPlay",
        "MediaPause", "MediaStop", "MediaTrackNext"}) {
    std::string m = c;
    for (auto& ch : m) ch = static_cast<char>(toupper(ch));
    v.push_back({m, c});
  }
  for (auto [corto, c] : std::vector<std::pair<std::string, std::string>>{{"DOWN", "ArrowDown"},
                                                                          {"LEFT", "ArrowLeft"},
                                                                          {"RIGHT", "ArrowRight"},
                                                                          {"UP", "ArrowUp"}}) {
    v.push_back({corto, c});
    v.push_back({"ARROW" + corto, c});
  }
  for (std::string n : {"NUMADD", "NUMPLUS", "NUMPADADD", "NUMPADPLUS"})
    v.push_back({n, "NumpadAdd"});
  for (auto [n, c] :
       std::vector<std::pair<std::string, std::string>>{{"DECIMAL", "NumpadDecimal"},
                                                        {"DIVIDE", "NumpadDivide"},
                                                        {"ENTER", "NumpadEnter"},
                                                        {"EQUAL", "NumpadEqual"},
                                                        {"MULTIPLY", "NumpadMultiply"},
                                                        {"SUBTRACT", "NumpadSubtract"}}) {
    v.push_back({"NUM" + n, c});
    v.push_back({"NUMPAD" + n, c});
  }
  v.push_back({"ESC", "Escape"});
  v.push_back({"ESCAPE", "Escape"});
  v.push_back({"PAUSE", "Pause"});
  v.push_back({"PAUSEBREAK", "Pause"});
  v.push_back({"MEDIATRACKPREV", "MediaTrackPrevious"});
  v.push_back({"MEDIATRACKPREVIOUS", "MediaTrackPrevious"});
  for (auto [n, c] :
       std::vector<std::pair<std::string, std::string>>{{"VOLUMEDOWN", "AudioVolumeDown"},
                                                        {"VOLUMEUP", "AudioVolumeUp"},
                                                        {"VOLUMEMUTE", "AudioVolumeMute"}}) {
    v.push_back({n, c});
    std::string m = c;
    for (auto& ch : m) ch = static_cast<char>(toupper(ch));
    v.push_back({m, c});
  }
  return v;
}

}  // namespace

TEST(Combinacion, TodosLosNombresDeTeclaEnCualquierCaja) {
  auto nombres = nombres_esperados();
  ASSERT_EQ(nombres.size(), 193u);
  std::set<std::string> codigos;
  for (auto& [nombre, codigo] : nombres) {
    codigos.insert(codigo);
    EXPECT_EQ(texto(nombre), codigo) << nombre;
    std::string minus = nombre;
    for (auto& ch : minus) ch = static_cast<char>(tolower(ch));
    EXPECT_EQ(texto("shift+" + minus), "shift+" + codigo) << minus;
    auto t = kit::tecla_de_codigo(codigo);
    ASSERT_TRUE(t) << codigo;
    EXPECT_EQ(kit::nombre_de_codigo(*t), codigo);
  }
  EXPECT_EQ(codigos.size(), kit::CANTIDAD_DE_TECLAS);
  // The code names of keys whose name is their own character are not names.
  EXPECT_EQ(texto("ARROW"), "ERROR " + no_reconocida("ARROW"));
  EXPECT_EQ(texto("NUMPADPLUSS"), "ERROR " + no_reconocida("NUMPADPLUSS"));
}

TEST(Combinacion, GramaticaYTextoDeLaCombinacion) {
  struct Caso {
    std::string entrada, esperado;
  };
  std::vector<Caso> casos = {
      {"Ctrl+Shift+K", "shift+control+KeyK"},
      {"Ctrl + Shift + K", "shift+control+KeyK"},
      {"CmdOrCtrl+K", "super+KeyK"},
      {"option+alt+commandorcontrol+super+ctrl+control+shift+Up",
       "shift+control+alt+super+ArrowUp"},
      {"Shift+Shift+A", "shift+KeyA"},
      {"F5", "F5"},
      {"super+F5", "super+F5"},
      {"A", "KeyA"},
      {"\t Ctrl\u00a0+\u3000k ", "control+KeyK"},  // Unicode blanks are trimmed
      {"\u017fhift+\u0131", "shift+KeyI"},         // upper-cased by full Unicode rules
      {"Ctrl++", "ERROR Found empty token while parsing hotkey: Ctrl++"},
      {"+A", "ERROR Found empty token while parsing hotkey: +A"},
      {"Ctrl+ +A", "ERROR Found empty token while parsing hotkey: Ctrl+ +A"},
      {"Ctrl+A+", "ERROR Found empty token while parsing hotkey: Ctrl+A+"},
      {"Ctrl+A+B", "ERROR " + formato_invalido("Ctrl+A+B")},
      {"A+Ctrl", "ERROR " + formato_invalido("A+Ctrl")},
      {"Ctrl+Shift", "ERROR " + formato_invalido("Ctrl+Shift")},
      {"Meta+A", "ERROR " + no_reconocida("Meta")},
      {"Ctrl+ Nada ", "ERROR " + no_reconocida("Nada")},
      {"", "ERROR " + no_reconocida("")},
      {" A", "ERROR " + no_reconocida(" A")},  // a single piece is never trimmed
      {"Shift", "ERROR " + no_reconocida("Shift")},
      {"Ctrl+\xff", "ERROR " + no_reconocida("\xff")},
  };
  for (auto& c : casos) EXPECT_EQ(texto(c.entrada), c.esperado) << c.entrada;
}

TEST(Combinacion, IgualdadEIdentificador) {
  auto a = analizar_combinacion("Ctrl+K");
  auto b = analizar_combinacion("control+KeyK");
  auto c = analizar_combinacion("Cmd+K");
  auto d = analizar_combinacion("super+KeyK");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*c, *d);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(a->id(), b->id());
  EXPECT_NE(a->id(), c->id());
  EXPECT_EQ(kit::descripcion_de_depuracion(*analizar_combinacion("Ctrl+Shift+K")),
            "Combinacion { modificadores: shift+control, tecla: KeyK, id: 393226 }");
  EXPECT_EQ(kit::descripcion_de_depuracion(Combinacion{0, Tecla::MediaPlayPause}),
            "Combinacion { modificadores: ninguno, tecla: MediaPlayPause, id: 95 }");
}

TEST(Combinacion, ClaseDeCadaTecla) {
  std::set<std::string> vigiladas, no_registrables;
  size_t registrables = 0;
  for (size_t i = 0; i < kit::CANTIDAD_DE_TECLAS; ++i) {
    auto t = static_cast<Tecla>(i);
    switch (kit::clase_de_tecla(t)) {
      case kit::ClaseDeTecla::registrable: ++registrables; break;
      case kit::ClaseDeTecla::multimedia_vigilada:
        vigiladas.insert(std::string(kit::nombre_de_codigo(t)));
        break;
      case kit::ClaseDeTecla::no_registrable:
        no_registrables.insert(std::string(kit::nombre_de_codigo(t)));
        break;
    }
  }
  EXPECT_EQ(vigiladas,
            (std::set<std::string>{"MediaPlayPause", "MediaTrackNext", "MediaTrackPrevious"}));
  EXPECT_EQ(no_registrables,
            (std::set<std::string>{"F21", "F22", "F23", "F24", "ScrollLock", "Pause", "MediaPlay",
                                   "MediaPause", "MediaStop"}));
  EXPECT_EQ(registrables, 105u);
  EXPECT_EQ(kit::clase_de_tecla(Tecla::F20), kit::ClaseDeTecla::registrable);
  EXPECT_EQ(kit::clase_de_tecla(Tecla::AudioVolumeMute), kit::ClaseDeTecla::registrable);
}

TEST(Combinacion, RecortarBlancos) {
  EXPECT_EQ(kit::recortar_blancos("  a b \n"), "a b");
  EXPECT_EQ(kit::recortar_blancos("\u2003\u00a0x\u2029"), "x");
  EXPECT_EQ(kit::recortar_blancos("\u200bx"), "\u200bx");  // zero-width space is no White_Space
  EXPECT_EQ(kit::recortar_blancos(" \t "), "");
  EXPECT_EQ(kit::recortar_blancos("x\xa0"), "x\xa0");  // a stray continuation byte stays
}

// The fixed key table: physical positions, never the current layout's
// symbols, so that "KeyQ" is the key beside Tab on any layout.
#include "kit/gtk/teclas.hpp"

#include <array>

namespace kit::gtk {

namespace {

// One row per key: its Linux evdev code and the keysym name it carries on a US layout.
struct Fila {
  unsigned evdev;
  std::string_view simbolo;
};

// In the order of Tecla; the codes are those of linux/input-event-codes.h.
constexpr std::array<Fila, CANTIDAD_DE_TECLAS> TABLA = {{
    {30, "a"},  // KeyA
    {48, "b"},
    {46, "c"},
    {32, "d"},
    {18, "e"},
    {33, "f"},
    {34, "g"},
    {35, "h"},
    {23, "i"},
    {36, "j"},
    {37, "k"},
    {38, "l"},
    {50, "m"},
    {49, "n"},
    {24, "o"},
    {25, "p"},
    {16, "q"},
    {19, "r"},
    {31, "s"},
    {20, "t"},
    {22, "u"},
    {47, "v"},
    {17, "w"},
    {45, "x"},
    {21, "y"},
    {44, "z"},  // KeyZ
    {11, "0"},  // Digit0
    {2, "1"},
    {3, "2"},
    {4, "3"},
    {5, "4"},
    {6, "5"},
    {7, "6"},
    {8, "7"},
    {9, "8"},
    {10, "9"},   // Digit9
    {59, "F1"},  // F1
    {60, "F2"},
    {61, "F3"},
    {62, "F4"},
    {63, "F5"},
    {64, "F6"},
    {65, "F7"},
    {66, "F8"},
    {67, "F9"},
    {68, "F10"},
    {87, "F11"},
    {88, "F12"},
    {183, "F13"},
    {184, "F14"},
    {185, "F15"},
    {186, "F16"},
    {187, "F17"},
    {188, "F18"},
    {189, "F19"},
    {190, "F20"},
    {191, "F21"},
    {192, "F22"},
    {193, "F23"},
    {194, "F24"},
    {82, "KP_0"},  // Numpad0
    {79, "KP_1"},
    {80, "KP_2"},
    {81, "KP_3"},
    {75, "KP_4"},
    {76, "KP_5"},
    {77, "KP_6"},
    {71, "KP_7"},
    {72, "KP_8"},
    {73, "KP_9"},
    {41, "grave"},  // Backquote
    {43, "backslash"},
    {26, "bracketleft"},
    {27, "bracketright"},
    {51, "comma"},
    {13, "equal"},
    {12, "minus"},
    {52, "period"},
    {40, "apostrophe"},
    {39, "semicolon"},
    {53, "slash"},
    {14, "BackSpace"},
    {58, "Caps_Lock"},
    {28, "Return"},
    {57, "space"},
    {15, "Tab"},
    {111, "Delete"},
    {107, "End"},
    {102, "Home"},
    {110, "Insert"},
    {109, "Page_Down"},
    {104, "Page_Up"},
    {69, "Num_Lock"},
    {99, "Print"},
    {70, "Scroll_Lock"},
    {164, "XF86AudioPlay"},   // MediaPlayPause
    {200, "XF86AudioPlay"},   // MediaPlay
    {201, "XF86AudioPause"},  // MediaPause
    {166, "XF86AudioStop"},   // MediaStop
    {163, "XF86AudioNext"},   // MediaTrackNext
    {108, "Down"},
    {105, "Left"},
    {106, "Right"},
    {103, "Up"},
    {78, "KP_Add"},
    {83, "KP_Decimal"},
    {98, "KP_Divide"},
    {96, "KP_Enter"},
    {117, "KP_Equal"},
    {55, "KP_Multiply"},
    {74, "KP_Subtract"},
    {1, "Escape"},
    {119, "Pause"},
    {165, "XF86AudioPrev"},  // MediaTrackPrevious
    {114, "XF86AudioLowerVolume"},
    {115, "XF86AudioRaiseVolume"},
    {113, "XF86AudioMute"},
}};

}  // namespace

// Indexed by the Tecla's numeric value. For KeyA, index 0 gives 30, and codigo_x11 then gives 38.
// Any value past the table gives 0. Because the array is sized CANTIDAD_DE_TECLAS, extra rows fail
// to compile, while missing rows leave the last keys as code 0 with an empty name.
unsigned codigo_evdev(Tecla t) {
  auto i = static_cast<size_t>(t);
  return i < TABLA.size() ? TABLA[i].evdev : 0;
}

// Gives an empty view outside the table. Two rows share a name (MediaPlayPause and MediaPlay both
// give XF86AudioPlay), so a keysym name cannot be traced back to a single Tecla, while the evdev
// codes still tell them apart.
std::string_view simbolo_us(Tecla t) {
  auto i = static_cast<size_t>(t);
  return i < TABLA.size() ? TABLA[i].simbolo : std::string_view();
}

}  // namespace kit::gtk

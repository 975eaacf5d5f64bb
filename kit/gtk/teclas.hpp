// The keys of a combination as Linux names them: the evdev code of each
// physical key (the same on every layout; X keycode = evdev code + 8) and the
// keysym it carries on a US layout, for desktops that take keysym names.
#pragma once

#include <string_view>

#include "kit/nucleo/combinacion.hpp"

namespace kit::gtk {

// The key's evdev code (KEY_Q is 16); 0 for none.
unsigned codigo_evdev(Tecla t);
inline unsigned codigo_x11(Tecla t) {
  unsigned c = codigo_evdev(t);
  return c ? c + 8 : 0;
}

// The keysym name (xkbcommon's, without XKB_KEY_) on that key in a US
// layout: "q", "1", "F13", "Page_Down", "KP_Enter", "XF86AudioPlay".
std::string_view simbolo_us(Tecla t);

}  // namespace kit::gtk

// The GTK toolkit's part of the facilities (kit/instalaciones_comunes.hpp):
// window state from GTK and GDK, maximize, moving a window with the pointer,
// WebKit's inspector, the pointer's place, an event for one window's page.
//
// The application installs the facilities when it builds its channel:
//   instalar_instalaciones_comunes(instalaciones, kit::gtk::extension_gtk());
#pragma once

#include <memory>

#include "kit/comun/comun.hpp"

namespace kit::gtk {

std::shared_ptr<ExtensionDelToolkit> extension_gtk();

}  // namespace kit::gtk

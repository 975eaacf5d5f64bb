// Helpers for the tests of the real toolkit. The tests of a program run on a
// worker thread while the application's loop runs on the main thread, so
// every toolkit call a test makes is a call from another thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/contexto.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/kit.hpp"

namespace prueba {

// Builds the application from `contexto` and `constructor`, runs its loop,
// and runs every test once it is ready; the exit status is gtest's.
int correr_en_aplicacion(int argc, char** argv, kit::Contexto contexto,
                         kit::Constructor constructor = {});
std::shared_ptr<kit::gtk::AplicacionGtk> app();

// Polls `condicion` until it holds or `limite` passes.
bool esperar_hasta(const std::function<bool()>& condicion,
                   std::chrono::milliseconds limite = std::chrono::seconds(20));

// Runs JavaScript in the window's page; the value as JSON text.
kit::Resultado<std::string> evaluar(kit::Ventana& ventana, const std::string& js);
// Runs `cuerpo` as the body of an async function in the page and waits for
// the promise it returns; the value as JSON text.
kit::Resultado<std::string> llamar_js(kit::Ventana& ventana, const std::string& cuerpo);
// The same in the script world `mundo` of the page's main frame.
kit::Resultado<std::string> llamar_js_en_mundo(kit::Ventana& ventana, const std::string& cuerpo,
                                               const std::string& mundo);
// Waits until the window's page has loaded.
bool esperar_carga(kit::Ventana& ventana);
// Makes the window's web context trust the certificate `pem` for 127.0.0.1
// and localhost, as a test server's; false when it does not read.
bool confiar_en_el_certificado(kit::Ventana& ventana, const std::string& pem);

// What the X server knows of a window: absolute position, size, mapped.
struct GeometriaX {
  int x = 0, y = 0;
  unsigned ancho = 0, alto = 0;
  bool visible = false;
};
unsigned long xid_de(kit::Ventana& ventana);
std::optional<GeometriaX> geometria_x(unsigned long xid);
// A pixel of the window's contents, as the X server has it.
std::optional<kit::ColorRgba> pixel_x(unsigned long xid, int x, int y);
// The window that has the X input focus.
unsigned long foco_x();
// Whether the focus is in the window: on it or on a window inside it (GDK's
// focus window, which a window manager's WM_TAKE_FOCUS leads GDK to focus).
bool foco_en(unsigned long xid);

// Runs a shell command; its exit status.
int orden(const std::string& linea);
// What a shell command writes to its standard output.
std::string salida_de(const std::string& linea);
// A property of a window (0: the root window) as xprop reads it, its values
// after "=" split at commas and trimmed; empty when it is not set.
std::vector<std::string> propiedad_x(unsigned long xid, const std::string& nombre,
                                     const std::string& formato = "");

// A property of 32-bit items (cardinals, windows) read through Xlib; empty
// when it is not set. Atoms come as their names through atomos_x.
std::vector<unsigned long> propiedad_32_x(unsigned long xid, const std::string& nombre);
std::vector<std::string> atomos_x(unsigned long xid, const std::string& nombre);
// What a window manager keeps on the windows and on the root: the window's
// _NET_WM_STATE, its frame (left, right, top, bottom), the managed windows
// bottom first (_NET_CLIENT_LIST_STACKING); a manager is running when the
// root names its check window.
std::vector<std::string> estado_x(unsigned long xid);
std::vector<unsigned long> marco_x(unsigned long xid);
std::vector<unsigned long> pila_x();
bool hay_gestor_de_ventanas();

// A window setting with the defaults the tests start from.
kit::AjustesDeVentana ajustes(std::string etiqueta, std::string url = "about:blank");

}  // namespace prueba

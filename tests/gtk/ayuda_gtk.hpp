// Helpers for the tests of the real toolkit. The tests of a program run on a
// worker thread while the application's loop runs on the main thread, so
// every toolkit call a test makes is a call from another thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/contexto.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/kit.hpp"

namespace prueba {

// Builds the application from `contexto` and `constructor`, runs its loop,
// and runs every test once it is ready; the exit status is gtest's.
int correr_en_aplicacion(int argc, char** argv, kit::Contexto contexto, kit::Constructor constructor = {});
std::shared_ptr<kit::gtk::AplicacionGtk> app();

// Polls `condicion` until it holds or `limite` passes.
bool esperar_hasta(const std::function<bool()>& condicion,
                   std::chrono::milliseconds limite = std::chrono::seconds(20));

// Runs JavaScript in the window's page; the value as JSON text.
kit::Resultado<std::string> evaluar(kit::Ventana& ventana, const std::string& js);
// Runs `cuerpo` as the body of an async function in the page and waits for
// the promise it returns; the value as JSON text.
kit::Resultado<std::string> llamar_js(kit::Ventana& ventana, const std::string& cuerpo);
// Waits until the window's page has loaded.
bool esperar_carga(kit::Ventana& ventana);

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

// Runs a shell command; its exit status.
int orden(const std::string& linea);

// A window setting with the defaults the tests start from.
kit::AjustesDeVentana ajustes(std::string etiqueta, std::string url = "about:blank");

}  // namespace prueba

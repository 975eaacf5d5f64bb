// Global shortcuts on a real X server: grabs on the root window, key presses
// sent with xdotool, and another client holding a combination first.
#include <gtest/gtest.h>
// clang-format off
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on

#include <mutex>
#include <vector>

#include "ayuda_gtk.hpp"
#include "kit/combinacion.hpp"

using prueba::app;

namespace {

struct Aviso {
  kit::Combinacion combinacion;
  kit::EstadoDePulsacion estado;
  bool en_el_bucle;
};
std::mutex m;
std::vector<Aviso> avisos;

std::vector<Aviso> recibidos() {
  std::lock_guard l(m);
  return avisos;
}
void olvidar() {
  std::lock_guard l(m);
  avisos.clear();
}

kit::Combinacion combinacion(const char* texto) { return kit::analizar_combinacion(texto).value(); }

// Another X client, to hold grabs of its own and to see ours.
class OtroCliente {
 public:
  OtroCliente() : d_(XOpenDisplay(nullptr)) {}
  ~OtroCliente() { XCloseDisplay(d_); }
  // Whether X let it grab the key with exactly these modifiers.
  bool agarrar(KeySym simbolo, unsigned mascara) {
    fallo_ = false;
    XSync(d_, False);
    auto anterior = XSetErrorHandler([](Display*, XErrorEvent*) {
      fallo_ = true;
      return 0;
    });
    XGrabKey(d_, XKeysymToKeycode(d_, simbolo), mascara, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    XSetErrorHandler(anterior);
    return !fallo_;
  }
  void soltar(KeySym simbolo, unsigned mascara) {
    XUngrabKey(d_, XKeysymToKeycode(d_, simbolo), mascara, DefaultRootWindow(d_));
    XSync(d_, False);
  }

 private:
  Display* d_;
  static inline bool fallo_ = false;
};

bool esperar_avisos(size_t n) {
  return prueba::esperar_hasta([&] { return recibidos().size() >= n; });
}

}  // namespace

TEST(AtajosX11, UnaCombinacionRegistradaLlegaAlManejadorEnElBucle) {
  auto& s = app()->atajos_globales();
  olvidar();
  auto k = combinacion("ctrl+shift+KeyK");
  ASSERT_TRUE(s.registrar(k));
  EXPECT_EQ(s.registradas(), std::vector<kit::Combinacion>{k});
  ASSERT_EQ(prueba::orden("xdotool key ctrl+shift+k"), 0);
  ASSERT_TRUE(esperar_avisos(2));
  auto r = recibidos();
  EXPECT_EQ(r[0].combinacion, k);
  EXPECT_EQ(r[0].estado, kit::EstadoDePulsacion::pulsada);
  EXPECT_EQ(r[1].estado, kit::EstadoDePulsacion::soltada);
  EXPECT_TRUE(r[0].en_el_bucle && r[1].en_el_bucle);

  // With NumLock and CapsLock on, the same keys still reach it.
  olvidar();
  ASSERT_EQ(prueba::orden("xdotool key Num_Lock key Caps_Lock"), 0);
  ASSERT_EQ(prueba::orden("xdotool key ctrl+shift+k"), 0);
  EXPECT_TRUE(esperar_avisos(2));
  ASSERT_EQ(prueba::orden("xdotool key Num_Lock key Caps_Lock"), 0);
  EXPECT_EQ(recibidos().at(0).combinacion, k);
  ASSERT_TRUE(s.desregistrar_todo());
}

TEST(AtajosX11, ElSistemaLaGuardaParaNosotrosHastaDesregistrarTodo) {
  auto& s = app()->atajos_globales();
  OtroCliente otro;
  ASSERT_TRUE(s.registrar(combinacion("alt+F5")));
  ASSERT_TRUE(s.registrar(combinacion("super+Digit1")));
  EXPECT_FALSE(otro.agarrar(XK_F5, Mod1Mask)) << "held by us, system-wide";
  EXPECT_FALSE(otro.agarrar(XK_F5, Mod1Mask | Mod2Mask)) << "NumLock variant too";
  EXPECT_FALSE(otro.agarrar(XK_1, Mod4Mask | LockMask)) << "CapsLock variant too";
  ASSERT_TRUE(s.desregistrar_todo());
  EXPECT_TRUE(s.registradas().empty());
  EXPECT_TRUE(otro.agarrar(XK_F5, Mod1Mask)) << "released";
  EXPECT_TRUE(otro.agarrar(XK_1, Mod4Mask | LockMask));
}

TEST(AtajosX11, LosRechazosDicenPorQue) {
  auto& s = app()->atajos_globales();
  auto f21 = s.registrar(combinacion("ctrl+F21"));
  ASSERT_FALSE(f21);
  EXPECT_EQ(f21.error(), "Unable to register hotkey: Unknown scancode for F21");
  auto pausa = s.registrar(combinacion("ctrl+Pause"));
  ASSERT_FALSE(pausa);
  EXPECT_EQ(pausa.error(), "Unable to register hotkey: Unknown scancode for Pause");

  // Another program holds it already.
  OtroCliente otro;
  ASSERT_TRUE(otro.agarrar(XK_j, ControlMask | Mod1Mask));
  auto j = s.registrar(combinacion("ctrl+alt+KeyJ"));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), "Unable to register hotkey: RegisterEventHotKey failed for KeyJ");
  EXPECT_TRUE(s.registradas().empty());
  otro.soltar(XK_j, ControlMask | Mod1Mask);
  // What we grabbed of the other variants was given back.
  EXPECT_TRUE(otro.agarrar(XK_j, ControlMask | Mod1Mask | Mod2Mask));
  otro.soltar(XK_j, ControlMask | Mod1Mask | Mod2Mask);
  EXPECT_TRUE(s.registrar(combinacion("ctrl+alt+KeyJ")));
  ASSERT_TRUE(s.desregistrar_todo());
}

TEST(AtajosX11, LasTeclasMultimediaSeVigilanUnaVez) {
  auto& s = app()->atajos_globales();
  olvidar();
  auto play = combinacion("MediaPlayPause");
  ASSERT_TRUE(s.registrar(play));
  auto otra = s.registrar(play);
  ASSERT_FALSE(otra);
  EXPECT_EQ(otra.error(), "HotKey already registered: " + kit::descripcion_de_depuracion(play));
  ASSERT_EQ(prueba::orden("xdotool key XF86AudioPlay"), 0);
  ASSERT_TRUE(esperar_avisos(1));
  EXPECT_EQ(recibidos()[0].combinacion, play);
  // An ordinary key registered twice is simply registered.
  ASSERT_TRUE(s.registrar(combinacion("ctrl+KeyQ")));
  ASSERT_TRUE(s.registrar(combinacion("ctrl+KeyQ")));
  EXPECT_EQ(s.registradas().size(), 2u);
  ASSERT_TRUE(s.desregistrar_todo());
}

TEST(AtajosX11, DesdeOtroHiloSeRegistraEnElBucle) {
  // The tests run off the loop; registering waited for the loop's answer,
  // which an on-loop call gives at once.
  auto r = app()->en_el_bucle_y_esperar([] { return app()->atajos_globales().registrar(combinacion("shift+F8")); });
  EXPECT_TRUE(r);
  EXPECT_TRUE(app()->atajos_globales().desregistrar_todo());
}

int main(int argc, char** argv) {
  kit::Constructor c;
  c.gancho([](kit::Aplicacion& a) -> kit::Resultado<void> {
    a.atajos_globales().fijar_manejador([](kit::Aplicacion& a, const kit::Combinacion& k, kit::EstadoDePulsacion e) {
      std::lock_guard l(m);
      avisos.push_back({k, e, a.en_hilo_del_bucle()});
    });
    return {};
  });
  return prueba::correr_en_aplicacion(argc, argv, kit::Contexto{}, std::move(c));
}

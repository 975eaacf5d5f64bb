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
#include "kit/nucleo/combinacion.hpp"

using prueba::app;

namespace {

// One call of the shortcut handler: which combination, pressed or released, and whether it ran on
// the loop thread.
struct Aviso {
  kit::Combinacion combinacion;
  kit::EstadoDePulsacion estado;
  bool en_el_bucle;
};
// Guards `avisos`: the handler appends from the application's thread while tests read from theirs.
std::mutex m;
std::vector<Aviso> avisos;

// Returns a copy taken under the lock, so callers can index it without holding `m`.
std::vector<Aviso> recibidos() {
  std::lock_guard l(m);
  return avisos;
}
// Tests call this first so indexes 0, 1, … count from their own key presses.
void olvidar() {
  std::lock_guard l(m);
  avisos.clear();
}

kit::Combinacion combinacion(const char* texto) { return kit::analizar_combinacion(texto).value(); }

// Another X client, to hold grabs of its own and to see ours.
class OtroCliente {
 public:
  // A separate connection to the same display, so X treats its grabs as another client's.
  OtroCliente() : d_(XOpenDisplay(nullptr)) {}
  ~OtroCliente() { XCloseDisplay(d_); }
  // Whether X let it grab the key with exactly these modifiers.
  bool agarrar(KeySym simbolo, unsigned mascara) {
    return agarrar_codigo(XKeysymToKeycode(d_, simbolo), mascara);
  }
  // The first `XSync` drains earlier errors so they do not reach the temporary handler. The second
  // waits for the server's reply, so a BadAccess from a key someone else already holds arrives
  // while the handler is installed. The previous handler is then restored.
  bool agarrar_codigo(unsigned codigo, unsigned mascara) {
    fallo_ = false;
    XSync(d_, False);
    auto anterior = XSetErrorHandler([](Display*, XErrorEvent*) {
      fallo_ = true;
      return 0;
    });
    XGrabKey(d_, static_cast<int>(codigo), mascara, DefaultRootWindow(d_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d_, False);
    XSetErrorHandler(anterior);
    return !fallo_;
  }
  void soltar(KeySym simbolo, unsigned mascara) {
    soltar_codigo(XKeysymToKeycode(d_, simbolo), mascara);
  }
  void soltar_codigo(unsigned codigo, unsigned mascara) {
    // The trailing sync makes sure the ungrab has reached the server before the caller tries to
    // grab again.
    XUngrabKey(d_, static_cast<int>(codigo), mascara, DefaultRootWindow(d_));
    XSync(d_, False);
  }

 private:
  Display* d_;
  // Static because the error handler is a captureless lambda turned into a plain function pointer
  // and cannot reach an instance.
  static inline bool fallo_ = false;
};

// Polls until at least `n` notices are in; extra ones do not make it fail.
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
  // xdotool sends a press and a release, hence two notices in that order, both expected on the
  // loop thread.
  ASSERT_EQ(prueba::orden("xdotool key ctrl+shift+k"), 0);
  ASSERT_TRUE(esperar_avisos(2));
  auto r = recibidos();
  EXPECT_EQ(r[0].combinacion, k);
  EXPECT_EQ(r[0].estado, kit::EstadoDePulsacion::pulsada);
  EXPECT_EQ(r[1].estado, kit::EstadoDePulsacion::soltada);
  EXPECT_TRUE(r[0].en_el_bucle && r[1].en_el_bucle);

  // With NumLock and CapsLock on, the same keys still reach it.
  olvidar();
  // Turns both locks on; the same command at 304 turns them off again, so later tests start
  // unlocked.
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
  // On this keymap Mod1 is alt, Mod2 NumLock, Mod4 super and LockMask CapsLock: the program must
  // hold the lock variants as well as the plain one.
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
  // The other client takes ctrl+alt+j first, so our grab of that exact mask is refused.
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

TEST(AtajosX11, CadaTeclaDeLaTablaSeRegistraSalvoLasQueNoTienenCodigo) {
  auto& s = app()->atajos_globales();
  std::vector<std::string> rechazadas;
  for (size_t i = 0; i < kit::CANTIDAD_DE_TECLAS; ++i) {
    // Casting each index to `Tecla` walks the table in its own order, which is also the order the
    // nine rejected names are expected in.
    kit::Combinacion c{kit::mod_control | kit::mod_alt, static_cast<kit::Tecla>(i)};
    auto r = s.registrar(c);
    std::string nombre(kit::nombre_de_codigo(c.tecla));
    if (r) continue;
    EXPECT_EQ(r.error(), "Unable to register hotkey: Unknown scancode for " + nombre);
    rechazadas.push_back(nombre);
  }
  EXPECT_EQ(rechazadas,
            (std::vector<std::string>{"F21", "F22", "F23", "F24", "ScrollLock", "MediaPlay",
                                      "MediaPause", "MediaStop", "Pause"}));
  EXPECT_EQ(s.registradas().size(), kit::CANTIDAD_DE_TECLAS - rechazadas.size());

  // Each is held on its physical key: the stock keymap's key codes, F13 to
  // F20 included (which carry XF86Tools and the like, no F13 symbol).
  OtroCliente otro;
  struct Caso {
    const char* tecla;
    unsigned codigo;
  };
  // Key codes of the stock keymap. F13 to F20 sit on 191 to 198 even though their symbols are XF86
  // ones, so the program must map by physical key, not by symbol.
  for (auto [tecla, codigo] : std::initializer_list<Caso>{{"KeyQ", 24},
                                                          {"KeyA", 38},
                                                          {"Digit1", 10},
                                                          {"Backquote", 49},
                                                          {"F1", 67},
                                                          {"F12", 96},
                                                          {"F13", 191},
                                                          {"F20", 198},
                                                          {"Numpad0", 90},
                                                          {"NumpadEnter", 104},
                                                          {"ArrowUp", 111},
                                                          {"PrintScreen", 107},
                                                          {"MediaPlayPause", 172},
                                                          {"MediaTrackPrevious", 173},
                                                          {"AudioVolumeMute", 121}}) {
    EXPECT_FALSE(otro.agarrar_codigo(codigo, ControlMask | Mod1Mask)) << tecla << " on " << codigo;
  }
  ASSERT_TRUE(s.desregistrar_todo());
  // 191 is F13; the other client gives it back right away.
  EXPECT_TRUE(otro.agarrar_codigo(191, ControlMask | Mod1Mask)) << "released";
  otro.soltar_codigo(191, ControlMask | Mod1Mask);
}

TEST(AtajosX11, F13SePulsaComoF13) {
  auto& s = app()->atajos_globales();
  olvidar();
  for (const char* f : {"ctrl+F13", "ctrl+F20", "super+F17"})
    ASSERT_TRUE(s.registrar(combinacion(f))) << f;
  // Raw key codes: 191 is F13, 195 F17, 198 F20. Each key gives a press and a release, so the
  // presses land at 0, 2 and 4 in the order sent.
  ASSERT_EQ(prueba::orden("xdotool key ctrl+191 key super+195 key ctrl+198"), 0);
  ASSERT_TRUE(esperar_avisos(6));
  auto r = recibidos();
  EXPECT_EQ(r[0].combinacion, combinacion("ctrl+F13"));
  EXPECT_EQ(r[2].combinacion, combinacion("super+F17"));
  EXPECT_EQ(r[4].combinacion, combinacion("ctrl+F20"));
  ASSERT_TRUE(s.desregistrar_todo());
}

TEST(AtajosX11, LaTeclaEsLaFisicaAunqueCambieElMapa) {
  auto& s = app()->atajos_globales();
  olvidar();
  // "a" on the key beside Tab and "q" where "a" was, as on a French layout.
  struct MapaCambiado {
    MapaCambiado() {
      cambiado = prueba::orden("xmodmap -e 'keycode 24 = a A' -e 'keycode 38 = q Q'") == 0;
    }
    ~MapaCambiado() { prueba::orden("xmodmap -e 'keycode 24 = q Q' -e 'keycode 38 = a A'"); }
    bool cambiado;
  } mapa;
  ASSERT_TRUE(mapa.cambiado);
  auto kq = combinacion("ctrl+KeyQ");
  auto ka = combinacion("ctrl+KeyA");
  EXPECT_TRUE(s.registrar(kq));
  EXPECT_TRUE(s.registrar(ka));
  ASSERT_EQ(prueba::orden("xdotool key ctrl+24"), 0);
  ASSERT_TRUE(esperar_avisos(2));
  EXPECT_EQ(recibidos()[0].combinacion, kq);
  // Typing "a" now presses keycode 24 too: still KeyQ.
  ASSERT_EQ(prueba::orden("xdotool key ctrl+a key ctrl+q"), 0);
  ASSERT_TRUE(esperar_avisos(6));
  auto r = recibidos();
  EXPECT_EQ(r[2].combinacion, kq);
  EXPECT_EQ(r[4].combinacion, ka);
  ASSERT_TRUE(s.desregistrar_todo());
}

TEST(AtajosX11, LasTeclasMultimediaSeVigilanUnaVez) {
  auto& s = app()->atajos_globales();
  olvidar();
  auto play = combinacion("MediaPlayPause");
  ASSERT_TRUE(s.registrar(play));
  // A second registration of a media key is refused with the combination's debug text.
  auto otra = s.registrar(play);
  ASSERT_FALSE(otra);
  EXPECT_EQ(otra.error(), "HotKey already registered: " + kit::descripcion_de_depuracion(play));
  ASSERT_EQ(prueba::orden("xdotool key XF86AudioPlay"), 0);
  ASSERT_TRUE(esperar_avisos(1));
  EXPECT_EQ(recibidos()[0].combinacion, play);
  // An ordinary key registered twice is simply registered.
  ASSERT_TRUE(s.registrar(combinacion("ctrl+KeyQ")));
  ASSERT_TRUE(s.registrar(combinacion("ctrl+KeyQ")));
  // Two entries: the media key and ctrl+KeyQ listed once, even though it was registered twice.
  EXPECT_EQ(s.registradas().size(), 2u);
  ASSERT_TRUE(s.desregistrar_todo());
}

TEST(AtajosX11, DesdeOtroHiloSeRegistraEnElBucle) {
  // The tests run off the loop; registering waited for the loop's answer,
  // which an on-loop call gives at once.
  auto r = app()->en_el_bucle_y_esperar(
      [] { return app()->atajos_globales().registrar(combinacion("shift+F8")); });
  EXPECT_TRUE(r);
  EXPECT_TRUE(app()->atajos_globales().desregistrar_todo());
}

int main(int argc, char** argv) {
  kit::Constructor c;
  // The hook runs when the application starts and installs the handler before any test registers a
  // shortcut. Each call records the combination, the state and whether it ran on the loop thread.
  c.gancho([](kit::Aplicacion& a) -> kit::Resultado<void> {
    a.atajos_globales().fijar_manejador(
        [](kit::Aplicacion& a, const kit::Combinacion& k, kit::EstadoDePulsacion e) {
          std::lock_guard l(m);
          avisos.push_back({k, e, a.en_hilo_del_bucle()});
        });
    return {};
  });
  // An empty `Contexto`: these tests need no windows, only the shortcut facility.
  return prueba::correr_en_aplicacion(argc, argv, kit::Contexto{}, std::move(c));
}

// Global shortcuts on X11: passive key grabs on the root window, through a
// connection of our own whose socket the GLib loop watches. Keys are grabbed
// by their physical key code from the fixed table (teclas.cpp), not through
// the layout's symbols: F13 to F20 carry no F13 symbol on the stock keymap,
// and "KeyQ" is the key beside Tab whatever it types.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "kit/base/formato.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/gtk/teclas.hpp"
#include "kit/nucleo/combinacion.hpp"

namespace kit::gtk {

namespace {

// BadAccess from a grab arrives asynchronously; the handler is installed
// around the grab and an XSync, on the loop's thread only.
Display* pantalla_vigilada = nullptr;
bool hubo_error = false;
int (*manejador_anterior)(Display*, XErrorEvent*) = nullptr;

int al_error_de_x(Display* d, XErrorEvent* e) {
  if (d == pantalla_vigilada) {
    hubo_error = true;
    return 0;
  }
  return manejador_anterior ? manejador_anterior(d, e) : 0;
}

class TrampaDeErrores {
 public:
  explicit TrampaDeErrores(Display* d) {
    XSync(d, False);
    pantalla_vigilada = d;
    hubo_error = false;
    manejador_anterior = XSetErrorHandler(al_error_de_x);
    d_ = d;
  }
  // Syncs, restores the previous handler and tells whether an error came.
  bool terminar() {
    XSync(d_, False);
    XSetErrorHandler(manejador_anterior);
    pantalla_vigilada = nullptr;
    return std::exchange(hubo_error, false);
  }

 private:
  Display* d_;
};

struct Registrada {
  Combinacion combinacion;
  KeyCode codigo;
  unsigned mascara;
};

class ServicioDeAtajosX11 : public ServicioDeAtajos {
 public:
  explicit ServicioDeAtajosX11(AplicacionGtk& app) : app_(app) {}
  ~ServicioDeAtajosX11() override {
    if (vigilancia_) g_source_remove(vigilancia_);
    if (x_) XCloseDisplay(x_);
  }

  Resultado<void> desregistrar_todo() override {
    std::vector<Registrada> soltar;
    {
      std::lock_guard l(m_);
      soltar.swap(registro_);
      pulsadas_.clear();
    }
    return en_el_bucle([this, soltar]() -> Resultado<void> {
      if (!x_) return {};
      std::optional<Combinacion> fallida;
      for (const auto& r : soltar) {
        TrampaDeErrores t(x_);
        soltar_agarres(r.codigo, r.mascara);
        if (t.terminar() && !fallida) fallida = r.combinacion;
      }
      programar_lectura();
      if (fallida)
        return std::unexpected(
            formatear("Failed to unregister hotkey: {}", descripcion_de_depuracion(*fallida)));
      return {};
    });
  }

  Resultado<void> registrar(const Combinacion& c) override {
    return en_el_bucle([this, c]() -> Resultado<void> { return registrar_en_el_bucle(c); });
  }

  std::vector<Combinacion> registradas() override {
    std::lock_guard l(m_);
    std::vector<Combinacion> r;
    for (const auto& e : registro_) r.push_back(e.combinacion);
    return r;
  }

  void fijar_manejador(ManejadorDePulsaciones manejador) override {
    std::lock_guard l(m_);
    manejador_ = std::move(manejador);
  }

 private:
  // Runs on the loop, waiting for it from elsewhere. A loop that is gone
  // leaves the request unanswered, as a closed channel would.
  template <class F>
  Resultado<void> en_el_bucle(F f) {
    if (app_.en_hilo_del_bucle()) return f();
    if (app_.bucle_terminado())
      return std::unexpected(std::string("receiving on a closed channel"));
    return app_.en_el_bucle_y_esperar(std::move(f));
  }

  bool abrir() {
    if (x_) return true;
    x_ = XOpenDisplay(nullptr);
    if (!x_) return false;
    Bool detectable = False;
    // Held keys repeat as presses only, without the fake releases between.
    XkbSetDetectableAutoRepeat(x_, True, &detectable);
    leer_mascaras();
    vigilancia_ = g_unix_fd_add(ConnectionNumber(x_), G_IO_IN, al_poder_leer, this);
    return true;
  }

  // Which ModN bits Alt, Super and NumLock sit on in this keymap.
  void leer_mascaras() {
    alt_ = Mod1Mask;
    super_ = Mod4Mask;
    bloq_num_ = Mod2Mask;
    XModifierKeymap* mapa = XGetModifierMapping(x_);
    if (!mapa) return;
    unsigned encontrados_alt = 0, encontrados_super = 0, encontrados_num = 0;
    for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
      for (int k = 0; k < mapa->max_keypermod; ++k) {
        KeyCode codigo = mapa->modifiermap[mod * mapa->max_keypermod + k];
        if (!codigo) continue;
        KeySym s = XkbKeycodeToKeysym(x_, codigo, 0, 0);
        unsigned bit = 1u << mod;
        if (s == XK_Alt_L || s == XK_Alt_R) encontrados_alt |= bit;
        if (s == XK_Super_L || s == XK_Super_R) encontrados_super |= bit;
        if (s == XK_Num_Lock) encontrados_num |= bit;
      }
    }
    XFreeModifiermap(mapa);
    if (encontrados_alt) alt_ = encontrados_alt;
    if (encontrados_super) super_ = encontrados_super;
    if (encontrados_num) bloq_num_ = encontrados_num;
  }

  unsigned mascara_de(uint8_t m) const {
    unsigned r = 0;
    if (m & mod_shift) r |= ShiftMask;
    if (m & mod_control) r |= ControlMask;
    if (m & mod_alt) r |= alt_;
    if (m & mod_super) r |= super_;
    return r;
  }

  // One grab per lock state: none, CapsLock, NumLock, both.
  std::array<unsigned, 4> variantes(unsigned mascara) const {
    return {mascara, mascara | LockMask, mascara | bloq_num_, mascara | LockMask | bloq_num_};
  }

  void soltar_agarres(KeyCode codigo, unsigned mascara) {
    Window raiz = DefaultRootWindow(x_);
    for (unsigned v : variantes(mascara)) XUngrabKey(x_, codigo, v, raiz);
  }

  Resultado<void> registrar_en_el_bucle(const Combinacion& c) {
    std::string nombre(nombre_de_codigo(c.tecla));
    ClaseDeTecla clase = clase_de_tecla(c.tecla);
    unsigned codigo_fisico = codigo_x11(c.tecla);
    if (clase == ClaseDeTecla::no_registrable || codigo_fisico == 0) {
      return std::unexpected(
          formatear("Unable to register hotkey: Unknown scancode for {}", nombre));
    }
    bool multimedia = clase == ClaseDeTecla::multimedia_vigilada;
    auto rechazo = [&] {
      if (multimedia) return std::string("Failed to watch media key event");
      return formatear("Unable to register hotkey: RegisterEventHotKey failed for {}", nombre);
    };
    if (multimedia) {
      std::lock_guard l(m_);
      for (const auto& r : registro_) {
        if (r.combinacion == c)
          return std::unexpected(
              formatear("HotKey already registered: {}", descripcion_de_depuracion(c)));
      }
    }
    if (!abrir()) return std::unexpected(rechazo());
    int minimo = 0, maximo = 0;
    XDisplayKeycodes(x_, &minimo, &maximo);
    if (static_cast<int>(codigo_fisico) < minimo || static_cast<int>(codigo_fisico) > maximo)
      return std::unexpected(rechazo());
    auto codigo = static_cast<KeyCode>(codigo_fisico);
    unsigned mascara = mascara_de(c.modificadores);
    Window raiz = DefaultRootWindow(x_);
    TrampaDeErrores t(x_);
    for (unsigned v : variantes(mascara))
      XGrabKey(x_, codigo, v, raiz, False, GrabModeAsync, GrabModeAsync);
    if (t.terminar()) {
      // Another client holds it: give back the variants we did get.
      TrampaDeErrores t2(x_);
      soltar_agarres(codigo, mascara);
      t2.terminar();
      programar_lectura();
      return std::unexpected(rechazo());
    }
    programar_lectura();
    std::lock_guard l(m_);
    std::erase_if(registro_, [&](const Registrada& r) { return r.combinacion == c; });
    registro_.push_back({c, codigo, mascara});
    return {};
  }

  // XSync may have queued events without the socket turning readable.
  void programar_lectura() {
    g_idle_add(
        [](gpointer p) -> gboolean {
          static_cast<ServicioDeAtajosX11*>(p)->leer_eventos();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static gboolean al_poder_leer(gint, GIOCondition, gpointer p) {
    static_cast<ServicioDeAtajosX11*>(p)->leer_eventos();
    return G_SOURCE_CONTINUE;
  }

  void leer_eventos() {
    if (!x_) return;
    while (XPending(x_) > 0) {
      XEvent ev;
      XNextEvent(x_, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease) atender(ev.xkey);
    }
  }

  void atender(const XKeyEvent& k) {
    std::lock_guard l(m_);
    unsigned importantes = ShiftMask | ControlMask | alt_ | super_;
    std::optional<Combinacion> cual;
    EstadoDePulsacion estado;
    if (k.type == KeyPress) {
      for (const auto& r : registro_) {
        if (r.codigo == k.keycode && r.mascara == (k.state & importantes)) {
          cual = r.combinacion;
          break;
        }
      }
      if (!cual) return;
      // A held key repeats its press; only the first one counts.
      if (pulsadas_.contains(k.keycode)) return;
      pulsadas_[k.keycode] = *cual;
      estado = EstadoDePulsacion::pulsada;
    } else {
      // The release belongs to the press, whatever modifiers are left.
      auto it = pulsadas_.find(k.keycode);
      if (it == pulsadas_.end()) return;
      cual = it->second;
      pulsadas_.erase(it);
      estado = EstadoDePulsacion::soltada;
    }
    if (manejador_) manejador_(app_, *cual, estado);
  }

  AplicacionGtk& app_;
  std::recursive_mutex m_;  // the registry lock; the handler runs under it
  std::vector<Registrada> registro_;
  std::map<unsigned, Combinacion> pulsadas_;
  ManejadorDePulsaciones manejador_;
  Display* x_ = nullptr;
  guint vigilancia_ = 0;
  unsigned alt_ = Mod1Mask, super_ = Mod4Mask, bloq_num_ = Mod2Mask;
};

}  // namespace

std::unique_ptr<ServicioDeAtajos> servicio_de_atajos_x11(AplicacionGtk& app) {
  return std::make_unique<ServicioDeAtajosX11>(app);
}

}  // namespace kit::gtk

/*
 * Runs the gtest suite on a worker thread inside a real GTK application and gives the tests ways
 * into it: JavaScript in a window's WebKit view, certificate trust, load waits, and direct X11
 * queries of geometry, pixels, focus and properties. correr_en_aplicacion must come first, since
 * it stores the built application in la_app, which every helper that posts work to the loop uses
 * unchecked. Page calls cross threads through a heap Evaluacion whose promise the WebKit callback
 * fulfils and frees. X queries share one Display guarded by m_x, except propiedad_x, which runs
 * xprop instead.
 */
#include "ayuda_gtk.hpp"

// gtest before Xlib, whose macros (None, Bool...) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "kit/plataforma.hpp"

namespace prueba {

namespace {
// Set once by correr_en_aplicacion after the application is built; null until then, or when the
// application is not a GTK one.
std::shared_ptr<kit::gtk::AplicacionGtk> la_app;

// One connection for the tests' own X queries, used from one thread at a time.
Display* pantalla() {
  // Opened on first use and kept for the process; null when no display can be opened, which
  // geometria_x, pixel_x and propiedad_32_x answer with empty results.
  static Display* d = XOpenDisplay(nullptr);
  return d;
}
// Every function that touches pantalla() holds this. atomos_x takes it only after propiedad_32_x
// has released it, because std::mutex is not recursive.
std::mutex m_x;
}  // namespace

std::shared_ptr<kit::gtk::AplicacionGtk> app() { return la_app; }

int correr_en_aplicacion(int argc, char** argv, kit::Contexto contexto,
                         kit::Constructor constructor) {
  // XInitThreads has to precede any other Xlib call in the process for the connection to be used
  // from more than one thread.
  XInitThreads();  // the tests query X from their own thread
  testing::InitGoogleTest(&argc, argv);
  if (contexto.identidad.identificador.empty())
    contexto.identidad = {"Quillora", "0.6.2", "com.brenwick.quillora"};
  // The program's own hook runs first; if it fails, its result is returned and the test thread is
  // never started.
  auto gancho_del_programa = std::move(constructor.al_arrancar);
  constructor.al_arrancar = [gancho_del_programa](kit::Aplicacion& app) -> kit::Resultado<void> {
    if (gancho_del_programa) {
      if (auto r = gancho_del_programa(app); !r) return r;
    }
    // Detached: the suite's exit code goes to salir, which ends the loop and becomes what
    // kit::ejecutar returns.
    std::thread([&app] {
      int r = RUN_ALL_TESTS();
      app.salir(r);
    }).detach();
    return {};
  };
  auto app = kit::construir_aplicacion(std::move(constructor), std::move(contexto));
  if (!app) {
    std::fprintf(stderr, "the application could not be built: %s\n", app.error().c_str());
    return 2;
  }
  la_app = std::dynamic_pointer_cast<kit::gtk::AplicacionGtk>(*app);
  return kit::ejecutar(*app);
}

// Polls every 20 ms, and the condition gets one more try after the deadline before false; with a
// limit of 100 ms, that is about six checks.
bool esperar_hasta(const std::function<bool()>& condicion, std::chrono::milliseconds limite) {
  auto fin = std::chrono::steady_clock::now() + limite;
  while (!condicion()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {
// Created with new in en_la_pagina; freed either by entregar_valor or directly when the window is
// gone, so exactly one of the two owns it.
struct Evaluacion {
  std::promise<kit::Resultado<std::string>> promesa;
};

void entregar_valor(Evaluacion* datos, JSCValue* valor, GError* error);

void al_evaluar(GObject* fuente, GAsyncResult* resultado, gpointer datos) {
  GError* error = nullptr;
  JSCValue* valor =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(fuente), resultado, &error);
  entregar_valor(static_cast<Evaluacion*>(datos), valor, error);
}

void al_llamar(GObject* fuente, GAsyncResult* resultado, gpointer datos) {
  GError* error = nullptr;
  JSCValue* valor = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(fuente),
                                                                          resultado, &error);
  entregar_valor(static_cast<Evaluacion*>(datos), valor, error);
}

// Takes ownership, so the Evaluacion is freed on every path. Values come back as JSON text: 1+1
// gives "2", 'a' gives "\"a\"", and undefined, which has no JSON form, gives the word undefined.
void entregar_valor(Evaluacion* datos, JSCValue* valor, GError* error) {
  std::unique_ptr<Evaluacion> e(datos);
  if (!valor) {
    e->promesa.set_value(std::unexpected(std::string(error ? error->message : "no value")));
    if (error) g_error_free(error);
    return;
  }
  std::string texto;
  if (jsc_value_is_undefined(valor)) {
    texto = "undefined";
  } else {
    char* json = jsc_value_to_json(valor, 0);
    texto = json ? json : "undefined";
    g_free(json);
  }
  g_object_unref(valor);
  e->promesa.set_value(texto);
}
}  // namespace

namespace {
// Posts the call to the loop and blocks the test thread on the future for up to 60 s.
kit::Resultado<std::string> en_la_pagina(kit::Ventana& ventana, const std::string& js,
                                         bool asincrona, std::string mundo = {}) {
  auto* v = dynamic_cast<kit::gtk::VentanaGtk*>(&ventana);
  if (!v) return std::unexpected(std::string("not a GTK window"));
  auto* e = new Evaluacion;
  auto futuro = e->promesa.get_future();
  // js and mundo are captured by copy, so they outlive this call even when it gives up waiting
  // first.
  la_app->en_el_bucle([v, js, e, asincrona, mundo] {
    if (!v->vista()) {
      e->promesa.set_value(std::unexpected(std::string("the window is gone")));
      delete e;
      return;
    }
    if (asincrona) {
      // The text is the body of an async function and its promise is awaited; an empty mundo means
      // the default script world.
      webkit_web_view_call_async_javascript_function(v->vista(), js.c_str(), -1, nullptr,
                                                     mundo.empty() ? nullptr : mundo.c_str(),
                                                     nullptr, nullptr, al_llamar, e);
    } else {
      // Plain evaluation always runs in the default world; mundo is not used here.
      webkit_web_view_evaluate_javascript(v->vista(), js.c_str(), -1, nullptr, nullptr, nullptr,
                                          al_evaluar, e);
    }
  });
  if (futuro.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return std::unexpected(std::string("the page did not answer"));
  }
  return futuro.get();
}
}  // namespace

kit::Resultado<std::string> evaluar(kit::Ventana& ventana, const std::string& js) {
  return en_la_pagina(ventana, js, false);
}

kit::Resultado<std::string> llamar_js(kit::Ventana& ventana, const std::string& cuerpo) {
  return en_la_pagina(ventana, cuerpo, true);
}

kit::Resultado<std::string> llamar_js_en_mundo(kit::Ventana& ventana, const std::string& cuerpo,
                                               const std::string& mundo) {
  return en_la_pagina(ventana, cuerpo, true, mundo);
}

bool confiar_en_el_certificado(kit::Ventana& ventana, const std::string& pem) {
  auto* g = dynamic_cast<kit::gtk::VentanaGtk*>(&ventana);
  if (!g) return false;
  return la_app->en_el_bucle_y_esperar([g, pem] {
    GError* e = nullptr;
    GTlsCertificate* c = g_tls_certificate_new_from_pem(pem.c_str(), -1, &e);
    if (!c) {
      g_error_free(e);
      return false;
    }
    WebKitWebContext* ctx = webkit_web_view_get_context(g->vista());
    for (const char* h : {"127.0.0.1", "localhost"})
      webkit_web_context_allow_tls_certificate_for_host(ctx, c, h);
    g_object_unref(c);
    return true;
  });
}

bool esperar_carga(kit::Ventana& ventana) {
  auto* v = dynamic_cast<kit::gtk::VentanaGtk*>(&ventana);
  if (!v) return false;
  // Each poll is a round trip to the loop. A view that has not navigated yet has no URI, so an
  // idle, blank view does not count as loaded.
  return esperar_hasta([&] {
    return la_app->en_el_bucle_y_esperar([v] {
      return v->vista() && !webkit_web_view_is_loading(v->vista()) &&
             webkit_web_view_get_uri(v->vista());
    });
  });
}

unsigned long xid_de(kit::Ventana& ventana) {
  auto* v = dynamic_cast<kit::gtk::VentanaGtk*>(&ventana);
  if (!v) return 0;
  return la_app->en_el_bucle_y_esperar([v] { return v->xid(); });
}

std::optional<GeometriaX> geometria_x(unsigned long xid) {
  std::lock_guard l(m_x);
  Display* d = pantalla();
  if (!d || !xid) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, xid, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window hijo;
  // The attributes give a position relative to the parent; translating the origin to the root
  // window gives the absolute one.
  XTranslateCoordinates(d, xid, DefaultRootWindow(d), 0, 0, &x, &y, &hijo);
  return GeometriaX{x, y, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                    a.map_state == IsViewable};
}

std::optional<kit::ColorRgba> pixel_x(unsigned long xid, int x, int y) {
  std::lock_guard l(m_x);
  Display* d = pantalla();
  if (!d || !xid) return std::nullopt;
  XImage* img = XGetImage(d, xid, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  // Reads red, green and blue from bits 16–23, 8–15 and 0–7 of the pixel value; alpha is always
  // 255.
  return kit::ColorRgba{static_cast<uint8_t>((p >> 16) & 0xff),
                        static_cast<uint8_t>((p >> 8) & 0xff), static_cast<uint8_t>(p & 0xff), 255};
}

unsigned long foco_x() {
  std::lock_guard l(m_x);
  Display* d = pantalla();
  Window w = 0;
  int vuelta = 0;
  XGetInputFocus(d, &w, &vuelta);
  return w;
}

bool foco_en(unsigned long xid) {
  std::lock_guard l(m_x);
  Display* d = pantalla();
  Window w = 0;
  int vuelta = 0;
  XGetInputFocus(d, &w, &vuelta);
  Window raiz = DefaultRootWindow(d);
  // Walks up from the focus window through its parents, stopping at the root, at None (0) or at
  // PointerRoot. GDK's focus child of the toplevel thus counts as focus in the toplevel.
  while (w != 0 && w != raiz && w != PointerRoot) {
    if (w == xid) return true;
    Window r = 0, padre = 0;
    Window* hijos = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &padre, &hijos, &n)) return false;
    // Only the parent is needed; the list of children is freed.
    if (hijos) XFree(hijos);
    w = padre;
  }
  return false;
}

int orden(const std::string& linea) {
  int r = std::system(linea.c_str());
  // -1 when the shell did not exit normally, for instance when killed by a signal.
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string salida_de(const std::string& linea) {
  std::string r;
  if (FILE* f = popen(linea.c_str(), "r")) {
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) r.append(b, n);
    pclose(f);
  }
  return r;
}

std::vector<std::string> propiedad_x(unsigned long xid, const std::string& nombre,
                                     const std::string& formato) {
  std::string linea = "xprop -notype ";
  linea += xid ? "-id " + std::to_string(xid) : std::string("-root");
  if (!formato.empty()) linea += " -f " + nombre + " " + formato;
  std::string t = salida_de(linea + " " + nombre + " 2>/dev/null");
  // "NAME = a, b" or, for windows, "NAME: window id # 0x1, 0x2".
  auto igual = t.find(" = ");
  size_t desde = igual == std::string::npos ? std::string::npos : igual + 3;
  // For example, "WM_TRANSIENT_FOR: window id # 0x1" has no " = ", so the values start after the
  // 12 characters of "window id # ".
  if (auto id = t.find("window id # "); id != std::string::npos && id < igual) desde = id + 12;
  // These are xprop's answers for a property that is not set or an atom that does not exist.
  if (t.find("not found") != std::string::npos || t.find("no such atom") != std::string::npos ||
      desde == std::string::npos)
    return {};
  std::vector<std::string> r;
  std::string resto = t.substr(desde);
  size_t i = 0;
  // Using <= also visits the piece after the last comma; empty pieces are then dropped, so "a, b,"
  // gives "a" and "b".
  while (i <= resto.size()) {
    size_t fin = resto.find(',', i);
    if (fin == std::string::npos) fin = resto.size();
    std::string v = resto.substr(i, fin - i);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.erase(0, 1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    if (!v.empty()) r.push_back(v);
    i = fin + 1;
  }
  return r;
}

std::vector<unsigned long> propiedad_32_x(unsigned long xid, const std::string& nombre) {
  std::lock_guard l(m_x);
  Display* d = pantalla();
  std::vector<unsigned long> r;
  if (!d) return r;
  // With only_if_exists set to True, an atom that was never interned comes back as 0, and no
  // window can then carry the property.
  Atom a = XInternAtom(d, nombre.c_str(), True);
  if (a == 0) return r;
  Atom tipo = 0;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* datos = nullptr;
  // A window gone meanwhile is an X error, which GDK's handler ignores on
  // a connection it did not open: the request then only fails.
  int s = XGetWindowProperty(d, xid ? xid : DefaultRootWindow(d), a, 0, 4096, False,
                             AnyPropertyType, &tipo, &formato, &n, &resto, &datos);
  if (s == Success && datos && formato == 32) {
    // Xlib hands 32-bit items over as longs.
    auto* v = reinterpret_cast<unsigned long*>(datos);
    r.assign(v, v + n);
  }
  if (datos) XFree(datos);
  return r;
}

std::vector<std::string> atomos_x(unsigned long xid, const std::string& nombre) {
  // This is called before locking, because propiedad_32_x takes m_x itself.
  auto v = propiedad_32_x(xid, nombre);
  std::lock_guard l(m_x);
  std::vector<std::string> r;
  for (unsigned long a : v) {
    char* n = XGetAtomName(pantalla(), a);
    r.push_back(n ? n : "");
    if (n) XFree(n);
  }
  return r;
}

std::vector<std::string> estado_x(unsigned long xid) { return atomos_x(xid, "_NET_WM_STATE"); }
std::vector<unsigned long> marco_x(unsigned long xid) {
  return propiedad_32_x(xid, "_NET_FRAME_EXTENTS");
}
std::vector<unsigned long> pila_x() { return propiedad_32_x(0, "_NET_CLIENT_LIST_STACKING"); }
// A compliant window manager names its check window on the root; without one, the property is
// absent.
bool hay_gestor_de_ventanas() { return !propiedad_32_x(0, "_NET_SUPPORTING_WM_CHECK").empty(); }

kit::AjustesDeVentana ajustes(std::string etiqueta, std::string url) {
  kit::AjustesDeVentana a;
  a.etiqueta = std::move(etiqueta);
  a.url = std::move(url);
  // The title starts as the label.
  a.titulo = a.etiqueta;
  return a;
}

}  // namespace prueba

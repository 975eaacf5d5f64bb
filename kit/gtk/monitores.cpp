// Monitors as the X server defines them (RandR 1.5), in physical pixels.
// GDK lists only monitors backed by an output, so a screen split with
// `xrandr --setmonitor` (one ultrawide display used as two, say) would look
// like one monitor; the server's own list is read instead, at every call,
// and GDK's is the fallback.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <limits>

#include "kit/base/formato.hpp"
#include "kit/gtk/gtk.hpp"

namespace kit::gtk {

namespace {

// Every monitor read from RandR gets this one scale, taken from the first monitor GDK lists and
// raised to at least 1 when GDK reports less or has no monitor at all.
int escala_de_la_pantalla(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_n_monitors(d) > 0 ? gdk_display_get_monitor(d, 0) : nullptr;
  int e = m ? gdk_monitor_get_scale_factor(m) : 1;
  return e < 1 ? 1 : e;
}

// `principal` is an index into `monitores`, and both builders set it whenever the list is not
// empty.
struct Lista {
  std::vector<Monitor> monitores;
  std::optional<size_t> principal;
};

// GDK gives logical geometry, so each monitor is turned into physical pixels with its own scale
// factor; a monitor with no model name is called "monitor i" by its place in GDK's list.
Lista de_gdk(GdkDisplay* d) {
  Lista r;
  int n = gdk_display_get_n_monitors(d);
  GdkMonitor* primario = gdk_display_get_primary_monitor(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    int e = std::max(1, gdk_monitor_get_scale_factor(m));
    const char* modelo = gdk_monitor_get_model(m);
    Monitor x;
    x.nombre = modelo && *modelo ? modelo : formatear("monitor {}", i);
    x.posicion = {a_fisico(g.x, e), a_fisico(g.y, e)};
    x.tamano = {static_cast<uint32_t>(std::max(0, a_fisico(g.width, e))),
                static_cast<uint32_t>(std::max(0, a_fisico(g.height, e)))};
    x.escala = e;
    if (m == primario) r.principal = r.monitores.size();
    r.monitores.push_back(std::move(x));
  }
  // No monitor marked primary: the first one listed stands in.
  if (!r.principal && !r.monitores.empty()) r.principal = 0;
  return r;
}

// A null display gives an empty list, and a display that is not X11 goes to GDK. RandR must be at
// least 1.5: the version is packed as major*100+minor, so 1.4 gives 104 and is refused, 1.5 gives
// 105 and 2.0 gives 200.
Lista leer(GdkDisplay* d) {
  if (!d || !GDK_IS_X11_DISPLAY(d)) return d ? de_gdk(d) : Lista{};
  Display* x = gdk_x11_display_get_xdisplay(d);
  int evento = 0, error = 0, mayor = 0, menor = 0;
  if (!XRRQueryExtension(x, &evento, &error) || !XRRQueryVersion(x, &mayor, &menor) ||
      mayor * 100 + menor < 105) {
    return de_gdk(d);
  }
  int n = 0;
  // An error or zero monitors from the server falls back to GDK's list, freeing whatever the
  // server returned.
  XRRMonitorInfo* info = XRRGetMonitors(x, DefaultRootWindow(x), True, &n);
  if (!info || n <= 0) {
    if (info) XRRFreeMonitors(info);
    return de_gdk(d);
  }
  Lista r;
  int e = escala_de_la_pantalla(d);
  for (int i = 0; i < n; ++i) {
    Monitor m;
    char* nombre = info[i].name ? XGetAtomName(x, info[i].name) : nullptr;
    m.nombre = nombre ? nombre : formatear("monitor {}", i);
    if (nombre) XFree(nombre);
    // X11 coordinates are device pixels already.
    m.posicion = {info[i].x, info[i].y};
    m.tamano = {static_cast<uint32_t>(std::max(0, info[i].width)),
                static_cast<uint32_t>(std::max(0, info[i].height))};
    m.escala = e;
    // Only the first monitor marked primary is kept as the main one.
    if (info[i].primary && !r.principal) r.principal = r.monitores.size();
    r.monitores.push_back(std::move(m));
  }
  XRRFreeMonitors(info);
  if (!r.principal) r.principal = 0;  // as GDK does when none is marked
  return r;
}

// The area shared by the monitor and the rectangle, in 64 bits so the products cannot overflow.
// For a monitor at (0,0) of 1920x1080 and a rectangle (1800,100) of 400x300: right edge
// min(1920,2200)=1920, bottom min(1080,400)=400, so 120*300 = 36000. Rectangles that do not meet
// give 0.
int64_t solape(const Monitor& m, int x, int y, int ancho, int alto) {
  int64_t izq = std::max<int64_t>(m.posicion.x, x);
  int64_t der = std::min<int64_t>(int64_t(m.posicion.x) + m.tamano.ancho, int64_t(x) + ancho);
  int64_t arr = std::max<int64_t>(m.posicion.y, y);
  int64_t aba = std::min<int64_t>(int64_t(m.posicion.y) + m.tamano.alto, int64_t(y) + alto);
  return der > izq && aba > arr ? (der - izq) * (aba - arr) : 0;
}

}  // namespace

std::vector<Monitor> monitores_en_el_bucle() { return leer(gdk_display_get_default()).monitores; }

std::optional<Monitor> monitor_principal_en_el_bucle() {
  auto l = leer(gdk_display_get_default());
  if (!l.principal) return std::nullopt;
  return l.monitores[*l.principal];
}

// The monitor holding most of the rectangle; with none, the nearest one.
std::optional<Monitor> monitor_de_rectangulo(int x, int y, int ancho, int alto) {
  auto l = leer(gdk_display_get_default());
  std::optional<Monitor> mejor;
  int64_t mayor = 0;
  for (const auto& m : l.monitores) {
    int64_t s = solape(m, x, y, ancho, alto);
    // Strictly greater: on a tie the monitor listed first is kept.
    if (s > mayor) {
      mayor = s;
      mejor = m;
    }
  }
  if (mejor) return mejor;
  // With no overlap, the distance from the rectangle's centre to each monitor's edges, zero inside
  // it. With the centre at (2000,500) and a monitor spanning x 0..1920, dx = max(-2000, 0, 80) =
  // 80. An empty list gives nullopt.
  double cx = x + ancho / 2.0, cy = y + alto / 2.0, menor = std::numeric_limits<double>::infinity();
  for (const auto& m : l.monitores) {
    double dx = std::max({m.posicion.x - cx, 0.0, cx - (m.posicion.x + double(m.tamano.ancho))});
    double dy = std::max({m.posicion.y - cy, 0.0, cy - (m.posicion.y + double(m.tamano.alto))});
    double dist = std::hypot(dx, dy);
    if (dist < menor) {
      menor = dist;
      mejor = m;
    }
  }
  return mejor;
}

}  // namespace kit::gtk

// The windows and web-views facilities: read-only state, monitors, the
// cursor, maximize and dragging. Nothing here moves, sizes, closes, shows or
// re-layers a window.
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/argumentos.hpp"
#include "kit/instalaciones/internas.hpp"

namespace kit::internas {

namespace {

// The window a call names with `etiqueta`, or the caller's.
Resultado<std::shared_ptr<Ventana>> ventana_de(Llamada& l) {
  // The caller's own window is the default; an "etiqueta" argument, when present, overrides it.
  std::string etiqueta = l.etiqueta_de_ventana;
  if (opcional(l, "etiqueta")) {
    auto e = leer_texto(l, "etiqueta");
    // A malformed "etiqueta" argument passes its read error on instead of falling back to the
    // caller's window.
    if (!e) return pasar_error(e);
    etiqueta = *e;
  }
  auto v = l.app->ventana(etiqueta);
  // instalar_vistas compares against this exact text to rename it, so the two must change
  // together.
  if (!v) return std::unexpected(std::string("window not found"));
  return v;
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

std::string json_monitores(const std::vector<Monitor>& ms) {
  std::string s = "[";
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i) s += ',';
    s += json_monitor(ms[i]);
  }
  return s + "]";
}

// The first monitor (in the toolkit's order) whose area holds the point.
std::optional<Monitor> monitor_en(const std::vector<Monitor>& ms, double x, double y) {
  // The test is half-open: a monitor at (0,0) of size 1920x1080 holds (1919,0) but not (1920,0),
  // so a point on a shared edge goes to the monitor that starts there.
  for (const auto& m : ms) {
    double x0 = m.posicion.x, y0 = m.posicion.y;
    if (x >= x0 && y >= y0 && x < x0 + m.tamano.ancho && y < y0 + m.tamano.alto) return m;
  }
  return std::nullopt;
}

// The read-only booleans, each one field of EstadoDeVentana.
const std::pair<std::string_view, bool EstadoDeVentana::*> BOOLEANOS[] = {
    {"siempre_encima", &EstadoDeVentana::siempre_encima},
    {"cerrable", &EstadoDeVentana::cerrable},
    {"decorada", &EstadoDeVentana::decorada},
    {"habilitada", &EstadoDeVentana::habilitada},
    {"enfocada", &EstadoDeVentana::enfocada},
    {"pantalla_completa", &EstadoDeVentana::pantalla_completa},
    {"maximizable", &EstadoDeVentana::maximizable},
    {"maximizada", &EstadoDeVentana::maximizada},
    {"minimizable", &EstadoDeVentana::minimizable},
    {"minimizada", &EstadoDeVentana::minimizada},
    {"redimensionable", &EstadoDeVentana::redimensionable},
    {"visible", &EstadoDeVentana::visible},
};

}  // namespace

void instalar_ventanas(Instalaciones& inst, std::shared_ptr<ExtensionDelToolkit> ext) {
  // The handler returns false for commands it does not recognise and true once it has answered.
  inst.instalar("plataforma:ventana", [ext](Llamada&& l, std::string_view orden) -> bool {
    // Every command, even one this handler does not know, is answered with an error when the call
    // has no application.
    if (!l.app) {
      l.respuesta->error("no application");
      return true;
    }
    Aplicacion& app = *l.app;
    // Commands about no window in particular.
    if (orden == "ventanas") {
      // A comma is added only once `s` holds more than the opening bracket.
      std::string s = "[";
      for (const auto& v : app.ventanas())
        s += (s.size() > 1 ? "," : "") + json::cadena(v->etiqueta());
      l.respuesta->exito(s + "]");
      return true;
    }
    if (orden == "monitores") {
      responder(l, app.monitores(), json_monitores);
      return true;
    }
    if (orden == "monitor_principal") {
      responder(l, app.monitor_principal(), json_monitor);
      return true;
    }
    if (orden == "monitor_en_punto") {
      auto x = leer_real(l, "x");
      // The comma operator sends the error and then returns true, because the call has been
      // answered.
      if (!x) return l.respuesta->error(x.error()), true;
      auto y = leer_real(l, "y");
      if (!y) return l.respuesta->error(y.error()), true;
      // A point outside every monitor yields json_monitor's form for nullopt.
      responder(l, app.monitores(), [&](const std::vector<Monitor>& ms) {
        return json_monitor(monitor_en(ms, *x, *y));
      });
      return true;
    }
    if (orden == "posicion_del_cursor") {
      responder(l, ext->posicion_del_cursor(app), json_posicion);
      return true;
    }
    // These two commands are recognised but always answered as not supported.
    if (orden == "nombre_de_actividad") {
      l.respuesta->error(no_admitido("the activity name"));
      return true;
    }
    if (orden == "identificador_de_escena") {
      l.respuesta->error(no_admitido("the scene identifier"));
      return true;
    }

    // The command is classified before the window is looked up, so an unknown command returns
    // false and never causes a "window not found" error.
    bool conocida = orden == "titulo" || orden == "tema" || orden == "factor_de_escala" ||
                    orden == "posicion_interior" || orden == "posicion_exterior" ||
                    orden == "tamano_interior" || orden == "tamano_exterior" ||
                    orden == "monitor_actual" || orden == "alternar_maximizado" ||
                    orden == "iniciar_arrastre";
    const std::pair<std::string_view, bool EstadoDeVentana::*>* booleano = nullptr;
    // A match here also selects the state field that is read later through the member pointer.
    for (const auto& b : BOOLEANOS)
      if (b.first == orden) booleano = &b;
    if (!conocida && !booleano) return false;

    auto v = ventana_de(l);
    if (!v) return l.respuesta->error(v.error()), true;
    Ventana& w = **v;
    if (orden == "titulo")
      responder(l, w.titulo(), [](const std::string& t) { return json::cadena(t); });
    else if (orden == "factor_de_escala")
      responder(l, w.factor_de_escala(), [](double e) {
        std::string s;
        json::escribir_flotante(s, e);
        return s;
      });
    else if (orden == "tamano_interior")
      responder(l, w.tamano_interior(), json_tamano);
    else if (orden == "monitor_actual")
      responder(l, w.monitor_actual(), json_monitor);
    else if (orden == "alternar_maximizado")
      responder_nulo(l, ext->alternar_maximizado(app, w));
    else if (orden == "iniciar_arrastre")
      responder_nulo(l, ext->iniciar_arrastre(app, w));
    else {
      // Every remaining command reads a single state snapshot from the extension, and a failure
      // there becomes the answer.
      auto e = ext->estado(app, w);
      if (!e) return l.respuesta->error(e.error()), true;
      // The pointer to member picks the field, so a name added to BOOLEANOS needs no branch here.
      if (booleano)
        l.respuesta->exito(json_bool((*e).*(booleano->second)));
      else if (orden == "posicion_interior")
        l.respuesta->exito(json_posicion(e->posicion_interior));
      else if (orden == "posicion_exterior")
        l.respuesta->exito(json_posicion(e->posicion_exterior));
      else if (orden == "tamano_exterior")
        l.respuesta->exito(json_tamano(e->tamano_exterior));
      else if (orden == "tema")
        l.respuesta->exito(!e->tema || *e->tema == Tema::sistema
                               ? "null"
                               : (*e->tema == Tema::oscuro ? "\"oscuro\"" : "\"claro\""));
    }
    return true;
  });
}

// Unlike the window handler, this one rejects unknown commands before it checks for an
// application.
void instalar_vistas(Instalaciones& inst, std::shared_ptr<ExtensionDelToolkit> ext) {
  inst.instalar("plataforma:vista", [ext](Llamada&& l, std::string_view orden) -> bool {
    if (orden != "vistas" && orden != "posicion" && orden != "tamano" &&
        orden != "alternar_herramientas")
      return false;
    if (!l.app) {
      l.respuesta->error("no application");
      return true;
    }
    if (orden == "vistas") {
      // Each window is listed as its own web view, so "etiqueta" and "ventana" carry the same
      // label.
      std::string s = "[";
      for (const auto& v : l.app->ventanas()) {
        if (s.size() > 1) s += ",";
        auto e = json::cadena(v->etiqueta());
        s += formatear(R"({"etiqueta":{},"ventana":{}})", e, e);
      }
      l.respuesta->exito(s + "]");
      return true;
    }
    // Each window holds one web view of its own label, filling its content.
    auto v = ventana_de(l);
    // A missing window is reported as a missing web view; any other error passes through
    // unchanged.
    if (!v)
      return l.respuesta->error(v.error() == "window not found" ? "webview not found" : v.error()),
             true;
    // The view fills the window's content area, so its position is always (0,0) and its size is
    // the window's inner size.
    if (orden == "posicion")
      l.respuesta->exito(json_posicion({0, 0}));
    else if (orden == "tamano")
      responder(l, (*v)->tamano_interior(), json_tamano);
    else
      responder_nulo(l, ext->alternar_herramientas(*l.app, **v));
    return true;
  });
}

}  // namespace kit::internas

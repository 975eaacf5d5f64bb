// The six output-window commands. abrir_salida runs as a task; the others
// run on the loop, inside the dispatcher.
#include "src/main/comandos.hpp"

#include "kit/base/direccion.hpp"
#include "kit/base/formato.hpp"
#include "kit/canal/argumentos.hpp"
#include "src/salida/salida.hpp"

namespace quillora {

namespace {

// Every command finds the output window by this label, so abrir_salida replaces an open output
// window rather than adding a second one.
constexpr std::string_view SALIDA = "salida";
constexpr std::string_view NO_ABIERTA = "La salida no está abierta.";

// When the platform's monitor list can't be read, the count is 1, the same value estado_cerrado
// reports.
uint64_t contar_monitores(kit::Aplicacion& app) {
  auto m = app.monitores();
  return m ? m->size() : 1;
}

// Every status reply goes through here, so each command that reports status answers with the same
// eight-key JSON object.
void responder(kit::Llamada& llamada, const EstadoDeSalida& estado) {
  llamada.respuesta->exito(escribir_estado_de_salida(estado));
}

// The monitor window "main" is on, else the primary one, else a stand-in.
kit::Monitor monitor_de_referencia(kit::Aplicacion& app) {
  // Window "main" is tried first, then the primary monitor. A failed lookup or an empty result
  // falls through to the next step, and the last step is a 1920×1080 monitor at scale 1.0.
  if (auto main = app.ventana("main")) {
    if (auto m = main->monitor_actual(); m && *m) return **m;
  }
  if (auto p = app.monitor_principal(); p && *p) return **p;
  kit::Monitor sustituto;
  sustituto.tamano = {1920, 1080};
  sustituto.escala = 1.0;
  return sustituto;
}

// The logical size is the physical size divided by the scale: 1080×1920 at scale 1.5 gives
// 720×1280 logical units, which the platform maps back to the requested pixels.
kit::AjustesDeVentana ajustes_de_salida(std::string direccion, kit::TamanoFisico tamano,
                                        double escala, bool siempre_encima) {
  kit::AjustesDeVentana a;
  a.etiqueta = std::string(SALIDA);
  a.url = std::move(direccion);
  a.titulo = kit::formatear("Quillora Salida {}×{}", tamano.ancho, tamano.alto);
  a.tamano = kit::TamanoLogico{tamano.ancho / escala, tamano.alto / escala};
  a.redimensionable = true;  // fijar_tamano_salida locks it right after
  a.decoraciones = false;
  a.siempre_encima = siempre_encima;
  a.siempre_al_fondo = false;
  a.enfocada = false;  // capture software shows it; it must not steal focus
  a.centrada = true;
  return a;
}

}  // namespace

// Reads url and siempreEncima, closes any open output window, creates a new one sized for the
// reference monitor, locks that size, then applies the remembered place and layer before replying
// with the status. A missing or malformed argument stops the call before anything is closed.
void abrir_salida(kit::Llamada&& llamada) {
  auto url = kit::leer_texto(llamada, "url");
  if (!url) {
    llamada.respuesta->error(url.error());
    return;
  }
  auto siempre_encima = kit::leer_booleano(llamada, "siempreEncima");
  if (!siempre_encima) {
    llamada.respuesta->error(siempre_encima.error());
    return;
  }
  auto& app = *llamada.app;

  // The old window goes even when the new address turns out invalid.
  if (auto vieja = app.ventana(SALIDA)) (void)vieja->cerrar();

  // The new window gets the parsed address's own text, not the raw argument.
  auto direccion = kit::Direccion::analizar(*url);
  if (!direccion) {
    llamada.respuesta->error("La dirección de la salida no es válida.");
    return;
  }

  kit::Monitor referencia = monitor_de_referencia(app);
  // On a 1366×768 monitor, every size down to 540×960 is too tall (960 > 768), so 360×640 is
  // chosen and a warning is returned with it.
  auto [tamano, aviso] = elegir_tamano_de_salida(referencia.tamano.ancho, referencia.tamano.alto);

  auto ventana = app.crear_ventana(
      ajustes_de_salida(direccion->texto(), tamano, referencia.escala, *siempre_encima));
  if (!ventana) {
    llamada.respuesta->error(
        kit::formatear("No se pudo abrir la ventana de salida: {}", ventana.error()));
    return;
  }
  // If locking the size fails, the new window stays open and only the error is reported.
  if (auto r = fijar_tamano_salida(**ventana, tamano.ancho, tamano.alto, referencia.escala); !r) {
    llamada.respuesta->error(r.error());
    return;
  }

  // The remembered place and layer, best effort: place first, then layer.
  Recordado recordado = leer_recordado(app);
  if (recordado.sitio) (void)colocar_en_monitor(app, **ventana, *recordado.sitio);
  // Only a stored true counts; an absent or false flag keeps the requested siempreEncima.
  // Always-on-top is cleared before keep-behind is set, so the window does not hold both flags.
  bool al_fondo = recordado.al_fondo == true;
  if (al_fondo) {
    (void)(*ventana)->fijar_siempre_encima(false);
    (void)(*ventana)->fijar_siempre_al_fondo(true);
  }

  EstadoDeSalida estado;
  estado.abierta = true;
  estado.ancho = tamano.ancho;
  estado.alto = tamano.alto;
  estado.escala = referencia.escala;
  estado.aviso = aviso;
  estado.sitio = recordado.sitio;
  estado.al_fondo = al_fondo;
  estado.monitores = contar_monitores(app);
  responder(llamada, estado);
}

// Succeeds even when no output window exists. Any failure to close is ignored, and the reply is
// always the closed status.
void cerrar_salida(kit::Llamada&& llamada) {
  if (auto v = llamada.app->ventana(SALIDA)) (void)v->cerrar();
  responder(llamada, estado_cerrado());
}

void estado_de_salida(kit::Llamada&& llamada) {
  auto& app = *llamada.app;
  auto ventana = app.ventana(SALIDA);
  if (!ventana) {
    responder(llamada, estado_cerrado());
    return;
  }
  // A failed measurement does not fail the call: the size reads as 0×0 and the scale as 1.0. No
  // warning is reported here, because aviso stays empty.
  auto tamano = ventana->tamano_interior();
  auto escala = ventana->factor_de_escala();
  Recordado recordado = leer_recordado(app);

  EstadoDeSalida estado;
  estado.abierta = true;
  estado.ancho = tamano ? tamano->ancho : 0;
  estado.alto = tamano ? tamano->alto : 0;
  estado.escala = escala ? *escala : 1.0;
  estado.sitio = recordado.sitio;
  estado.al_fondo = recordado.al_fondo == true;
  estado.monitores = contar_monitores(app);
  responder(llamada, estado);
}

// Moves the open window, then saves the new place together with the stored al_fondo value, so a
// change of place keeps the kept-behind flag.
void colocar_salida(kit::Llamada&& llamada) {
  auto sitio = kit::leer_con<Sitio>(llamada, "sitio",
                                    [](kit::json::Lector& l) { return leer_sitio_de_valor(l); });
  if (!sitio) {
    llamada.respuesta->error(sitio.error());
    return;
  }
  auto& app = *llamada.app;
  auto ventana = app.ventana(SALIDA);
  if (!ventana) {
    llamada.respuesta->error(std::string(NO_ABIERTA));
    return;
  }
  auto tamano = colocar_en_monitor(app, *ventana, *sitio);
  if (!tamano) {
    llamada.respuesta->error(tamano.error());
    return;
  }
  Recordado recordado = leer_recordado(app);
  // The place is saved only after the move and the size check have succeeded.
  guardar_recordado(app, recordado.al_fondo, *sitio);
  auto escala = ventana->factor_de_escala();

  EstadoDeSalida estado;
  estado.abierta = true;
  estado.ancho = tamano->ancho;
  estado.alto = tamano->alto;
  estado.escala = escala ? *escala : 1.0;
  // Whatever made it narrower, a move is when the user gets to hear of it.
  if (tamano->ancho != 1080)
    estado.aviso = kit::formatear("Salida a {}×{}: al moverla cambió la escala del monitor.",
                                  tamano->ancho, tamano->alto);
  estado.sitio = *sitio;
  estado.al_fondo = recordado.al_fondo == true;
  estado.monitores = contar_monitores(app);
  responder(llamada, estado);
}

// Keeping the window behind first clears always-on-top. Turning it off clears only the behind flag
// and leaves always-on-top unchanged. The saved place is carried over into salida.json.
void salida_al_fondo(kit::Llamada&& llamada) {
  auto fondo = kit::leer_booleano(llamada, "fondo");
  if (!fondo) {
    llamada.respuesta->error(fondo.error());
    return;
  }
  auto& app = *llamada.app;
  auto ventana = app.ventana(SALIDA);
  if (!ventana) {
    llamada.respuesta->error(std::string(NO_ABIERTA));
    return;
  }
  if (*fondo) {
    if (auto r = ventana->fijar_siempre_encima(false); !r) {
      llamada.respuesta->error(kit::formatear("No se pudo soltar la salida: {}", r.error()));
      return;
    }
  }
  if (auto r = ventana->fijar_siempre_al_fondo(*fondo); !r) {
    llamada.respuesta->error(kit::formatear("No se pudo mandar la salida al fondo: {}", r.error()));
    return;
  }
  Recordado recordado = leer_recordado(app);
  guardar_recordado(app, *fondo, recordado.sitio);
  llamada.respuesta->exito("null");
}

// Changes only the live window and writes nothing to salida.json, so the next abrir_salida applies
// its own siempreEncima argument again.
void salida_siempre_encima(kit::Llamada&& llamada) {
  auto encima = kit::leer_booleano(llamada, "encima");
  if (!encima) {
    llamada.respuesta->error(encima.error());
    return;
  }
  auto ventana = llamada.app->ventana(SALIDA);
  if (!ventana) {
    llamada.respuesta->error(std::string(NO_ABIERTA));
    return;
  }
  if (auto r = ventana->fijar_siempre_encima(*encima); !r) {
    llamada.respuesta->error(kit::formatear("No se pudo cambiar la ventana: {}", r.error()));
    return;
  }
  llamada.respuesta->exito("null");
}

}  // namespace quillora

// The updater facility: the pages check, download and install; each step's
// network and disk work runs on the runtime and answers from there.
#include <functional>
#include <system_error>

#include "kit/actualizador/actualizador.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/argumentos.hpp"
#include "kit/instalaciones/internas.hpp"
#include "kit/nucleo/programa.hpp"

namespace kit::internas {

namespace act = kit::actualizador;

namespace {

// An update found by a check, held for the page under a handle number.
struct Pendiente {
  // The release found by the check. Downloads and installs for this handle use it as it was
  // received.
  act::Lanzamiento lanzamiento;
  // Held for the whole background job, so a download and an install on the same handle never
  // overlap.
  std::mutex m;                        // one download or install at a time
  // Set by a successful download and cleared after a successful install. An "instalar" order
  // without it is refused.
  std::optional<std::string> paquete;  // downloaded and verified
};

// Builds a fresh Actualizador from the application's managed state on each call. When no install
// destination is stored, it falls back to the running program.
Resultado<act::Actualizador> actualizador_de(Aplicacion& app) {
  auto* ajustes = app.estado<AjustesDelActualizador>();
  if (!ajustes) return std::unexpected(std::string("the updater plug-in is not set up"));
  auto* destino = app.estado<act::DestinoDeInstalacion>();
  return act::Actualizador(*ajustes, app.identidad().version,
                           destino ? destino->programa : kit::programa_en_ejecucion());
}

// Builds the object handed to the page. "registro" is spliced in as raw JSON because it is already
// compact JSON; it becomes null when empty, as does a missing date.
std::string json_de(uint32_t id, const std::string& actual, const act::Lanzamiento& lz) {
  std::string s = formatear(R"({"recurso":{},"versionActual":{},"version":{},"fecha":)", id,
                            json::cadena(actual), json::cadena(lz.version));
  s += lz.fecha ? json::cadena(*lz.fecha) : std::string("null");
  s += R"(,"notas":)" + json::cadena(lz.notas);
  s += R"(,"registro":)" + (lz.registro.empty() ? std::string("null") : lz.registro);
  return s + "}";
}

// Download progress as events of the page's choosing, at most about a
// hundred per download.
act::AlProgresar informador(std::shared_ptr<Aplicacion> app, std::optional<std::string> evento) {
  // Without an event name no callback is returned, so the download reports nothing.
  if (!evento) return {};
  struct Cuenta {
    bool empezado = false;
    uint64_t ultimo = 0;
  };
  // The state is shared through the copies of the callback: whether "inicio" was sent, and the
  // byte count at the last "progreso".
  auto c = std::make_shared<Cuenta>();
  return [app, evento = *evento, c](const act::Progreso& p) {
    std::string total = p.total ? formatear("{}", *p.total) : std::string("null");
    if (!c->empezado) {
      c->empezado = true;
      (void)app->emitir(evento, formatear(R"({"tipo":"inicio","total":{}})", total));
    }
    // The step is 64 KiB or a hundredth of the total, whichever is larger. For a 10,485,760-byte
    // total it is 104,857 bytes; for a 1 MiB total, or no total, it is 65,536.
    uint64_t paso = std::max<uint64_t>(64 * 1024, p.total ? *p.total / 100 : 0);
    // Once the announced total is reached, a final "progreso" is sent even if the step has not
    // been covered.
    bool ultimo = p.total && p.recibidos >= *p.total;
    if (p.recibidos - c->ultimo >= paso || ultimo) {
      c->ultimo = p.recibidos;
      (void)app->emitir(evento, formatear(R"({"tipo":"progreso","recibidos":{},"total":{}})",
                                          p.recibidos, total));
    }
  };
}

// Checking, downloading and installing wait on the network and the disk:
// blocking jobs, so that they never hold a task worker. Without a thread for
// one, it becomes a task after all.
void en_el_fondo(Aplicacion& app, std::function<void()> trabajo) {
  // If no blocking thread can be started, which is signalled by std::system_error, the same job is
  // queued as an ordinary task.
  try {
    app.ejecutor().lanzar_bloqueante(trabajo);
  } catch (const std::system_error&) {
    app.ejecutor().lanzar(std::move(trabajo));
  }
}

void terminar_descarga(Aplicacion& app, const std::optional<std::string>& evento,
                       size_t recibidos) {
  // The "fin" event is sent only after the package has been downloaded and verified, and it
  // carries the package's size.
  if (evento) (void)app.emitir(*evento, formatear(R"({"tipo":"fin","recibidos":{}})", recibidos));
}

}  // namespace

void instalar_actualizador(Instalaciones& inst, std::shared_ptr<Retenidos> retenidos) {
  inst.instalar("plataforma:actualizador",
                [retenidos](Llamada&& l, std::string_view orden) -> bool {
                  // Orders other than these four return false, meaning the call is not handled
                  // here. Every handled path answers through the response and returns true.
                  bool descarga = orden == "descargar" || orden == "descargar_e_instalar";
                  if (orden != "comprobar" && orden != "instalar" && !descarga) return false;
                  if (!l.app) {
                    l.respuesta->error("no application");
                    return true;
                  }
                  auto app = l.app;
                  auto resp = l.respuesta;
                  if (orden == "comprobar") {
                    // A check that finds nothing answers "null". A found update is kept in
                    // `retenidos`, and the page receives its handle as "recurso".
                    en_el_fondo(*app, [app, resp, retenidos] {
                      auto a = actualizador_de(*app);
                      if (!a) return (void)resp->error(a.error());
                      auto r = a->comprobar();
                      if (!r) return (void)resp->error(r.error());
                      if (!*r) return (void)resp->exito("null");
                      auto p = std::make_shared<Pendiente>();
                      p->lanzamiento = std::move(**r);
                      uint32_t id = retenidos->guardar(p);
                      resp->exito(json_de(id, a->version_actual(), p->lanzamiento));
                    });
                    return true;
                  }

                  auto id = leer_natural(l, "recurso");
                  if (!id) return resp->error(id.error()), true;
                  std::optional<std::string> evento;
                  // "evento" is optional and is read only for the two download orders; "instalar"
                  // ignores it.
                  if (descarga && opcional(l, "evento")) {
                    auto e = leer_evento(l, "evento");
                    if (!e) return resp->error(e.error()), true;
                    evento = *e;
                  }
                  // The handle is looked up before going to the background, so an unknown or
                  // wrongly typed handle is answered at once.
                  auto p = retenidos->buscar<Pendiente>(*id);
                  if (!p) return resp->error(recurso_invalido(*id)), true;
                  std::string que(orden);
                  en_el_fondo(*app, [app, resp, p, que, evento] {
                    auto a = actualizador_de(*app);
                    if (!a) return (void)resp->error(a.error());
                    std::lock_guard g(p->m);
                    // For "descargar_e_instalar" the freshly stored package falls through to the
                    // install below, while still holding the lock.
                    if (que == "descargar" || que == "descargar_e_instalar") {
                      auto paquete = a->descargar(p->lanzamiento, informador(app, evento));
                      if (!paquete) return (void)resp->error(paquete.error());
                      terminar_descarga(*app, evento, paquete->size());
                      p->paquete = std::move(*paquete);
                      if (que == "descargar") return (void)resp->exito("null");
                    }
                    if (!p->paquete) return (void)resp->error("the update has not been downloaded");
                    auto r = a->instalar(p->lanzamiento, *p->paquete);
                    if (!r) return (void)resp->error(r.error());
                    // The bytes are dropped after a successful install. A failed install keeps
                    // them, so "instalar" can be retried without downloading again.
                    p->paquete.reset();
                    resp->exito("null");
                  });
                  return true;
                });
}

}  // namespace kit::internas

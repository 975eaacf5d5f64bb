// The press handler and the effects call.
#include <memory>
#include <system_error>

#include "kit/base/formato.hpp"
#include "kit/red/http.hpp"
#include "src/atajos/atajos.hpp"

namespace quillora {

void manejador_de_pulsaciones(kit::Aplicacion& app, const kit::Combinacion& combinacion,
                              kit::EstadoDePulsacion estado) {
  atender_pulsacion(app, combinacion, estado);
}

void atender_pulsacion(kit::Aplicacion& app, const kit::Combinacion& combinacion,
                       kit::EstadoDePulsacion estado) {
  if (estado == kit::EstadoDePulsacion::soltada) return;
  // The call's elapsed time counts from here, so no wait before the
  // request leaves can hide in it.
  auto inicio = std::chrono::steady_clock::now();

  struct Copia {
    std::string efectoId, nombre, token, baseUrl;
  };
  std::optional<Copia> copia;
  {
    auto guardia = atajos_de(app).bloquear();
    std::string texto = kit::texto_de_combinacion(combinacion);
    // Parsed again at every press: the list is short and this keeps no cache
    // that could drift from what was applied.
    for (const auto& e : guardia->configuracion.lista) {
      auto c = kit::analizar_combinacion(e.atajo);
      if (c && *c == combinacion) {
        copia = Copia{e.efectoId, e.nombre, guardia->configuracion.token,
                      guardia->configuracion.baseUrl};
        break;
      }
    }
    if (!copia) {
      anotar_en_registro(app, kit::formatear("pulsado {} pero no es de ningún efecto", texto));
      return;
    }
  }

  anotar_en_registro(app, kit::formatear("PULSADO → {}", copia->nombre));
  bool detener = copia->efectoId == EFECTO_DETENER_TODO;
  if (!copia->token.empty() && !copia->baseUrl.empty()) {
    disparar_efecto(app.shared_from_this(), std::move(copia->baseUrl), std::move(copia->token),
                    std::move(copia->efectoId), std::move(copia->nombre), detener, inicio);
    return;
  }
  anotar_en_registro(app, "sin token o sin dirección: no se puede disparar");
  (void)app.emitir("atajo:fallo",
                   kit::json::cadena(kit::formatear(
                       "«{}»: este equipo no está vinculado. Abre Quillora y entra en tu cuenta.",
                       copia->nombre)));
}

std::string url_de_efecto(std::string_view baseUrl, bool detener) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  std::string url(baseUrl);
  url += detener ? "/api/efectos/detener" : "/api/efectos/disparar";
  return url;
}

std::string cuerpo_de_efecto(std::string_view efectoId, bool detener) {
  if (detener) return "{}";
  std::string s = "{\"efectoId\":";
  kit::json::escribir_cadena(s, efectoId);
  s += '}';
  return s;
}

void disparar_efecto(std::shared_ptr<kit::Aplicacion> app, std::string baseUrl, std::string token,
                     std::string efectoId, std::string nombre, bool detener,
                     std::chrono::steady_clock::time_point inicio) {
  // The job holds the application weakly: a call still in flight when the
  // program goes away just ends without a trace. It sets the call up, hands
  // it to the network thread and returns: no thread waits for the server.
  std::weak_ptr<kit::Aplicacion> debil = app;
  auto tarea = [debil, baseUrl = std::move(baseUrl), token = std::move(token),
                efectoId = std::move(efectoId), nombre = std::move(nombre), detener,
                inicio]() mutable {
    auto cliente = kit::http::Cliente::crear();
    if (!cliente) {
      if (auto a = debil.lock())
        anotar_en_registro(*a,
                           kit::formatear("no se pudo preparar la llamada: {}", cliente.error()));
      return;
    }
    kit::http::Peticion p;
    p.metodo = "POST";
    p.url = url_de_efecto(baseUrl, detener);
    p.token_portador = std::move(token);
    p.encabezados = {{"Content-Type", "application/json"}};
    p.cuerpo = cuerpo_de_efecto(efectoId, detener);
    // The outcome follows the status alone; the body only goes into the log.
    p.limite_del_cuerpo = LIMITE_DEL_CUERPO_DE_EFECTO;

    // The outcome arrives on the network thread; the log line (a file
    // append) and the event are a task of their own, so that thread only
    // drives exchanges.
    kit::http::Cliente::lanzar(
        std::move(*cliente), std::move(p), inicio,
        [debil, nombre = std::move(nombre)](kit::http::Cliente::Desenlace r) mutable {
          auto a = debil.lock();
          if (!a) return;
          a->ejecutor().lanzar([debil, nombre = std::move(nombre), r = std::move(r)] {
            if (auto a = debil.lock()) informar_del_efecto(*a, nombre, r);
          });
        });
  };
  // The proxy lookup may wait (a PAC file, a slow settings service): it runs
  // on the blocking pool, so it never holds a task worker.
  auto compartida = std::make_shared<decltype(tarea)>(std::move(tarea));
  try {
    app->ejecutor().lanzar_bloqueante([compartida] { (*compartida)(); });
  } catch (const std::system_error&) {
    app->ejecutor().lanzar([compartida] { (*compartida)(); });
  }
}

void informar_del_efecto(kit::Aplicacion& app, const std::string& nombre,
                         const kit::http::Cliente::Desenlace& r) {
  auto emitir = [&](const char* evento, const std::string& texto) {
    (void)app.emitir(evento, kit::json::cadena(texto));
  };
  if (!r) {
    anotar_en_registro(app, kit::formatear("sin respuesta tras {} ms: {}", r.error().milisegundos,
                                           r.error().descripcion));
    emitir("atajo:fallo", kit::formatear("«{}»: no se pudo hablar con Quillora.", nombre));
    return;
  }
  std::string cuerpo = kit::http::decodificar_utf8(r->cuerpo);
  anotar_en_registro(app, kit::formatear("respuesta {} en {} ms → {}", r->estado, r->milisegundos,
                                         kit::recortar_blancos(cuerpo)));
  if (r->estado >= 200 && r->estado <= 299)
    emitir("atajo:disparado", nombre);
  else
    emitir("atajo:fallo", kit::formatear("«{}»: el servidor contestó {}.", nombre, r->estado));
}

}  // namespace quillora

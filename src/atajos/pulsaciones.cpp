// The press handler and the effects call.
#include "kit/formato.hpp"
#include "kit/http.hpp"
#include "src/atajos/atajos.hpp"

namespace quillora {

void manejador_de_pulsaciones(kit::Aplicacion& app, const kit::Combinacion& combinacion,
                              kit::EstadoDePulsacion estado) {
  atender_pulsacion(app, combinacion, estado);
}

void atender_pulsacion(kit::Aplicacion& app, const kit::Combinacion& combinacion, kit::EstadoDePulsacion estado) {
  if (estado == kit::EstadoDePulsacion::soltada) return;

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
        copia = Copia{e.efectoId, e.nombre, guardia->configuracion.token, guardia->configuracion.baseUrl};
        break;
      }
    }
    if (!copia) {
      anotar_en_registro(app, kit::formatear("pulsado {} pero no es de ningún efecto", texto));
      return;
    }
  }

  anotar_en_registro(app, kit::formatear("PULSADO → {}", copia->nombre));
  bool detener = copia->efectoId == efecto_detener_todo;
  if (!copia->token.empty() && !copia->baseUrl.empty()) {
    disparar_efecto(app.shared_from_this(), std::move(copia->baseUrl), std::move(copia->token),
                    std::move(copia->efectoId), std::move(copia->nombre), detener);
    return;
  }
  anotar_en_registro(app, "sin token o sin dirección: no se puede disparar");
  (void)app.emitir("atajo:fallo",
                   kit::json::cadena(kit::formatear(
                       "«{}»: este equipo no está vinculado. Abre Quillora y entra en tu cuenta.", copia->nombre)));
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
                     std::string efectoId, std::string nombre, bool detener) {
  // The task holds the application weakly: a call still in flight when the
  // program goes away just ends without a trace.
  std::weak_ptr<kit::Aplicacion> debil = app;
  auto tarea = [debil, baseUrl = std::move(baseUrl), token = std::move(token), efectoId = std::move(efectoId),
                nombre = std::move(nombre), detener] {
    auto inicio = std::chrono::steady_clock::now();
    auto anotar = [&](const std::string& mensaje) {
      if (auto a = debil.lock()) anotar_en_registro(*a, mensaje);
    };
    auto emitir = [&](const char* evento, const std::string& texto) {
      if (auto a = debil.lock()) (void)a->emitir(evento, kit::json::cadena(texto));
    };

    auto cliente = kit::http::Cliente::crear();
    if (!cliente) {
      anotar(kit::formatear("no se pudo preparar la llamada: {}", cliente.error()));
      return;
    }
    kit::http::Peticion p;
    p.metodo = "POST";
    p.url = url_de_efecto(baseUrl, detener);
    p.token_portador = token;
    p.encabezados = {{"Content-Type", "application/json"}};
    p.cuerpo = cuerpo_de_efecto(efectoId, detener);

    auto r = cliente->enviar(p, inicio);
    if (!r) {
      anotar(kit::formatear("sin respuesta tras {} ms: {}", r.error().milisegundos, r.error().descripcion));
      emitir("atajo:fallo", kit::formatear("«{}»: no se pudo hablar con Quillora.", nombre));
      return;
    }
    std::string cuerpo = kit::http::decodificar_utf8(r->cuerpo);
    anotar(kit::formatear("respuesta {} en {} ms → {}", r->estado, r->milisegundos, kit::recortar_blancos(cuerpo)));
    if (r->estado >= 200 && r->estado <= 299)
      emitir("atajo:disparado", nombre);
    else
      emitir("atajo:fallo", kit::formatear("«{}»: el servidor contestó {}.", nombre, r->estado));
  };
  app->ejecutor().lanzar(std::move(tarea));
}

}  // namespace quillora

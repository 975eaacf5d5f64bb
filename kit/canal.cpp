/*
 * Checks and routes a page's call through the command channel. Canal::recibir verifies the invoke
 * key, resolves access for the calling page, turns the body into a payload, and hands a Llamada
 * either to a facility or to the program's handler; it answers every failure except a dropped call
 * itself. crear_canal builds a Canal with a fresh key and makes sure the events facility is
 * present. The remaining functions serve the HTTP side: reading the command from the request's
 * address, building answers and preflight headers, and the events facility.
 */
#include "kit/canal.hpp"

#include <boost/url/parse.hpp>

#include "kit/argumentos.hpp"
#include "kit/formato.hpp"
#include "kit/guion_de_pagina.hpp"
#include "kit/json.hpp"

namespace kit::canal {

namespace {

// The Content-Type is compared only up to its first ';', with trailing spaces trimmed, so
// "application/octet-stream; x" still counts as bytes. Every other type, and a missing one, is
// read as JSON text.
Resultado<Carga> carga_de(PeticionDeCanal& p) {
  std::string_view tipo = p.tipo_de_contenido;
  tipo = tipo.substr(0, tipo.find(';'));
  while (!tipo.empty() && tipo.back() == ' ') tipo.remove_suffix(1);
  if (tipo == tipo_bytes) {
    const auto* b = reinterpret_cast<const uint8_t*>(p.cuerpo.data());
    CargaBytes bytes{std::vector<uint8_t>(b, b + p.cuerpo.size())};
    // Swapping with an empty string releases the body's memory now, so the bytes are not held
    // twice while the call runs; clear() would keep the capacity.
    std::string().swap(p.cuerpo);
    return Carga{std::move(bytes)};
  }
  // A call without arguments may come with no body at all.
  if (p.cuerpo.empty()) return Carga{CargaJson{"{}"}};
  // The body is moved only after validation, so a failed payload leaves it readable in `p`.
  if (auto v = json::validar(p.cuerpo); !v)
    return std::unexpected(formatear("invalid JSON payload: {}", v.error().texto));
  return Carga{CargaJson{std::move(p.cuerpo)}};
}

// Gives the value of one hex digit in either case, or -1 for any other character.
int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Event names stay plain so they read the same in every page.
bool nombre_de_evento_valido(std::string_view e) {
  if (e.empty()) return false;
  for (char c : e) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads the "evento" argument and also applies the name rule, so listening and emitting refuse the
// same names.
std::expected<std::string, std::string> leer_evento(const Llamada& llamada) {
  auto evento = leer_texto(llamada, llamada.comando, "evento");
  if (!evento) return evento;
  if (!nombre_de_evento_valido(*evento))
    return std::unexpected(std::string(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return evento;
}

}  // namespace

// A null facility set is replaced by an empty one, so instalaciones_ is never null;
// instalaciones() and recibir dereference it without checking.
Canal::Canal(std::shared_ptr<const ReglasDeAcceso> reglas, ClaveDeInvocacion clave,
             ManejadorDeComandos comandos, std::shared_ptr<Instalaciones> instalaciones,
             std::vector<std::string> esquemas_registrados)
    : reglas_(std::move(reglas)),
      clave_(std::move(clave)),
      comandos_(std::move(comandos)),
      instalaciones_(instalaciones ? std::move(instalaciones) : std::make_shared<Instalaciones>()),
      esquemas_registrados_(std::move(esquemas_registrados)) {}

std::string Canal::guion() const { return guion_de_pagina(clave_.texto()); }

Desenlace Canal::recibir(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p,
                         std::shared_ptr<Respondedor> respuesta) const {
  // Classify the page.
  PaginaQueLlama pagina = clasificar_pagina(p.origen, esquemas_registrados_);

  // The invoke key. A call without it came from no script of ours: it is
  // dropped before anything else looks at it, and nothing is answered.
  if (!p.clave || !clave_.coincide(*p.clave)) return Desenlace::descartada;

  // Resolve access (under the rule set's lock, inside).
  Resolucion acceso = reglas_ ? resolver_acceso(*reglas_, p.comando, pagina, p.etiqueta_de_ventana,
                                                p.etiqueta_de_vista)
                              : Resolucion{};

  NombreDividido nombre = dividir_nombre(p.comando);

  // The gate. With permissions of its own the table binds every call; only
  // the internal fetch of channel data passes unchecked.
  bool exenta = p.comando == ordenes::traer_datos_del_canal;
  bool obligada = acceso.permisos_propios || nombre.de_instalacion || !pagina.local;
  if (!exenta && obligada && !acceso.permitida()) {
    respuesta->error(texto_de_rechazo(p.comando));
    return Desenlace::rechazada;
  }

  // The payload is read only after the gate, so a refused call never has its body parsed.
  auto carga = carga_de(p);
  if (!carga) {
    respuesta->error(carga.error());
    return Desenlace::carga_invalida;
  }

  // A copy is needed because p.comando is moved into the Llamada on the next line.
  std::string comando = p.comando;  // kept for the not-found answer
  Llamada llamada{std::move(p.comando), std::move(*carga), std::move(app),
                  std::move(p.etiqueta_de_ventana), std::move(p.etiqueta_de_vista), respuesta};

  // A facility or handler that returns false did not take the call, and it falls through to the
  // not-found answer, just as an unknown facility or a missing handler does.
  if (nombre.de_instalacion) {
    auto manejador = instalaciones_->buscar(nombre.instalacion);
    if (manejador && (*manejador)(std::move(llamada), nombre.orden)) return Desenlace::a_instalacion;
  } else if (comandos_ && comandos_(std::move(llamada))) {
    return Desenlace::al_programa;
  }
  respuesta->error(texto_de_no_encontrado(comando));
  return Desenlace::no_encontrada;
}

Resultado<Canal> crear_canal(std::shared_ptr<const ReglasDeAcceso> reglas, ManejadorDeComandos comandos,
                             std::shared_ptr<Instalaciones> instalaciones) {
  auto clave = ClaveDeInvocacion::nueva();
  if (!clave) return std::unexpected(clave.error());
  if (!instalaciones) instalaciones = std::make_shared<Instalaciones>();
  // The facility's name is the part of ordenes::escuchar before the first '|'. The facility is
  // installed only when nothing of that name is present, so a caller's own facility is kept.
  std::string_view eventos = ordenes::escuchar.substr(0, ordenes::escuchar.find('|'));
  if (!instalaciones->buscar(eventos)) instalar_eventos(*instalaciones);
  return Canal(std::move(reglas), std::move(*clave), std::move(comandos), std::move(instalaciones));
}

std::optional<std::string> comando_de_url(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  // Scheme, host and the absence of a port must match exactly. Any other address gives nothing,
  // and the request is then dropped.
  if (!r || r->scheme() != esquema_del_canal || r->encoded_host() != "localhost" || r->has_port())
    return std::nullopt;
  std::string_view ruta = r->encoded_path();
  if (!ruta.starts_with('/')) return std::nullopt;
  ruta.remove_prefix(1);
  // Percent escapes are decoded by hand, and '+' stays a plus. For "x%7Cy", '%' is found at 1,
  // 7*16+12 = 124 is pushed as '|', i skips both digits, and the result is "x|y".
  std::string nombre;
  for (size_t i = 0; i < ruta.size(); ++i) {
    if (ruta[i] != '%') {
      nombre.push_back(ruta[i]);
      continue;
    }
    // Two characters must follow the '%', so a trailing "%7" or "%" fails instead of reading past
    // the path.
    if (i + 2 >= ruta.size()) return std::nullopt;
    int a = valor_hex(ruta[i + 1]), b = valor_hex(ruta[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    nombre.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  if (nombre.empty()) return std::nullopt;
  return nombre;
}

// A success body is the command's JSON and goes out unchanged, while a failure's text is encoded
// as a JSON string. The Origin is echoed back only when the request carried one.
RespuestaHttp respuesta_http(bool exito, std::string contenido, std::string_view origen) {
  RespuestaHttp r;
  r.estado = exito ? 200 : 400;
  r.cuerpo = exito ? std::move(contenido) : json::cadena(contenido);
  r.cabeceras.emplace_back("Content-Type", std::string(tipo_json));
  r.cabeceras.emplace_back("Cache-Control", "no-store");
  if (!origen.empty()) r.cabeceras.emplace_back("Access-Control-Allow-Origin", std::string(origen));
  return r;
}

// The preflight allows only POST, and only the two headers a call sends: Content-Type and the
// invoke key.
std::vector<std::pair<std::string, std::string>> cabeceras_de_preflight(std::string_view origen) {
  std::vector<std::pair<std::string, std::string>> c;
  if (!origen.empty()) c.emplace_back("Access-Control-Allow-Origin", std::string(origen));
  c.emplace_back("Access-Control-Allow-Methods", "POST");
  c.emplace_back("Access-Control-Allow-Headers", formatear("Content-Type, {}", cabecera_de_clave));
  return c;
}

// The handler returns true for every order it answered, even with an error, and false for any
// other order, which recibir then answers as not found.
void instalar_eventos(Instalaciones& instalaciones) {
  instalaciones.instalar(
      std::string(ordenes::escuchar.substr(0, ordenes::escuchar.find('|'))),
      [](Llamada&& llamada, std::string_view orden) -> bool {
        // The page keeps its own listeners, so listening and unlistening only validate the event
        // name and answer "null".
        if (orden == "escuchar" || orden == "dejar_de_escuchar") {
          // The page keeps its own listeners; the call only passes the rules.
          auto evento = leer_evento(llamada);
          if (!evento) llamada.respuesta->error(evento.error());
          else llamada.respuesta->exito("null");
          return true;
        }
        // Checks run in order: event name, raw "carga" argument, then an application to emit from.
        // The first failure is answered, and the call still counts as handled.
        if (orden == "emitir") {
          auto evento = leer_evento(llamada);
          if (!evento) {
            llamada.respuesta->error(evento.error());
            return true;
          }
          auto carga = leer_crudo(llamada, llamada.comando, "carga");
          if (!carga) {
            llamada.respuesta->error(carga.error());
            return true;
          }
          if (!llamada.app) {
            llamada.respuesta->error("no application to emit from");
            return true;
          }
          auto hecho = llamada.app->emitir(*evento, std::string(*carga));
          if (!hecho) llamada.respuesta->error(hecho.error());
          else llamada.respuesta->exito("null");
          return true;
        }
        return false;
      });
}

}  // namespace kit::canal

#include "kit/canal/canal.hpp"

#include <boost/url/parse.hpp>
#include <chrono>
#include <system_error>

#include "kit/base/formato.hpp"
#include "kit/base/hex.hpp"
#include "kit/base/json.hpp"
#include "kit/base/memoria.hpp"
#include "kit/canal/argumentos.hpp"
#include "kit/canal/guion_de_pagina.hpp"

namespace kit::canal {

namespace {

Resultado<Carga> carga_de(PeticionDeCanal& p) {
  std::string_view tipo = p.tipo_de_contenido;
  tipo = tipo.substr(0, tipo.find(';'));
  while (!tipo.empty() && tipo.back() == ' ') tipo.remove_suffix(1);
  if (tipo == TIPO_BYTES) {
    const auto* b = reinterpret_cast<const uint8_t*>(p.cuerpo.data());
    CargaBytes bytes{std::vector<uint8_t>(b, b + p.cuerpo.size())};
    std::string().swap(p.cuerpo);
    return Carga{std::move(bytes)};
  }
  // A call without arguments may come with no body at all.
  if (p.cuerpo.empty()) return Carga{CargaJson{"{}"}};
  if (auto v = json::validar(p.cuerpo); !v)
    return std::unexpected(formatear("invalid JSON payload: {}", v.error().texto));
  return Carga{CargaJson{std::move(p.cuerpo)}};
}

Resultado<std::string> leer_evento(const Llamada& llamada) {
  auto evento = leer_texto(llamada, "evento");
  if (!evento) return evento;
  if (!nombre_de_evento_valido(*evento))
    return std::unexpected(std::string(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return evento;
}

}  // namespace

bool nombre_de_evento_valido(std::string_view e) {
  if (e.empty()) return false;
  for (char c : e) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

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
  // Classify the page. Its address is read here once, for the whole check.
  DireccionLeida direccion = DireccionLeida::leer(p.origen);
  PaginaLeida pagina(es_local(direccion, esquemas_registrados_), direccion);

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
  bool exenta = p.comando == ordenes::TRAER_DATOS_DEL_CANAL;
  bool obligada = acceso.permisos_propios || nombre.de_instalacion || !pagina.local;
  if (!exenta && obligada && !acceso.permitida()) {
    respuesta->error(texto_de_rechazo(p.comando));
    return Desenlace::rechazada;
  }

  // A piece of a big body: put in its call's buffer (off the loop when
  // there is an application), and answered null once it is there; the
  // call goes on when its last piece is in.
  if (p.trozo) {
    auto trozo = leer_trozo(*p.trozo);
    if (!trozo) {
      respuesta->error("invalid payload piece: unreadable Quillora-Trozo header");
      return Desenlace::carga_invalida;
    }
    auto hueco = trozos_->reservar({p.etiqueta_de_ventana, p.etiqueta_de_vista, p.origen, p.comando,
                                    p.tipo_de_contenido, *trozo},
                                   std::chrono::steady_clock::now());
    if (!hueco) {
      respuesta->error(hueco.error());
      return Desenlace::carga_invalida;
    }
    bool ultima = trozo->indice + 1 == trozo->cuantos;
    auto pendiente = std::make_shared<PeticionDeCanal>(std::move(p));
    auto h = std::make_shared<Trozos::Hueco>(std::move(*hueco));
    auto llenar = [this, app, pendiente, respuesta, en_tabla = acceso.comando_en_tabla,
                   nombre = std::move(nombre), h]() mutable {
      std::optional<size_t> leidos;
      if (auto leer = std::exchange(pendiente->lector_de_trozo, nullptr)) {
        leidos = leer(h->destino, h->capacidad);
      } else if (pendiente->cuerpo.size() <= h->capacidad) {
        std::copy(pendiente->cuerpo.begin(), pendiente->cuerpo.end(), h->destino);
        leidos = pendiente->cuerpo.size();
      }
      std::string().swap(pendiente->cuerpo);
      auto llamada = h->llamada;  // its buffer outlives the hole
      char* siguiente = h->destino + leidos.value_or(0);
      size_t despues = h->queda - std::min(h->queda, leidos.value_or(0));
      auto cuerpo = trozos_->cerrar(std::move(*h), leidos);
      if (!cuerpo) {
        respuesta->error(cuerpo.error());
        return Desenlace::carga_invalida;
      }
      if (!*cuerpo) {
        respuesta->exito("null");
        // While the page makes its next piece, the pages that piece lands
        // in take their faults here rather than under the piece's copy.
        // Never further ahead: a page that declares a long body and stops
        // costs no memory it has not sent.
        if (app) tocar_de_antemano(siguiente, std::min(TAMANO_DE_TROZO, despues));
        return Desenlace::trozo;
      }
      pendiente->cuerpo = std::move(**cuerpo);
      if (!app)
        return seguir(nullptr, std::move(*pendiente), respuesta, en_tabla, std::move(nombre));
      // Already off the loop: the body's check here, the route on the loop.
      revisar_y_seguir(std::move(app), std::move(pendiente), std::move(respuesta), en_tabla,
                       std::move(nombre));
      return Desenlace::diferida;
    };
    if (!app) return llenar();
    try {
      app->ejecutor().lanzar_bloqueante([llenar = std::move(llenar)]() mutable { llenar(); });
    } catch (const std::system_error&) {
      (void)trozos_->cerrar(std::move(*h), std::nullopt);  // drops the call
      respuesta->error("invalid payload piece: no thread to take it");
      return Desenlace::carga_invalida;
    }
    return ultima ? Desenlace::diferida : Desenlace::trozo;
  }
  return seguir(std::move(app), std::move(p), std::move(respuesta), acceso.comando_en_tabla,
                std::move(nombre));
}

// The call with its whole body: its length, its check (off the loop when it
// is big) and its route.
Desenlace Canal::seguir(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p,
                        std::shared_ptr<Respondedor> respuesta, std::string_view en_tabla,
                        NombreDividido nombre) const {
  if (p.cuerpo.size() > LIMITE_DEL_CUERPO) {
    respuesta->error(formatear("payload too large: more than {} bytes", LIMITE_DEL_CUERPO));
    return Desenlace::carga_invalida;
  }

  if (app && p.cuerpo.size() > UMBRAL_DE_REVISION_APARTE) {
    // Checking (or copying) a body this big would hold the loop.
    auto pendiente = std::make_shared<PeticionDeCanal>(std::move(p));
    auto trabajo = [this, app, pendiente, respuesta, en_tabla,
                    nombre = std::move(nombre)]() mutable {
      revisar_y_seguir(std::move(app), std::move(pendiente), std::move(respuesta), en_tabla,
                       std::move(nombre));
    };
    try {
      app->ejecutor().lanzar_bloqueante(std::move(trabajo));
    } catch (const std::system_error&) {
      respuesta->error("invalid payload: no thread to check it");
      return Desenlace::carga_invalida;
    }
    return Desenlace::diferida;
  }

  auto carga = carga_de(p);
  if (!carga) {
    respuesta->error(carga.error());
    return Desenlace::carga_invalida;
  }
  return encaminar(std::move(app), std::move(p), std::move(*carga), en_tabla, nombre, respuesta);
}

// On a thread of the blocking pool: the body's check, then the route on the loop.
void Canal::revisar_y_seguir(std::shared_ptr<Aplicacion> app,
                             std::shared_ptr<PeticionDeCanal> pendiente,
                             std::shared_ptr<Respondedor> respuesta, std::string_view en_tabla,
                             NombreDividido nombre) const {
  auto carga = std::make_shared<Resultado<Carga>>(carga_de(*pendiente));
  auto* a = app.get();
  a->en_el_bucle([this, app = std::move(app), pendiente, respuesta, en_tabla,
                  nombre = std::move(nombre), carga]() mutable {
    if (!*carga) {
      respuesta->error(carga->error());
      return;
    }
    encaminar(std::move(app), std::move(*pendiente), std::move(**carga), en_tabla, nombre,
              respuesta);
  });
}

Desenlace Canal::encaminar(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p, Carga&& carga,
                           std::string_view en_tabla, const NombreDividido& nombre,
                           std::shared_ptr<Respondedor> respuesta) const {
  // Kept for the not-found answer; a name of the table needs no copy.
  std::string copia;
  std::string_view comando = en_tabla;
  if (comando.empty()) comando = copia = p.comando;
  Llamada llamada{std::move(p.comando),
                  std::move(carga),
                  std::move(app),
                  std::move(p.etiqueta_de_ventana),
                  std::move(p.etiqueta_de_vista),
                  respuesta};

  if (nombre.de_instalacion) {
    auto manejador = instalaciones_->buscar(nombre.instalacion);
    if (manejador && (*manejador)(std::move(llamada), nombre.orden))
      return Desenlace::a_instalacion;
  } else if (comandos_ && comandos_(std::move(llamada))) {
    return Desenlace::al_programa;
  }
  respuesta->error(texto_de_no_encontrado(comando));
  return Desenlace::no_encontrada;
}

void Canal::olvidar_trozos(std::string_view etiqueta_de_ventana) const {
  trozos_->olvidar(etiqueta_de_ventana);
}

size_t Canal::llamadas_en_trozos() const { return trozos_->pendientes(); }

Resultado<Canal> crear_canal(std::shared_ptr<const ReglasDeAcceso> reglas,
                             ManejadorDeComandos comandos,
                             std::shared_ptr<Instalaciones> instalaciones) {
  auto clave = ClaveDeInvocacion::nueva();
  if (!clave) return pasar_error(clave);
  if (!instalaciones) instalaciones = std::make_shared<Instalaciones>();
  std::string_view eventos = ordenes::ESCUCHAR.substr(0, ordenes::ESCUCHAR.find('|'));
  if (!instalaciones->buscar(eventos)) instalar_eventos(*instalaciones);
  return Canal(std::move(reglas), std::move(*clave), std::move(comandos), std::move(instalaciones));
}

std::optional<std::string> comando_de_url(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r || r->scheme() != ESQUEMA_DEL_CANAL || r->encoded_host() != "localhost" || r->has_port())
    return std::nullopt;
  if (r->encoded_path() != "/" || !r->has_query() || r->has_fragment()) return std::nullopt;
  // Every name, the empty one and any of dots alike, goes on to the access check.
  return decodificar_comando(r->encoded_query());
}

std::optional<std::string> decodificar_comando(std::string_view ruta) {
  std::string nombre;
  for (size_t i = 0; i < ruta.size(); ++i) {
    if (ruta[i] != '%') {
      nombre.push_back(ruta[i]);
      continue;
    }
    if (i + 2 >= ruta.size()) return std::nullopt;
    int a = valor_hex(ruta[i + 1]), b = valor_hex(ruta[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    nombre.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return nombre;
}

RespuestaHttp respuesta_http(bool exito, std::string contenido, std::string_view origen) {
  RespuestaHttp r;
  r.estado = exito ? 200 : 400;
  r.cuerpo = exito ? std::move(contenido) : json::cadena(contenido);
  r.cabeceras.emplace_back("Content-Type", std::string(TIPO_JSON));
  r.cabeceras.emplace_back("Cache-Control", "no-store");
  if (!origen.empty()) r.cabeceras.emplace_back("Access-Control-Allow-Origin", std::string(origen));
  return r;
}

std::vector<std::pair<std::string, std::string>> cabeceras_de_preflight(std::string_view origen) {
  std::vector<std::pair<std::string, std::string>> c;
  if (!origen.empty()) c.emplace_back("Access-Control-Allow-Origin", std::string(origen));
  c.emplace_back("Access-Control-Allow-Methods", "POST");
  c.emplace_back("Access-Control-Allow-Headers",
                 formatear("Content-Type, {}, {}", CABECERA_DE_CLAVE, CABECERA_DE_TROZO));
  return c;
}

void instalar_eventos(Instalaciones& instalaciones) {
  instalaciones.instalar(std::string(ordenes::ESCUCHAR.substr(0, ordenes::ESCUCHAR.find('|'))),
                         [](Llamada&& llamada, std::string_view orden) -> bool {
                           if (orden == "escuchar" || orden == "dejar_de_escuchar") {
                             // The page keeps its own listeners; the call only passes the rules.
                             auto evento = leer_evento(llamada);
                             if (!evento)
                               llamada.respuesta->error(evento.error());
                             else
                               llamada.respuesta->exito("null");
                             return true;
                           }
                           if (orden == "emitir") {
                             auto evento = leer_evento(llamada);
                             if (!evento) {
                               llamada.respuesta->error(evento.error());
                               return true;
                             }
                             auto carga = leer_crudo(llamada, "carga");
                             if (!carga) {
                               llamada.respuesta->error(carga.error());
                               return true;
                             }
                             if (!llamada.app) {
                               llamada.respuesta->error("no application to emit from");
                               return true;
                             }
                             auto hecho = llamada.app->emitir(*evento, std::string(*carga));
                             if (!hecho)
                               llamada.respuesta->error(hecho.error());
                             else
                               llamada.respuesta->exito("null");
                             return true;
                           }
                           return false;
                         });
}

}  // namespace kit::canal

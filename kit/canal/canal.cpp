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

std::string demasiado_grande(size_t permitido) {
  return formatear("payload too large: more than {} bytes", permitido);
}

constexpr std::string_view NO_SE_LEE = "invalid payload: the body could not be read";

// What is read of a body so far: one buffer when its length was declared,
// else pieces of a bounded size, joined once at the end (so the peak never
// holds more than the body twice, as a growing buffer would hold it thrice).
struct Leido {
  std::vector<std::string> piezas;
  size_t total = 0;
  bool completo = false;

  std::string juntar() {
    if (piezas.size() == 1) return std::move(piezas[0]);
    std::string cuerpo;
    reservar_sin_escribir(cuerpo, total);
    size_t en = 0;
    for (auto& p : piezas) {
      std::copy(p.begin(), p.end(), cuerpo.data() + en);
      en += p.size();
      std::string().swap(p);
    }
    return cuerpo;
  }
};

constexpr size_t PIEZA_DE_LECTURA = 8u << 20;

// Reads on into `l`: a declared length whole (and one byte more, to see the
// end), else at most `mas` bytes more and never more than one byte past
// `permitido`. The error is the page's text.
Resultado<void> leer_mas(const LectorDeCuerpo& leer, Leido& l, std::optional<size_t> declarado,
                         size_t permitido, size_t mas) {
  if (declarado) {
    // One buffer of the declared length, which is no more than allowed.
    char uno;
    std::string& b = l.piezas.emplace_back();
    reservar_sin_escribir(b, *declarado);
    auto n = *declarado ? leer(b.data(), *declarado) : std::optional<size_t>(0);
    auto m = n && *n == *declarado ? leer(&uno, 1) : std::optional<size_t>(0);
    if (!n || !m) return std::unexpected(std::string(NO_SE_LEE));
    if (*n != *declarado || *m != 0)
      return std::unexpected(
          std::string("invalid payload: the body does not have its declared length"));
    l.total = *declarado;
    l.completo = true;
    return {};
  }
  // No length told: first what a small body would be, then bigger pieces.
  const size_t limite = permitido + 1;
  const size_t tope = std::min(limite, l.total + std::min(mas, limite));
  while (!l.completo && l.total < tope) {
    size_t pedir = std::min(
        l.total < UMBRAL_DE_LECTURA_APARTE ? UMBRAL_DE_LECTURA_APARTE - l.total : PIEZA_DE_LECTURA,
        tope - l.total);
    std::optional<size_t> n;
    std::string& b = l.piezas.emplace_back();
    b.resize_and_overwrite(pedir, [&](char* d, size_t) {
      n = leer(d, pedir);
      return n ? std::min(*n, pedir) : 0;
    });
    if (!n) return std::unexpected(std::string(NO_SE_LEE));
    l.total += b.size();
    l.completo = *n < pedir;
    if (b.empty()) l.piezas.pop_back();
  }
  if (l.total > permitido) return std::unexpected(demasiado_grande(permitido));
  if (l.completo && l.piezas.empty()) l.piezas.emplace_back();
  return {};
}

// A piece read into its hole: how many bytes, or nothing when it carries
// more than the hole takes or cannot be read.
std::optional<size_t> leer_pieza(const LectorDeCuerpo& leer, char* destino, size_t capacidad) {
  auto n = leer(destino, capacidad);
  if (!n || *n > capacidad) return std::nullopt;
  if (*n < capacidad) return n;
  char uno;
  auto mas = leer(&uno, 1);
  if (!mas || *mas != 0) return std::nullopt;
  return n;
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

  // A call nobody would take is answered without its body.
  if (!tiene_manejador(nombre, acceso)) {
    respuesta->error(texto_de_no_encontrado(p.comando));
    return Desenlace::no_encontrada;
  }

  if (p.trozo) {
    if (exenta) {
      respuesta->error(formatear("invalid payload piece: {} takes no pieces", p.comando));
      return Desenlace::carga_invalida;
    }
    return en_trozos(std::move(app), std::move(p), std::move(respuesta), acceso.comando_en_tabla,
                     std::move(nombre));
  }
  return leer_y_seguir(std::move(app), std::move(p), std::move(respuesta), acceso.comando_en_tabla,
                       std::move(nombre),
                       exenta ? LIMITE_DEL_CUERPO_DE_LA_TRAIDA : LIMITE_DEL_CUERPO);
}

// A facility that is installed; a name of the program when the program has
// a handler and the access table holds the name (or, with no permissions of
// its own, binds none of its names).
bool Canal::tiene_manejador(const NombreDividido& nombre, const Resolucion& acceso) const {
  if (nombre.de_instalacion) return instalaciones_->buscar(nombre.instalacion) != nullptr;
  return comandos_ && (!acceso.comando_en_tabla.empty() || !acceso.permisos_propios);
}

// A piece of a big body: its header checked against its call and the
// limits, then its bytes put in its call's buffer (off the loop when there
// is an application), and answered null once they are there; the call
// goes on when its last piece is in.
Desenlace Canal::en_trozos(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p,
                           std::shared_ptr<Respondedor> respuesta, std::string_view en_tabla,
                           NombreDividido nombre) const {
  auto trozo = leer_trozo(*p.trozo);
  if (!trozo) {
    respuesta->error("invalid payload piece: unreadable Quillora-Trozo header");
    return Desenlace::carga_invalida;
  }
  auto hueco = trozos_->reservar({p.etiqueta_de_ventana, p.etiqueta_de_vista, p.origen, p.comando,
                                  p.tipo_de_contenido, *trozo});
  if (!hueco) {
    respuesta->error(hueco.error());
    return Desenlace::carga_invalida;
  }
  bool ultima = trozo->indice + 1 == trozo->cuantos;
  // A request that says it carries another length than the piece must is
  // not read at all.
  if (auto d = p.largo_declarado;
      d && (*d == 0 || *d > hueco->capacidad || ultima != (*d == hueco->queda))) {
    respuesta->error(trozos_->cerrar(std::move(*hueco), std::nullopt).error());
    return Desenlace::carga_invalida;
  }
  auto pendiente = std::make_shared<PeticionDeCanal>(std::move(p));
  auto h = std::make_shared<Trozos::Hueco>(std::move(*hueco));
  auto llenar = [this, app, pendiente, respuesta, en_tabla, nombre = std::move(nombre), h,
                 piezas = trozo->indice + 1]() mutable {
    std::optional<size_t> leidos;
    if (auto leer = std::exchange(pendiente->lector, nullptr)) {
      leidos = leer_pieza(leer, h->destino, h->capacidad);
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
      // The call waits for its next piece, and for no longer than this
      // (set before the page hears that it may send it).
      if (app)
        app->en_el_bucle_tras(ESPERA_DE_TROZOS,
                              [t = std::weak_ptr<Trozos>(trozos_),
                               c = std::weak_ptr<Trozos::Llamada>(llamada), piezas] {
                                if (auto trozos = t.lock()) trozos->vencer(c, piezas);
                              });
      respuesta->exito("null");
      // While the page makes its next piece, the pages that piece lands in
      // take their faults here rather than under the piece's copy. Never
      // further ahead: a page that declares a long body and stops costs no
      // memory it has not sent.
      if (app) tocar_de_antemano(siguiente, std::min(TAMANO_DE_TROZO, despues));
      return Desenlace::trozo;
    }
    pendiente->cuerpo = std::move(**cuerpo);
    if (!app)
      return seguir(nullptr, std::move(*pendiente), respuesta, en_tabla, std::move(nombre),
                    LIMITE_DEL_CUERPO);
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

// An admitted call whose body is still in its request: no longer than
// allowed, read here when it is small, else on the blocking pool.
Desenlace Canal::leer_y_seguir(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p,
                               std::shared_ptr<Respondedor> respuesta, std::string_view en_tabla,
                               NombreDividido nombre, size_t permitido) const {
  if (!p.lector)
    return seguir(std::move(app), std::move(p), std::move(respuesta), en_tabla, std::move(nombre),
                  permitido);
  if (p.largo_declarado && *p.largo_declarado > permitido) {
    respuesta->error(demasiado_grande(permitido));
    return Desenlace::carga_invalida;
  }
  auto leido = std::make_shared<Leido>();
  if (!app || !p.largo_declarado || *p.largo_declarado <= UMBRAL_DE_LECTURA_APARTE) {
    // With no length told, what a small body would be is read here first.
    size_t mas = app && !p.largo_declarado ? UMBRAL_DE_LECTURA_APARTE : SIZE_MAX;
    if (auto r = leer_mas(p.lector, *leido, p.largo_declarado, permitido, mas); !r) {
      respuesta->error(r.error());
      return Desenlace::carga_invalida;
    }
  }
  if (leido->completo) {
    p.lector = nullptr;
    p.cuerpo = leido->juntar();
    return seguir(std::move(app), std::move(p), std::move(respuesta), en_tabla, std::move(nombre),
                  permitido);
  }
  auto pendiente = std::make_shared<PeticionDeCanal>(std::move(p));
  auto trabajo = [this, app, pendiente, leido, respuesta, en_tabla, nombre = std::move(nombre),
                  permitido]() mutable {
    auto r = leer_mas(pendiente->lector, *leido, pendiente->largo_declarado, permitido, SIZE_MAX);
    pendiente->lector = nullptr;  // the request's stream goes once it is read
    if (!r) {
      respuesta->error(r.error());
      return;
    }
    pendiente->cuerpo = leido->juntar();
    revisar_y_seguir(std::move(app), std::move(pendiente), std::move(respuesta), en_tabla,
                     std::move(nombre));
  };
  try {
    app->ejecutor().lanzar_bloqueante(std::move(trabajo));
  } catch (const std::system_error&) {
    respuesta->error("invalid payload: no thread to read it");
    return Desenlace::carga_invalida;
  }
  return Desenlace::diferida;
}

// The call with its whole body: its length, its check (off the loop when it
// is big) and its route.
Desenlace Canal::seguir(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p,
                        std::shared_ptr<Respondedor> respuesta, std::string_view en_tabla,
                        NombreDividido nombre, size_t permitido) const {
  if (p.cuerpo.size() > permitido) {
    respuesta->error(demasiado_grande(permitido));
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

size_t Canal::bytes_en_trozos() const { return trozos_->reservados(); }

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

std::optional<std::string> comando_de_url(std::string_view url, std::string_view segmento) {
  auto r = boost::urls::parse_uri(url);
  if (!r || r->scheme() != ESQUEMA_DEL_CANAL || r->encoded_host() != "localhost" || r->has_port())
    return std::nullopt;
  std::string_view ruta = r->encoded_path();
  bool en_su_ruta = segmento.empty()
                        ? ruta == "/"
                        : ruta.size() == segmento.size() + 2 && ruta.front() == '/' &&
                              ruta.back() == '/' && ruta.substr(1, segmento.size()) == segmento;
  if (!en_su_ruta || !r->has_query() || r->has_fragment()) return std::nullopt;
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

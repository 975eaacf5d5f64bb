/*
 * Answers the application, event-to-one-window, resource, process and unsupported facilities, and
 * holds the argument readers and JSON builders that the other facility handlers share. Each
 * instalar_* function registers one lambda under a facility name in Instalaciones. That lambda
 * gets the call and the command name, and returns false for commands it does not take. Otherwise
 * it answers through l.respuesta and returns true. The argument readers look up a key in the
 * call's JSON object through leer_con and check its JSON type. State that outlives one call (the
 * listener registry, the Retenidos handles, the extension) is captured by shared_ptr in the
 * lambdas.
 */
#include "kit/instalaciones/comunes.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/argumentos.hpp"
#include "kit/canal/canal.hpp"
#include "kit/instalaciones/internas.hpp"

namespace kit {

// Every ExtensionDelToolkit default below builds its error with this text.
std::string no_admitido(std::string_view que) {
  return formatear("{} is not supported on this system", que);
}

// The liberar command answers this when Retenidos has no entry with the id.
std::string recurso_invalido(uint64_t id) { return formatear("resource id {} is invalid", id); }

// ------------------------------------------------------------ the defaults

Resultado<EstadoDeVentana> ExtensionDelToolkit::estado(Aplicacion&, Ventana&) {
  // Each default fails on every call, so a toolkit gets a working command only by overriding that
  // method.
  return std::unexpected(no_admitido("reading a window's state"));
}
Resultado<void> ExtensionDelToolkit::alternar_maximizado(Aplicacion&, Ventana&) {
  return std::unexpected(no_admitido("toggling maximize"));
}
Resultado<void> ExtensionDelToolkit::iniciar_arrastre(Aplicacion&, Ventana&) {
  return std::unexpected(no_admitido("dragging a window"));
}
Resultado<void> ExtensionDelToolkit::alternar_herramientas(Aplicacion&, Ventana&) {
  return std::unexpected(no_admitido("the developer tools"));
}
Resultado<PosicionFisica> ExtensionDelToolkit::posicion_del_cursor(Aplicacion&) {
  return std::unexpected(no_admitido("reading the cursor position"));
}
Resultado<void> ExtensionDelToolkit::emitir_a(Aplicacion&, const std::string&, const std::string&,
                                              const std::string&) {
  return std::unexpected(no_admitido("sending an event to one window"));
}
std::string ExtensionDelToolkit::version_de_la_plataforma() { return "kit"; }

// ------------------------------------------------------------ handles

bool Retenidos::liberar(uint64_t id) {
  // This is a linear search under the same mutex as guardar and buscar. It removes the first entry
  // with the id whatever its type. Ids are stored as uint32_t, so an id above that range never
  // matches and gives false.
  std::lock_guard l(m_);
  auto it =
      std::find_if(lista_.begin(), lista_.end(), [&](const Entrada& e) { return e.id == id; });
  if (it == lista_.end()) return false;
  lista_.erase(it);
  return true;
}

// The count is read under the lock, so it is a snapshot that other threads may change right after.
size_t Retenidos::cuantos() const {
  std::lock_guard l(m_);
  return lista_.size();
}

namespace internas {

// ------------------------------------------------------------ arguments

std::optional<std::string_view> opcional(const Llamada& llamada, std::string_view clave) {
  // A raw-bytes payload has no keys, so every optional argument reads as absent.
  if (!std::holds_alternative<CargaJson>(llamada.carga)) return std::nullopt;
  auto crudo = leer_crudo(llamada, clave);
  if (!crudo) return std::nullopt;
  std::string_view v = *crudo;
  while (!v.empty() &&
         (v.front() == ' ' || v.front() == '\n' || v.front() == '\t' || v.front() == '\r'))
    v.remove_prefix(1);
  // Leading whitespace is skipped only for this test; the untrimmed text is returned. For example,
  // "  null" gives nullopt and " 5" gives " 5".
  if (v.starts_with("null")) return std::nullopt;
  return *crudo;
}

namespace {
// If the description itself fails, the error's own text takes its place in the message.
std::string describir(json::Lector& l) {
  auto d = l.describir_siguiente();
  return d ? *d : d.error().texto;
}
}  // namespace

Resultado<uint64_t> leer_natural(const Llamada& llamada, std::string_view clave) {
  return leer_con<uint64_t>(llamada, clave, [](json::Lector& l) -> Resultado<uint64_t> {
    // The number is read from a copy so that l stays on the value, and describir(l) can still name
    // it in the error. Only the unsigned class passes, so -1 or 1.5 is rejected.
    if (l.mirar() == json::Tipo::numero) {
      json::Lector copia = l;
      auto n = copia.leer_numero();
      if (n && n->clase == json::Numero::Clase::sin_signo) return n->sin_signo;
    }
    return std::unexpected(formatear("invalid type: {}, expected u64", describir(l)));
  });
}

Resultado<int64_t> leer_entero(const Llamada& llamada, std::string_view clave) {
  return leer_con<int64_t>(llamada, clave, [](json::Lector& l) -> Resultado<int64_t> {
    if (l.mirar() == json::Tipo::numero) {
      json::Lector copia = l;
      auto n = copia.leer_numero();
      // Non-negative integers may arrive classed as unsigned, so those up to INT64_MAX are
      // accepted too. 9223372036854775808 fails as "expected i64".
      if (n && n->clase == json::Numero::Clase::con_signo) return n->con_signo;
      if (n && n->clase == json::Numero::Clase::sin_signo &&
          n->sin_signo <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(n->sin_signo);
    }
    return std::unexpected(formatear("invalid type: {}, expected i64", describir(l)));
  });
}

Resultado<double> leer_real(const Llamada& llamada, std::string_view clave) {
  return leer_con<double>(llamada, clave, [](json::Lector& l) -> Resultado<double> {
    if (l.mirar() == json::Tipo::numero) {
      json::Lector copia = l;
      auto n = copia.leer_numero();
      if (n) {
        switch (n->clase) {
          // Every numeric class converts. Unsigned values above 2^53 lose precision as a double.
          case json::Numero::Clase::sin_signo: return static_cast<double>(n->sin_signo);
          case json::Numero::Clase::con_signo: return static_cast<double>(n->con_signo);
          case json::Numero::Clase::flotante: return n->flotante;
        }
      }
    }
    return std::unexpected(formatear("invalid type: {}, expected f64", describir(l)));
  });
}

Resultado<std::vector<std::string>> leer_textos(const Llamada& llamada, std::string_view clave) {
  using R = Resultado<std::vector<std::string>>;
  return leer_con<std::vector<std::string>>(llamada, clave, [](json::Lector& l) -> R {
    // Only an array is taken. An empty array gives an empty vector, and the first non-string
    // element fails the whole argument.
    if (l.mirar() != json::Tipo::arreglo)
      return std::unexpected(formatear("invalid type: {}, expected a sequence", describir(l)));
    std::vector<std::string> r;
    if (auto a = l.abrir_arreglo(); !a) return std::unexpected(a.error().texto);
    for (;;) {
      auto otro = l.hay_otro_elemento();
      if (!otro) return std::unexpected(otro.error().texto);
      // hay_otro_elemento gives false once the array closes, which ends the loop with the strings
      // gathered so far.
      if (!*otro) return r;
      if (l.mirar() != json::Tipo::cadena)
        return std::unexpected(formatear("invalid type: {}, expected a string", describir(l)));
      auto s = l.leer_cadena();
      if (!s) return std::unexpected(s.error().texto);
      r.push_back(std::move(*s));
    }
  });
}

Resultado<std::string> leer_evento(const Llamada& llamada, std::string_view clave) {
  auto e = leer_texto(llamada, clave);
  if (!e) return e;
  // The name is read as ordinary text first, then checked against the channel's rule for event
  // names, and returned unchanged.
  if (!canal::nombre_de_evento_valido(*e))
    return std::unexpected(std::string(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  return e;
}

// ------------------------------------------------------------ JSON forms

std::string json_posicion(PosicionFisica p) { return formatear(R"({"x":{},"y":{}})", p.x, p.y); }

std::string json_tamano(TamanoFisico t) {
  return formatear(R"({"ancho":{},"alto":{}})", t.ancho, t.alto);
}

std::string json_monitor(const std::optional<Monitor>& m) {
  // An absent monitor is the JSON literal null. Otherwise the result is
  // {"nombre":"...","posicion":{"x":..,"y":..},"tamano":{"ancho":..,"alto":..},"escala":..}, with
  // the name escaped by json::cadena.
  if (!m) return "null";
  std::string s = R"({"nombre":)" + json::cadena(m->nombre);
  s += R"(,"posicion":)" + json_posicion(m->posicion);
  s += R"(,"tamano":)" + json_tamano(m->tamano);
  s += R"(,"escala":)";
  json::escribir_flotante(s, m->escala);
  s += "}";
  return s;
}

// ------------------------------------------------------------ application

void instalar_aplicacion(Instalaciones& inst, std::shared_ptr<ExtensionDelToolkit> ext) {
  // One registry per installation. Ids start at 1 and only grow, so a removed id is never handed
  // out again.
  struct Oyentes {
    std::mutex m;
    uint64_t siguiente = 1;
    std::map<uint64_t, std::string> lista;
  };
  auto oyentes = std::make_shared<Oyentes>();
  inst.instalar("plataforma:aplicacion",
                [ext, oyentes](Llamada&& l, std::string_view orden) -> bool {
                  // The check runs before the command is looked at, so even an unknown command
                  // gets "no application" and true instead of false.
                  if (!l.app) {
                    l.respuesta->error("no application");
                    return true;
                  }
                  const Identidad& id = l.app->identidad();
                  if (orden == "nombre")
                    l.respuesta->exito(json::cadena(id.nombre_de_producto));
                  else if (orden == "version")
                    l.respuesta->exito(json::cadena(id.version));
                  else if (orden == "identificador")
                    l.respuesta->exito(json::cadena(id.identificador));
                  else if (orden == "version_de_la_plataforma")
                    l.respuesta->exito(json::cadena(ext->version_de_la_plataforma()));
                  else if (orden == "tipo_de_paquete")
                    l.respuesta->exito("\"ejecutable\"");
                  else if (orden == "admite_varias_ventanas")
                    l.respuesta->exito("true");
                  else if (orden == "registrar_oyente") {
                    // A bad event name is rejected before the lock is taken. A good one gets its
                    // id back as a bare JSON number.
                    auto e = leer_evento(l, "evento");
                    if (!e) {
                      l.respuesta->error(e.error());
                      return true;
                    }
                    std::lock_guard g(oyentes->m);
                    uint64_t n = oyentes->siguiente++;
                    oyentes->lista[n] = *e;
                    l.respuesta->exito(formatear("{}", n));
                  } else if (orden == "quitar_oyente") {
                    auto n = leer_natural(l, "id");
                    if (!n) {
                      l.respuesta->error(n.error());
                      return true;
                    }
                    std::lock_guard g(oyentes->m);
                    // erase returns how many entries it dropped. Removing the same id twice
                    // therefore fails the second time.
                    if (oyentes->lista.erase(*n) == 0)
                      l.respuesta->error(formatear("listener {} is not registered", *n));
                    else
                      l.respuesta->exito("null");
                  } else {
                    return false;
                  }
                  return true;
                });
}

// ------------------------------------------------------------ events

void instalar_eventos_a(Instalaciones& inst, std::shared_ptr<ExtensionDelToolkit> ext) {
  // The channel's event handlers must be installed first. buscar then finds them, and this lambda
  // wraps them, so escuchar and emitir still work.
  canal::instalar_eventos(inst);
  const std::string nombre = "plataforma:evento";
  auto anterior = inst.buscar(nombre);
  inst.instalar(nombre, [ext, anterior](Llamada&& l, std::string_view orden) -> bool {
    // Every other command goes to the previous handler; with none, the command is not taken.
    if (orden != "emitir_a") return anterior && (*anterior)(std::move(l), orden);
    auto destino = leer_texto(l, "destino");
    if (!destino) {
      l.respuesta->error(destino.error());
      return true;
    }
    auto evento = leer_evento(l, "evento");
    if (!evento) {
      l.respuesta->error(evento.error());
      return true;
    }
    // The payload is passed to the extension as raw JSON text, unparsed.
    auto carga = leer_crudo(l, "carga");
    if (!carga) {
      l.respuesta->error(carga.error());
      return true;
    }
    // The arguments are checked before the application, so a bad argument is reported even when
    // there is no application.
    if (!l.app) {
      l.respuesta->error("no application to emit from");
      return true;
    }
    // With the default extension this answers the "not supported" error.
    responder_nulo(l, ext->emitir_a(*l.app, *destino, *evento, std::string(*carga)));
    return true;
  });
}

// ------------------------------------------------------------ resources

void instalar_recursos(Instalaciones& inst, std::shared_ptr<Retenidos> retenidos) {
  inst.instalar("plataforma:recurso", [retenidos](Llamada&& l, std::string_view orden) -> bool {
    if (orden != "liberar") return false;
    // The id is read as u64, but Retenidos only issues uint32_t ids.
    auto id = leer_natural(l, "recurso");
    if (!id)
      l.respuesta->error(id.error());
    else if (!retenidos->liberar(*id))
      l.respuesta->error(recurso_invalido(*id));
    else
      l.respuesta->exito("null");
    return true;
  });
}

// ------------------------------------------------------------ process

void instalar_proceso(Instalaciones& inst) {
  inst.instalar("plataforma:proceso", [](Llamada&& l, std::string_view orden) -> bool {
    if (orden != "reiniciar" && orden != "salir") return false;
    if (!l.app) {
      l.respuesta->error("no application");
      return true;
    }
    if (orden == "reiniciar") {
      responder_nulo(l, l.app->reiniciar());
      return true;
    }
    int64_t codigo = 0;
    // An absent or null codigo exits with 0.
    if (opcional(l, "codigo")) {
      auto c = leer_entero(l, "codigo");
      if (!c) {
        l.respuesta->error(c.error());
        return true;
      }
      // Exit codes must fit in int. For example, 4294967296 is refused and the error is wrapped
      // with the argument name and the command.
      if (*c < INT32_MIN || *c > INT32_MAX) {
        l.respuesta->error(envolver_error_de_argumento(
            "codigo", l.comando, formatear("invalid value: integer `{}`, expected i32", *c)));
        return true;
      }
      codigo = *c;
    }
    // The reply is sent before salir is called, so it goes out before the application starts to
    // exit.
    l.respuesta->exito("null");
    l.app->salir(static_cast<int>(codigo));
    return true;
  });
}

// ------------------------------------------------------------ not here

void instalar_no_admitidas(Instalaciones& inst) {
  // Each entry pairs a facility key with the words used in its error text.
  const std::pair<std::string_view, std::string_view> cuales[] = {
      {"imagen", "images"}, {"menu", "menus"}, {"bandeja", "tray icons"}};
  for (const auto& [clave, que] : cuales) {
    // The transparent comparator lets contains take the string_view command name directly.
    std::set<std::string, std::less<>> ordenes;
    // Only commands that the platform's table declares for this key are claimed; any other command
    // is not taken.
    for (const auto& d : instalaciones_de_la_plataforma())
      if (d.clave == clave)
        for (const auto& o : d.ordenes) ordenes.emplace(o.orden);
    std::string texto = formatear("{} are not supported on this system", que);
    inst.instalar(
        formatear("{}{}", PREFIJO_DE_INSTALACION, clave),
        [ordenes = std::move(ordenes), texto](Llamada&& l, std::string_view orden) -> bool {
          if (!ordenes.contains(orden)) return false;
          l.respuesta->error(texto);
          return true;
        });
  }
}

}  // namespace internas

}  // namespace kit

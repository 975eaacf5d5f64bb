// The updater plug-in's set-up: it reads and checks its settings and keeps
// them, with the place an install replaces, as managed state.
#include <boost/url/parse.hpp>

#include "kit/actualizador/actualizador.hpp"
#include "kit/actualizador/minisign.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/nucleo/programa.hpp"

namespace kit {

namespace {

// Checking the type first lets a wrong value be reported as "invalid type: <what was found>,
// expected a string", using the reader's own description of the next value. An error from that
// description is passed on instead.
Resultado<std::string> leer_cadena(json::Lector& l) {
  if (l.mirar() != json::Tipo::cadena) {
    auto d = l.describir_siguiente();
    if (!d) return std::unexpected(d.error().texto);
    return std::unexpected(formatear("invalid type: {}, expected a string", *d));
  }
  auto s = l.leer_cadena();
  if (!s) return std::unexpected(s.error().texto);
  return *s;
}

// Reads the "endpoints" array. Each element must be a string that parses as an absolute URI once
// its placeholders are filled. The order of the array is kept, and an empty array is refused after
// the loop.
Resultado<std::vector<std::string>> leer_puntos(json::Lector& l) {
  if (l.mirar() != json::Tipo::arreglo) {
    auto d = l.describir_siguiente();
    if (!d) return std::unexpected(d.error().texto);
    return std::unexpected(formatear("invalid type: {}, expected a sequence", *d));
  }
  std::vector<std::string> puntos;
  if (auto r = l.abrir_arreglo(); !r) return std::unexpected(r.error().texto);
  for (;;) {
    auto otro = l.hay_otro_elemento();
    if (!otro) return std::unexpected(otro.error().texto);
    if (!*otro) break;
    auto s = leer_cadena(l);
    if (!s) return pasar_error(s);
    // The braces of the placeholders are no URL characters: the address is
    // checked as it will be asked, with them filled in.
    std::string muestra;
    // Each plain placeholder is replaced by one 'x' before parsing, so a segment
    // "{{target}}/{{arch}}" is parsed as "x/x". The percent-encoded forms are left as they are,
    // since they are already valid URI text.
    for (size_t i = 0; i < s->size();) {
      bool marca = false;
      for (std::string_view m : {"{{target}}", "{{arch}}", "{{current_version}}"}) {
        if (std::string_view(*s).substr(i, m.size()) == m) {
          muestra += 'x';
          i += m.size();
          marca = true;
          break;
        }
      }
      if (!marca) muestra += (*s)[i++];
    }
    if (auto u = boost::urls::parse_absolute_uri(muestra); !u) {
      return std::unexpected(
          formatear("the updater endpoint \"{}\" is not a URL: {}", *s, u.error().message()));
    }
    // The unfilled template is stored, not the sample, so that formar_direccion can fill it later.
    puntos.push_back(std::move(*s));
  }
  // Reached only when the array closes with no elements; a bad element has already returned.
  if (puntos.empty()) return std::unexpected(std::string("the updater has no endpoint"));
  return puntos;
}

// Reads the "windows" object. Its only allowed key is "installMode", whose value must be
// "passive", "basicUi" or "quiet".
Resultado<std::string> leer_modo(json::Lector& l) {
  // Anything but an object: "invalid type: {found}, expected a map".
  if (auto r = l.abrir_objeto(); !r) return std::unexpected(r.error().texto);
  std::optional<std::string> modo;
  for (;;) {
    auto clave = l.siguiente_clave();
    if (!clave) return std::unexpected(clave.error().texto);
    if (!*clave) break;
    // An unknown key is refused before the duplicate check. So {"installMode":"quiet","x":1} fails
    // on `x`, and a repeated "installMode" fails as a duplicate.
    if (**clave != "installMode") return std::unexpected(formatear("unknown field `{}`", **clave));
    if (modo) return std::unexpected(std::string("duplicate field `installMode`"));
    auto s = leer_cadena(l);
    if (!s) return pasar_error(s);
    if (*s != "passive" && *s != "basicUi" && *s != "quiet") {
      return std::unexpected(
          formatear("unknown variant `{}`, expected one of `passive`, `basicUi`, `quiet`", *s));
    }
    modo = std::move(*s);
  }
  // An empty object {} yields "passive", the same default as the settings field.
  return modo.value_or("passive");
}

class ComplementoActualizador : public Complemento {
 public:
  std::string nombre() const override { return "updater"; }
  // Fails when the context has no "updater" entry. Otherwise it stores two pieces of managed
  // state: the checked settings, and the running program as the install destination.
  Resultado<void> preparar(Aplicacion& app, const Contexto& contexto) override {
    auto it = contexto.ajustes_de_complementos.find("updater");
    if (it == contexto.ajustes_de_complementos.end()) {
      return std::unexpected(std::string("plug-in updater has no settings"));
    }
    auto ajustes = leer_ajustes_del_actualizador(it->second);
    if (!ajustes) {
      return std::unexpected(formatear("invalid settings of plug-in updater: {}", ajustes.error()));
    }
    app.gestionar(std::make_shared<AjustesDelActualizador>(std::move(*ajustes)));
    app.gestionar(std::make_shared<actualizador::DestinoDeInstalacion>(
        actualizador::DestinoDeInstalacion{kit::programa_en_ejecucion()}));
    return {};
  }
};

}  // namespace

// Keys may come in any order. Each known key is read at most once, tracked by one flag per key.
Resultado<AjustesDelActualizador> leer_ajustes_del_actualizador(std::string_view texto) {
  json::Lector l(texto);
  // Anything but an object: "invalid type: {found}, expected a map".
  if (auto r = l.abrir_objeto(); !r) return std::unexpected(r.error().texto);
  AjustesDelActualizador a;
  bool con_puntos = false, con_clave = false, con_windows = false;
  for (;;) {
    auto clave = l.siguiente_clave();
    if (!clave) return std::unexpected(clave.error().texto);
    if (!*clave) break;
    const std::string& k = **clave;
    // Returns the flag's previous value and sets it, so the first sight of a key gives false and
    // any later sight gives true.
    auto repetida = [&](bool& visto) {
      bool antes = visto;
      visto = true;
      return antes;
    };
    if (k == "endpoints") {
      if (repetida(con_puntos)) return std::unexpected(std::string("duplicate field `endpoints`"));
      auto p = leer_puntos(l);
      if (!p) return pasar_error(p);
      a.puntos_de_consulta = std::move(*p);
    } else if (k == "pubkey") {
      if (repetida(con_clave)) return std::unexpected(std::string("duplicate field `pubkey`"));
      auto s = leer_cadena(l);
      if (!s) return pasar_error(s);
      a.clave_publica = std::move(*s);
    } else if (k == "windows") {
      if (repetida(con_windows)) return std::unexpected(std::string("duplicate field `windows`"));
      auto m = leer_modo(l);
      if (!m) return pasar_error(m);
      a.modo_de_instalacion = std::move(*m);
    } else {
      // The insecure switches among them: this build never turns them on.
      return std::unexpected(formatear("unknown field `{}`", k));
    }
  }
  // The reader's closing check runs before the missing-field checks, so its error takes
  // precedence. A missing "endpoints" is reported before a missing "pubkey".
  if (auto r = l.terminar(); !r) return std::unexpected(r.error().texto);
  if (!con_puntos) return std::unexpected(std::string("missing field `endpoints`"));
  if (!con_clave) return std::unexpected(std::string("missing field `pubkey`"));
  // The key is decoded only to prove it is a valid minisign Ed25519 key. The settings keep the
  // base64 text, and the decoded key is dropped.
  if (auto clave = minisign::leer_clave_publica_base64(a.clave_publica); !clave) {
    return std::unexpected(formatear("invalid updater public key: {}", clave.error()));
  }
  return a;
}

std::unique_ptr<Complemento> complemento_actualizador() {
  return std::make_unique<ComplementoActualizador>();
}

}  // namespace kit

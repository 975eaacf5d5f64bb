/*
 * Decides which page may call which command. resolver expands each capability's permission
 * references, through nested sets across registries, into allow and deny tables keyed by command.
 * Each entry holds a page context (local, or a remote origin pattern) and window and view label
 * globs. At call time clasificar_pagina marks the page local or not, and resolver_acceso checks
 * the deny table before collecting matching allow entries, all under the rule set's lock.
 * Addresses are read by DireccionLeida::leer, which takes a fast path for plain forms and
 * otherwise uses Boost.URL. The file also creates the invoke key and compares it in constant time.
 */
#include "kit/canal/acceso.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <set>

#include "kit/base/formato.hpp"
#include "kit/canal/instalaciones.hpp"
#include "kit/canal/protocolo.hpp"

namespace kit {

namespace {

// A host is plain when it is a bracketed literal or made only of ASCII letters, digits, dots and
// hyphens. A percent-encoded host therefore fails. What lies inside brackets is not checked.
bool es_anfitrion_llano(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') return h.back() == ']';  // an IPv6 literal
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Characters that mean something in URL pattern syntax.
bool tiene_sintaxis_de_patron(std::string_view s) {
  // Applied to an origin's path, query and fragment, so each of them can only be literal text.
  return s.find_first_of("*:(){}+\\") != std::string_view::npos;
}

// Only ASCII letters are folded; every other byte must be equal as it is.
bool iguales_sin_caso(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The parts a pattern keeps, normalised the way a browser writes them:
// scheme and host in lower case, a default port written as none.
struct PartesDeUrl {
  std::string esquema, anfitrion, puerto, ruta;
  std::optional<std::string> consulta, fragmento;
};

// Scheme and host are lower-cased here. The port comes from DireccionLeida::leer, which has
// already dropped a default port.
std::optional<PartesDeUrl> partes(std::string_view texto) {
  DireccionLeida d = DireccionLeida::leer(texto);
  if (!d.valida) return std::nullopt;
  PartesDeUrl p;
  p.esquema = minusculas_ascii(d.esquema);
  p.anfitrion = minusculas_ascii(d.anfitrion);
  p.puerto = std::string(d.puerto);
  p.ruta = std::string(d.ruta);
  if (d.consulta) p.consulta = std::string(*d.consulta);
  if (d.fragmento) p.fragmento = std::string(*d.fragmento);
  return p;
}

// ---- globs, over code points so "?" takes one whole character

std::u32string puntos_de_codigo(std::string_view s) {
  std::u32string r;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Lead byte classes are 0xxxxxxx for 1 byte, 110xxxxx for 2, 1110xxxx for 3 and 11110xxx for
    // 4. Anything else, such as a lone continuation byte, gives 0.
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {  // a stray byte stands for itself
      r.push_back(0xDC00 + b);
      ++i;
      continue;
    }
    // The mask 0x7F >> n keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) ok = false;
      c = (c << 6) | (d & 0x3F);
    }
    // On a bad continuation byte only the lead byte is mapped to 0xDC00 plus its value, and
    // decoding resumes at the very next byte.
    if (!ok) {
      r.push_back(0xDC00 + b);
      ++i;
      continue;
    }
    r.push_back(c);
    i += n;
  }
  return r;
}

// One step of a glob: a literal code point, "?" (any single one), "*" (any run), or a bracket set
// of inclusive ranges, optionally negated with "!".
struct PiezaDeGlob {
  enum class Tipo { literal, uno, cualquiera, conjunto } tipo = Tipo::literal;
  char32_t c = 0;
  bool negado = false;
  std::vector<std::pair<char32_t, char32_t>> rangos;
  bool acepta(char32_t x) const {
    switch (tipo) {
      case Tipo::literal: return x == c;
      case Tipo::uno: return true;
      case Tipo::conjunto: {
        bool dentro = false;
        for (auto [a, b] : rangos)
          if (x >= a && x <= b) dentro = true;
        // Negation flips membership, so "[!a-c]" accepts 'd' and refuses 'b'.
        return dentro != negado;
      }
      // Stars are handled by coincide_glob itself and never reach acceptance of a single
      // character.
      case Tipo::cualquiera: return false;
    }
    return false;
  }
};

// There is no escape character, so a backslash is an ordinary literal.
Resultado<std::vector<PiezaDeGlob>> piezas_de_glob(std::string_view texto) {
  auto p = puntos_de_codigo(texto);
  std::vector<PiezaDeGlob> r;
  for (size_t i = 0; i < p.size(); ++i) {
    PiezaDeGlob pieza;
    if (p[i] == U'*') {
      pieza.tipo = PiezaDeGlob::Tipo::cualquiera;
      // A run of stars is kept as one piece, which also keeps the backtracking in coincide_glob to
      // a single restart point.
      if (!r.empty() && r.back().tipo == PiezaDeGlob::Tipo::cualquiera) continue;
    } else if (p[i] == U'?') {
      pieza.tipo = PiezaDeGlob::Tipo::uno;
    } else if (p[i] == U'[') {
      pieza.tipo = PiezaDeGlob::Tipo::conjunto;
      size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') {
        pieza.negado = true;
        ++j;
      }
      bool primero = true;
      bool cerrado = false;
      while (j < p.size()) {
        // A ']' right after "[" or "[!" is a member, not the end, so "[]a]" accepts ']' and 'a'.
        if (p[j] == U']' && !primero) {
          cerrado = true;
          break;
        }
        primero = false;
        char32_t a = p[j];
        // A '-' forms a range only when a member other than ']' follows it. "[a-]" therefore holds
        // 'a' and '-'.
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          char32_t b = p[j + 2];
          if (b < a)
            return std::unexpected(formatear("invalid glob pattern `{}`: invalid range", texto));
          pieza.rangos.emplace_back(a, b);
          j += 3;
        } else {
          pieza.rangos.emplace_back(a, a);
          ++j;
        }
      }
      if (!cerrado)
        return std::unexpected(formatear("invalid glob pattern `{}`: unterminated [", texto));
      // j stands on the closing ']', and the loop's increment then moves past it.
      i = j;
    } else {
      pieza.c = p[i];
    }
    r.push_back(std::move(pieza));
  }
  return r;
}

// Greedy matching with one backtrack point at the latest star. On a mismatch, the star takes one
// more character and matching restarts after it. For "a*c" against "abc": 'a' matches, the star
// records desde = 1, 'c' fails on 'b', then p = 2 and i = 2, and 'c' matches. Trailing stars are
// consumed, so an empty label matches only an empty or all-star pattern.
bool coincide_glob(const std::vector<PiezaDeGlob>& piezas, const std::u32string& s) {
  size_t p = 0, i = 0;
  std::optional<size_t> estrella;
  size_t desde = 0;
  while (i < s.size()) {
    if (p < piezas.size() && piezas[p].tipo == PiezaDeGlob::Tipo::cualquiera) {
      estrella = p++;
      desde = i;
    } else if (p < piezas.size() && piezas[p].acepta(s[i])) {
      ++p;
      ++i;
    } else if (estrella) {
      p = *estrella + 1;
      i = ++desde;
    } else {
      return false;
    }
  }
  while (p < piezas.size() && piezas[p].tipo == PiezaDeGlob::Tipo::cualquiera) ++p;
  return p == piezas.size();
}

// A local entry matches only local pages, and a remote entry only non-local pages. A local page is
// therefore never admitted by a remote pattern, even when its address would satisfy it.
bool contexto_coincide(const ContextoDeEntrada& c, const PaginaLeida& pagina) {
  if (std::holds_alternative<Local>(c)) return pagina.local;
  return !pagina.local && satisface(std::get<Remoto>(c).patron, pagina.direccion);
}

// Any one view glob or window glob matching is enough. An entry with no globs of either kind
// matches no call.
bool etiquetas_coinciden(const EntradaDeAcceso& e, std::string_view ventana,
                         std::string_view vista) {
  for (const auto& g : e.vistas)
    if (g.coincide(vista)) return true;
  for (const auto& g : e.ventanas)
    if (g.coincide(ventana)) return true;
  return false;
}

// Gives the entries of the command's table row whose context and labels fit the call. When asked,
// *en_tabla is pointed at the table's own key for the command.
EntradasPermitidas que_coinciden(const TablaDeAcceso& tabla, std::string_view comando,
                                 const PaginaLeida& pagina, std::string_view ventana,
                                 std::string_view vista, std::string_view* en_tabla = nullptr) {
  EntradasPermitidas r;
  auto it = tabla.find(comando);
  if (it == tabla.end()) return r;
  if (en_tabla) *en_tabla = it->first;
  for (const auto& e : it->second)
    if (contexto_coincide(e.contexto, pagina) && etiquetas_coinciden(e, ventana, vista))
      r.agregar(&e);
  return r;
}

// ---- resolution

struct Resolvedor {
  const ReglasDeAcceso& reglas;
  std::set<std::string> permite, niega;
  std::set<std::string> en_curso;  // guards against a set that names itself

  Resultado<void> referencia(std::string_view ref, std::string_view registro_actual) {
    std::string registro(registro_actual);
    std::string nombre(ref);
    // The reference is split at its last colon, so "reg:set" gives registry "reg" and name "set".
    // Without a colon, the name is looked up in the current registry, which for a set's members is
    // the registry of that set.
    if (auto dos_puntos = ref.rfind(':'); dos_puntos != std::string_view::npos) {
      registro = std::string(ref.substr(0, dos_puntos));
      nombre = std::string(ref.substr(dos_puntos + 1));
    }
    auto it = reglas.registros.find(registro);
    if (it == reglas.registros.end())
      return std::unexpected(formatear("Permission {} not found: no registry {}", ref, registro));
    std::string clave = registro + ":" + nombre;
    if (en_curso.contains(clave))
      return std::unexpected(formatear("Permission set {} includes itself", ref));
    const RegistroDePermisos& reg = it->second;
    const std::vector<std::string>* miembros = nullptr;
    // A name is tried first as the default set, then as a named set, and last as a permission
    // identifier.
    if (nombre == CONJUNTO_POR_DEFECTO) {
      if (!reg.por_defecto)
        return std::unexpected(formatear("Permission {} not found: no default set", ref));
      miembros = &*reg.por_defecto;
    } else if (auto c = reg.conjuntos.find(nombre); c != reg.conjuntos.end()) {
      miembros = &c->second;
    }
    if (miembros) {
      // en_curso holds only the chain being expanded. A set reached twice through different
      // branches is allowed; only a set met again within its own expansion fails.
      en_curso.insert(clave);
      for (const auto& m : *miembros)
        if (auto r = referencia(m, registro); !r) return r;
      en_curso.erase(clave);
      return {};
    }
    // The first permission with the identifier wins, and its allow and deny commands are added to
    // everything collected so far.
    for (const auto& p : reg.permisos) {
      if (p.identificador != nombre) continue;
      permite.insert(p.permite.begin(), p.permite.end());
      niega.insert(p.niega.begin(), p.niega.end());
      return {};
    }
    return std::unexpected(formatear("Permission {} not found", ref));
  }
};

}  // namespace

// ------------------------------------------------------------ URL patterns

std::string_view puerto_por_defecto(std::string_view esquema) {
  if (esquema == "https" || esquema == "wss") return "443";
  if (esquema == "http" || esquema == "ws") return "80";
  if (esquema == "ftp") return "21";
  return "";
}

Resultado<PatronDeUrl> patron_de_origen(std::string_view origen) {
  auto p = partes(origen);
  auto malo = [&](std::string_view por_que) {
    return std::unexpected(formatear("invalid origin `{}`: {}", origen, por_que));
  };
  if (!p) return malo("not an absolute URL with a host");
  auto r = boost::urls::parse_uri(origen);
  // The text was already read by partes(). This second parse is used for the raw host and
  // user-info checks.
  if (!es_anfitrion_llano(r->encoded_host())) return malo("the host holds pattern syntax");
  if (r->has_userinfo()) return malo("an origin has no user name or password");
  PatronDeUrl patron;
  patron.origen = std::string(origen);
  patron.esquema = p->esquema;
  patron.anfitrion = p->anfitrion;
  patron.puerto = p->puerto;
  // An empty path or "/" sets no path constraint; any other path must then match exactly.
  if (!p->ruta.empty() && p->ruta != "/") {
    if (tiene_sintaxis_de_patron(p->ruta)) return malo("the path holds pattern syntax");
    patron.ruta = p->ruta;
  }
  // An empty query or fragment sets no constraint, just as a missing one does.
  if (p->consulta && !p->consulta->empty()) {
    if (tiene_sintaxis_de_patron(*p->consulta)) return malo("the query holds pattern syntax");
    patron.consulta = p->consulta;
  }
  if (p->fragmento && !p->fragmento->empty()) {
    if (tiene_sintaxis_de_patron(*p->fragmento)) return malo("the fragment holds pattern syntax");
    patron.fragmento = p->fragmento;
  }
  return patron;
}

namespace {

bool es_letra(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool es_cifra(char c) { return c >= '0' && c <= '9'; }

// The forms a call's address takes nearly always, an origin
// ("https://host[:port]") or a plain path of the program's own page, read
// without the general parser. Any other text gives nothing here and goes to
// the parser, so the result is the parser's for every text (the fuzz target
// of the access check compares both).
std::optional<DireccionLeida> leer_lo_llano(std::string_view url) {
  size_t i = 0;
  if (url.empty() || !es_letra(url[0])) return std::nullopt;
  while (i < url.size() &&
         (es_letra(url[i]) || es_cifra(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  // The scheme must be followed directly by "://". Other forms, such as "mailto:x" or a relative
  // path, go to the parser.
  if (url.substr(i, 3) != "://") return std::nullopt;
  DireccionLeida d;
  d.esquema = url.substr(0, i);
  i += 3;
  size_t h = i;
  while (i < url.size() && (es_letra(url[i]) || es_cifra(url[i]) || url[i] == '-' || url[i] == '.'))
    ++i;
  if (i == h) return std::nullopt;
  d.anfitrion = url.substr(h, i - h);
  // A host that starts with a digit may be read as an IPv4 address with the
  // rest left to the path ("127.7.0.0.1" and "27.7.0.0in" give an address):
  // the parser's reading.
  if (es_cifra(d.anfitrion[0])) return std::nullopt;
  // The port must be all digits. A ':' followed by anything else stops at the path check below,
  // and the text goes to the parser.
  if (i < url.size() && url[i] == ':') {
    size_t p = ++i;
    while (i < url.size() && es_cifra(url[i])) ++i;
    d.puerto = url.substr(p, i - p);
  }
  size_t r = i;
  // Only unreserved path characters are read here. Any '%', '?', '#' or other character sends the
  // whole text to the parser.
  if (i < url.size()) {
    if (url[i] != '/') return std::nullopt;
    for (; i < url.size(); ++i) {
      char c = url[i];
      if (!(es_letra(c) || es_cifra(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~'))
        return std::nullopt;
    }
  }
  d.ruta = url.substr(r);
  d.valida = true;
  return d;
}

}  // namespace

DireccionLeida DireccionLeida::leer(std::string_view url) {
  if (auto llana = leer_lo_llano(url)) {
    DireccionLeida d = *llana;
    std::string_view por_defecto;
    for (std::string_view e : {"https", "wss", "http", "ws", "ftp"})
      if (iguales_sin_caso(d.esquema, e)) por_defecto = puerto_por_defecto(e);
    if (d.puerto == por_defecto) d.puerto = {};
    return d;
  }
  return leer_con_el_analizador(url);
}

// An address without an authority or with an empty host stays invalid. Such pages are neither
// local nor matched by any pattern.
DireccionLeida DireccionLeida::leer_con_el_analizador(std::string_view url) {
  DireccionLeida d;
  auto r = boost::urls::parse_uri(url);
  if (!r || !r->has_authority()) return d;
  const boost::urls::url_view& u = *r;  // views into `url`
  std::string_view anfitrion = u.encoded_host();
  if (anfitrion.empty()) return d;
  d.valida = true;
  d.esquema = u.scheme();
  d.anfitrion = anfitrion;
  d.puerto = u.port();
  std::string_view por_defecto;
  for (std::string_view e : {"https", "wss", "http", "ws", "ftp"})
    if (iguales_sin_caso(d.esquema, e)) por_defecto = puerto_por_defecto(e);
  if (d.puerto == por_defecto) d.puerto = {};
  d.ruta = u.encoded_path();
  if (u.has_query()) d.consulta = std::string_view(u.encoded_query());
  if (u.has_fragment()) d.fragmento = std::string_view(u.encoded_fragment());
  return d;
}

// The port is compared exactly, and both sides have had their default ports dropped. A path
// constraint needs equal text. A page with no query or fragment counts as having an empty one.
bool satisface(const PatronDeUrl& patron, const DireccionLeida& p) {
  if (!p.valida) return false;
  // The pattern's scheme and host are kept in lower case.
  if (!iguales_sin_caso(p.esquema, patron.esquema) ||
      !iguales_sin_caso(p.anfitrion, patron.anfitrion) || p.puerto != patron.puerto)
    return false;
  if (patron.ruta && p.ruta != *patron.ruta) return false;
  if (patron.consulta && p.consulta.value_or("") != *patron.consulta) return false;
  if (patron.fragmento && p.fragmento.value_or("") != *patron.fragmento) return false;
  return true;
}

bool satisface(const PatronDeUrl& patron, std::string_view url) {
  return satisface(patron, DireccionLeida::leer(url));
}

// -------------------------------------------------------------- label globs

Resultado<PatronGlob> PatronGlob::compilar(std::string_view texto) {
  auto piezas = piezas_de_glob(texto);
  if (!piezas) return pasar_error(piezas);
  PatronGlob g;
  g.texto_ = std::string(texto);
  // The glob is compiled only to reject bad syntax. A text without '*', '?' or '[' is flagged
  // literal and later compared byte for byte.
  g.literal_ = texto.find_first_of("*?[") == std::string_view::npos;
  return g;
}

bool PatronGlob::coincide(std::string_view etiqueta) const {
  if (literal_) return etiqueta == texto_;
  // The text was checked when compiled; labels are short, so the pieces are
  // rebuilt on each match rather than kept.
  auto piezas = piezas_de_glob(texto_);
  return piezas && coincide_glob(*piezas, puntos_de_codigo(etiqueta));
}

// ------------------------------------------------------------- resolution

Resultado<void> resolver(ReglasDeAcceso& reglas, const std::vector<Capacidad>& capacidades) {
  // Each capability gets its own Resolvedor, so collected commands never carry over between
  // capabilities. Top-level references resolve in the application's registry. The first error ends
  // the whole run, and the tables keep the entries of the capabilities already filled.
  for (const auto& cap : capacidades) {
    Resolvedor r{reglas, {}, {}, {}};
    for (const auto& ref : cap.permisos)
      if (auto hecho = r.referencia(ref, CLAVE_DE_LA_APLICACION); !hecho)
        return std::unexpected(formatear("capability {}: {}", cap.identificador, hecho.error()));

    std::vector<ContextoDeEntrada> contextos;
    if (cap.local) contextos.emplace_back(Local{});
    for (const auto& origen : cap.remotos) {
      auto patron = patron_de_origen(origen);
      if (!patron)
        return std::unexpected(formatear("capability {}: {}", cap.identificador, patron.error()));
      contextos.emplace_back(Remoto{std::move(*patron)});
    }
    std::vector<PatronGlob> ventanas, vistas;
    for (const auto& v : cap.ventanas) {
      auto g = PatronGlob::compilar(v);
      if (!g) return std::unexpected(formatear("capability {}: {}", cap.identificador, g.error()));
      ventanas.push_back(std::move(*g));
    }
    for (const auto& v : cap.vistas) {
      auto g = PatronGlob::compilar(v);
      if (!g) return std::unexpected(formatear("capability {}: {}", cap.identificador, g.error()));
      vistas.push_back(std::move(*g));
    }

    // Adds one entry for every command and context pair, each carrying all of the capability's
    // window and view globs. A capability with neither a local nor a remote context adds nothing.
    auto llenar = [&](TablaDeAcceso& tabla, const std::set<std::string>& comandos) {
      for (const auto& comando : comandos)
        for (const auto& c : contextos)
          tabla[comando].push_back(EntradaDeAcceso{c, ventanas, vistas, std::nullopt});
    };
    llenar(reglas.permitidos, r.permite);
    llenar(reglas.denegados, r.niega);
  }
  return {};
}

// ------------------------------------------------------------- the check

bool es_local(const DireccionLeida& u, const std::vector<std::string>& esquemas_registrados) {
  // Local means the asset scheme and host with no port, or any registered scheme, whatever its
  // host.
  if (!u.valida) return false;
  if (iguales_sin_caso(u.esquema, canal::ESQUEMA_DE_RECURSOS) &&
      iguales_sin_caso(u.anfitrion, canal::ANFITRION_DE_RECURSOS) && u.puerto.empty())
    return true;
  for (const auto& e : esquemas_registrados)
    if (iguales_sin_caso(u.esquema, e)) return true;
  return false;
}

PaginaQueLlama clasificar_pagina(std::string_view direccion,
                                 const std::vector<std::string>& esquemas_registrados) {
  return {es_local(DireccionLeida::leer(direccion), esquemas_registrados), std::string(direccion)};
}

Resolucion resolver_acceso(const ReglasDeAcceso& reglas, std::string_view comando,
                           const PaginaLeida& pagina, std::string_view ventana,
                           std::string_view vista) {
  // The lock covers both tables, so a lookup never sees a rule set that is partly rewritten.
  std::lock_guard candado(reglas.candado);
  Resolucion r;
  r.permisos_propios = reglas.permisos_propios;
  // A matching deny entry wins. The result then has no allowed entries, but still reports whether
  // the rules carry their own permissions.
  if (!reglas.denegados.empty() &&
      !que_coinciden(reglas.denegados, comando, pagina, ventana, vista).empty())
    return r;
  r.permitidas =
      que_coinciden(reglas.permitidos, comando, pagina, ventana, vista, &r.comando_en_tabla);
  return r;
}

// Reads the page's address here, while locality keeps the value the classification gave.
Resolucion resolver_acceso(const ReglasDeAcceso& reglas, std::string_view comando,
                           const PaginaQueLlama& pagina, std::string_view ventana,
                           std::string_view vista) {
  return resolver_acceso(reglas, comando,
                         PaginaLeida{pagina.local, DireccionLeida::leer(pagina.direccion)}, ventana,
                         vista);
}

// Only names with the facility prefix are split. The text before the first '|' names the facility,
// and the text between the first and second '|' is the order; anything after a second '|' is
// dropped here.
NombreDividido dividir_nombre(std::string_view comando) {
  NombreDividido n;
  if (!comando.starts_with(PREFIJO_DE_INSTALACION)) return n;
  n.de_instalacion = true;
  auto barra = comando.find('|');
  n.instalacion = std::string(comando.substr(0, barra));
  if (barra != std::string_view::npos) {
    auto resto = comando.substr(barra + 1);
    n.orden = std::string(resto.substr(0, resto.find('|')));
  }
  return n;
}

std::string texto_de_rechazo(std::string_view comando) {
  return formatear("Command {} not allowed by ACL", comando);
}

std::string texto_de_no_encontrado(std::string_view comando) {
  return formatear("Command {} not found", comando);
}

// ------------------------------------------------------------ invoke key

Resultado<void> bytes_aleatorios(void* destino, size_t cuantos) {
  auto* p = static_cast<unsigned char*>(destino);
  while (cuantos > 0) {
    ssize_t n = getrandom(p, cuantos, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          formatear("the system's entropy source failed: {}", std::strerror(errno)));
    }
    p += n;
    cuantos -= static_cast<size_t>(n);
  }
  return {};
}

// 32 random bytes give a 64-character lower-case hex key. The raw bytes are wiped once encoded,
// and only the text is kept.
Resultado<ClaveDeInvocacion> ClaveDeInvocacion::nueva() {
  std::array<unsigned char, 32> b{};
  if (auto r = bytes_aleatorios(b.data(), b.size()); !r) return pasar_error(r);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t.push_back(HEX[c >> 4]);
    t.push_back(HEX[c & 15]);
  }
  OPENSSL_cleanse(b.data(), b.size());
  return ClaveDeInvocacion(std::move(t));
}

// An empty key never matches anything, not even an empty given text.
bool ClaveDeInvocacion::coincide(std::string_view dada) const {
  // The length is no secret; the contents are compared in constant time.
  if (dada.size() != texto_.size() || texto_.empty()) return false;
  return CRYPTO_memcmp(dada.data(), texto_.data(), texto_.size()) == 0;
}

}  // namespace kit

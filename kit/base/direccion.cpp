/*
 * Parses an absolute URL in two stages: the input is first rebuilt by hand into text Boost.URL
 * accepts, then boost::urls::parse_uri checks it and the result is tidied. analizar splits off the
 * scheme and sends the authority through preparar_autoridad and the rest through preparar_cola,
 * and both percent-encode with codificar according to the part. Direccion then holds the parsed
 * url and an opaque-path flag fixed at parse time. The setters re-encode their input the same way
 * before handing it to the url, and the getters return its encoded parts.
 */
#include "kit/base/direccion.hpp"

#include <array>
#include <boost/url/parse.hpp>

#include "kit/base/formato.hpp"
#include "kit/base/hex.hpp"
#include "kit/base/resultado.hpp"

namespace kit {

namespace {

struct Especial {
  std::string_view esquema;
  std::optional<uint16_t> puerto;
};
// The special schemes with their default ports. file has none, so no port of a file URL is dropped
// as a default.
constexpr std::array<Especial, 6> ESPECIALES{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const Especial* buscar_especial(std::string_view esquema) {
  for (const auto& e : ESPECIALES)
    if (e.esquema == esquema) return &e;
  return nullptr;
}

bool es_letra(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool es_digito(unsigned char c) { return c >= '0' && c <= '9'; }
bool es_hex(unsigned char c) {
  return es_digito(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char minuscula(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool no_reservado(unsigned char c) {
  return es_letra(c) || es_digito(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool subdelimitador(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

enum class Parte { usuario, ruta, consulta, fragmento, anfitrion_opaco };

// These are the bytes a part may hold unescaped besides unreserved and sub-delimiter bytes: user
// info adds ":", paths add ":", "@" and "/", and queries and fragments also add "?". Opaque hosts
// add nothing.
bool admitido(unsigned char c, Parte parte) {
  if (no_reservado(c) || subdelimitador(c)) return true;
  switch (parte) {
    case Parte::usuario: return c == ':';
    case Parte::anfitrion_opaco: return false;
    case Parte::ruta: return c == ':' || c == '@' || c == '/';
    case Parte::consulta:
    case Parte::fragmento: return c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

// Percent-encodes what Boost.URL would refuse in that part; well-formed
// escapes are kept as they are, a stray "%" becomes "%25".
std::string codificar(std::string_view s, Parte parte) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size());
  // Example: "a b%41%zz" in a path becomes "a%20b%41%25zz". The valid escape stays, while the
  // space and the stray "%" are encoded in upper-case hex.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && es_hex(static_cast<unsigned char>(s[i + 1])) &&
        es_hex(static_cast<unsigned char>(s[i + 2]))) {
      r.append(s.substr(i, 3));
      i += 2;
    } else if (admitido(c, parte)) {
      r.push_back(static_cast<char>(c));
    } else {
      r.push_back('%');
      r.push_back(HEX[c >> 4]);
      r.push_back(HEX[c & 15]);
    }
  }
  return r;
}

std::string decodificar(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only complete escapes are decoded, so "%4" or "%zz" stay as written; "%41" gives the byte
    // 0x41.
    if (s[i] == '%' && i + 2 < s.size() && es_hex(static_cast<unsigned char>(s[i + 1])) &&
        es_hex(static_cast<unsigned char>(s[i + 2]))) {
      r.push_back(static_cast<char>(valor_hex(s[i + 1]) * 16 + valor_hex(s[i + 2])));
      i += 2;
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

// This applies to a special host after decoding, so an escaped "/" or "%" in the host is caught
// too. Bytes from 0x80 up are let through.
bool prohibido_en_dominio(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// This applies to the opaque hosts of other schemes. "%" is allowed here because their escapes are
// kept, and among control and blank bytes only NUL, tab, line breaks and space are refused.
bool prohibido_en_anfitrion(unsigned char c) {
  if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ') return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// The authority "userinfo@host:port", re-encoded for Boost.URL.
Resultado<std::string> preparar_autoridad(std::string_view a, bool especial, bool es_file) {
  std::string r;
  // The last "@" splits, so in "a@b@host" the user part "a@b" is encoded to "a%40b".
  auto arroba = a.rfind('@');
  std::string_view resto = a;
  if (arroba != std::string_view::npos) {
    r = codificar(a.substr(0, arroba), Parte::usuario);
    r.push_back('@');
    resto = a.substr(arroba + 1);
  }
  std::string_view anfitrion = resto;
  std::optional<std::string_view> puerto;
  // A bracketed host runs to the first "]" and is copied unchecked; only a ":" starting the port
  // may follow it.
  if (!resto.empty() && resto.front() == '[') {
    auto cierre = resto.find(']');
    if (cierre == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    anfitrion = resto.substr(0, cierre + 1);
    auto tras = resto.substr(cierre + 1);
    if (!tras.empty()) {
      if (tras.front() != ':') return std::unexpected("invalid IPv6 address");
      puerto = tras.substr(1);
    }
  } else if (auto dos = resto.rfind(':'); dos != std::string_view::npos) {
    anfitrion = resto.substr(0, dos);
    puerto = resto.substr(dos + 1);
  }
  // http and the like need a host. file and other schemes may have none, but not together with a
  // user part or a non-empty port.
  if (anfitrion.empty()) {
    if (especial && !es_file) return std::unexpected("empty host");
    if (arroba != std::string_view::npos || (puerto && !puerto->empty()))
      return std::unexpected("empty host");
  }
  if (!anfitrion.empty() && anfitrion.front() == '[') {
    r.append(anfitrion);
  } else if (especial) {
    // A domain: escapes decoded, ASCII lower-cased, then checked.
    std::string dominio = decodificar(anfitrion);
    for (auto& c : dominio) {
      if (prohibido_en_dominio(static_cast<unsigned char>(c)))
        return std::unexpected("invalid domain character");
      c = minuscula(c);
    }
    if (es_file && dominio == "localhost") dominio.clear();
    r.append(codificar(dominio, Parte::anfitrion_opaco));
  } else {
    for (char c : anfitrion)
      if (prohibido_en_anfitrion(static_cast<unsigned char>(c)))
        return std::unexpected("invalid host character");
    r.append(codificar(anfitrion, Parte::anfitrion_opaco));
  }
  // The port is checked digit by digit, so a long one fails as soon as it passes 65535 and n never
  // overflows. It is written back from n, so "0080" becomes "80".
  if (puerto && !puerto->empty()) {
    uint32_t n = 0;
    for (char c : *puerto) {
      if (!es_digito(static_cast<unsigned char>(c))) return std::unexpected("invalid port number");
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) return std::unexpected("invalid port number");
    }
    if (es_file) return std::unexpected("invalid port number");
    r.push_back(':');
    r.append(std::to_string(n));
  }
  return r;
}

// Path, query and fragment, re-encoded for Boost.URL.
std::string preparar_cola(std::string_view cola, bool especial) {
  // Example: "/a b?c d#e f" becomes "/a%20b?c%20d#e%20f"; a "?" after the "#" belongs to the
  // fragment.
  auto fin_de_ruta = cola.find_first_of("?#");
  std::string ruta(cola.substr(0, fin_de_ruta));
  if (especial)
    for (auto& c : ruta)
      if (c == '\\') c = '/';
  std::string r = codificar(ruta, Parte::ruta);
  if (fin_de_ruta == std::string_view::npos) return r;
  auto resto = cola.substr(fin_de_ruta);
  if (resto.front() == '?') {
    auto almohadilla = resto.find('#');
    r.push_back('?');
    r.append(
        codificar(resto.substr(1, almohadilla == std::string_view::npos ? std::string_view::npos
                                                                        : almohadilla - 1),
                  Parte::consulta));
    if (almohadilla == std::string_view::npos) return r;
    resto = resto.substr(almohadilla);
  }
  r.push_back('#');
  r.append(codificar(resto.substr(1), Parte::fragmento));
  return r;
}

}  // namespace

Resultado<Direccion> Direccion::analizar(std::string_view entrada) {
  // Outer blanks and controls go, and so do tabs and line breaks anywhere.
  size_t i = 0, j = entrada.size();
  while (i < j && static_cast<unsigned char>(entrada[i]) <= 0x20) ++i;
  while (j > i && static_cast<unsigned char>(entrada[j - 1]) <= 0x20) --j;
  std::string s;
  s.reserve(j - i);
  for (char c : entrada.substr(i, j - i))
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  // There is no base URL, so anything not starting with a scheme and ":" is refused.
  if (s.empty() || !es_letra(static_cast<unsigned char>(s[0])))
    return std::unexpected("relative URL without a base");
  size_t k = 1;
  while (k < s.size() &&
         (es_letra(static_cast<unsigned char>(s[k])) ||
          es_digito(static_cast<unsigned char>(s[k])) || s[k] == '+' || s[k] == '-' || s[k] == '.'))
    ++k;
  if (k >= s.size() || s[k] != ':') return std::unexpected("relative URL without a base");
  std::string esquema;
  for (size_t n = 0; n < k; ++n) esquema.push_back(minuscula(s[n]));
  std::string_view resto = std::string_view(s).substr(k + 1);

  const Especial* especial = buscar_especial(esquema);
  bool es_file = esquema == "file";
  std::string texto = esquema + ":";
  bool opaca = false;

  if (especial) {
    std::string_view cola;
    std::string_view autoridad;
    // Any run of slashes or backslashes before the host is skipped, so "http:example.com",
    // "http:/example.com" and "http:\\example.com" all get the host example.com.
    if (!es_file) {
      size_t n = 0;
      while (n < resto.size() && (resto[n] == '/' || resto[n] == '\\')) ++n;
      resto = resto.substr(n);
      auto fin = resto.find_first_of("/\\?#");
      autoridad = resto.substr(0, fin);
      cola = fin == std::string_view::npos ? std::string_view{} : resto.substr(fin);
    } else if (resto.size() >= 2 && (resto[0] == '/' || resto[0] == '\\') &&
               (resto[1] == '/' || resto[1] == '\\')) {
      resto = resto.substr(2);
      auto fin = resto.find_first_of("/\\?#");
      autoridad = resto.substr(0, fin);
      cola = fin == std::string_view::npos ? std::string_view{} : resto.substr(fin);
    } else {
      cola = resto;
    }
    auto a = preparar_autoridad(autoridad, true, es_file);
    if (!a) return pasar_error(a);
    texto += "//" + *a;
    std::string c = preparar_cola(cola, true);
    if (c.empty() || c.front() != '/') c.insert(0, "/");
    texto += c;
  } else if (resto.starts_with("//")) {
    resto = resto.substr(2);
    auto fin = resto.find_first_of("/?#");
    auto a = preparar_autoridad(resto.substr(0, fin), false, false);
    if (!a) return pasar_error(a);
    texto += "//" + *a;
    if (fin != std::string_view::npos) texto += preparar_cola(resto.substr(fin), false);
  } else {
    // Another scheme with no "/" after it has an opaque path, as in "mailto:x", and fijar_ruta
    // then does nothing.
    opaca = !resto.starts_with("/");
    texto += preparar_cola(resto, false);
  }

  auto r = boost::urls::parse_uri(texto);
  if (!r) return std::unexpected(formatear("invalid URL: {}", r.error().message()));
  boost::urls::url u(*r);

  if (u.has_port() &&
      (u.port().empty() || (especial && especial->puerto && u.port_number() == *especial->puerto)))
    u.remove_port();
  if (u.has_userinfo()) {
    if (u.encoded_user().empty() && u.encoded_password().empty())
      u.remove_userinfo();
    else if (u.has_password() && u.encoded_password().empty())
      u.remove_password();
  }
  return Direccion(std::move(u), opaca);
}

std::string Direccion::texto() const { return std::string(url_.buffer()); }
std::string Direccion::esquema() const { return std::string(url_.scheme()); }
std::string Direccion::anfitrion() const { return std::string(url_.encoded_host()); }
std::optional<uint16_t> Direccion::puerto() const {
  if (!url_.has_port()) return std::nullopt;
  return url_.port_number();
}
std::string Direccion::usuario() const { return std::string(url_.encoded_user()); }
std::string Direccion::contrasena() const { return std::string(url_.encoded_password()); }
std::string Direccion::ruta() const { return std::string(url_.encoded_path()); }
std::optional<std::string> Direccion::consulta() const {
  if (!url_.has_query()) return std::nullopt;
  return std::string(url_.encoded_query());
}
std::optional<std::string> Direccion::fragmento() const {
  if (!url_.has_fragment()) return std::nullopt;
  return std::string(url_.encoded_fragment());
}
// The answer is recomputed from the stored scheme, which analizar lower-cased.
bool Direccion::especial() const { return buscar_especial(url_.scheme()) != nullptr; }

// Example on an http URL: "a b?c" becomes the path "/a%20b%3Fc". The "?" and "#" are escaped
// before codificar, which then keeps those escapes as they are.
void Direccion::fijar_ruta(std::string_view ruta) {
  if (opaca_) return;
  bool es = especial();
  std::string r(ruta);
  if (es)
    for (auto& c : r)
      if (c == '\\') c = '/';
  // "?" and "#" belong to the path here, so they are escaped with the rest.
  std::string codificada;
  for (char c : r) {
    if (c == '?')
      codificada += "%3F";
    else if (c == '#')
      codificada += "%23";
    else
      codificada.push_back(c);
  }
  codificada = codificar(codificada, Parte::ruta);
  // A path after an authority must start with "/"; without an authority, a path that does not
  // start with one is set as given.
  if ((es || url_.has_authority()) && (codificada.empty() || codificada.front() != '/'))
    codificada.insert(0, "/");
  url_.set_encoded_path(codificada);
}

// Example: "?x=1#y" sets the query "x=1%23y", so the "#" cannot start a fragment; "?" alone or ""
// removes the query.
void Direccion::fijar_consulta(std::optional<std::string_view> consulta) {
  if (consulta && consulta->starts_with('?')) consulta = consulta->substr(1);
  if (!consulta || consulta->empty()) {
    url_.remove_query();
    return;
  }
  std::string c;
  for (char ch : *consulta) {
    if (ch == '#')
      c += "%23";
    else
      c.push_back(ch);
  }
  url_.set_encoded_query(codificar(c, Parte::consulta));
}

void Direccion::quitar_fragmento() { url_.remove_fragment(); }

}  // namespace kit

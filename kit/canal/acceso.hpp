// Command-level access control: which page, in which window, may call which
// command. The rule set is built once with the configuration, then only read.
//
// A call is checked in this order (see Canal::recibir in kit/canal.hpp):
//   classify the page (local or remote), compare the invoke key (a call
//   without it is dropped, unanswered), resolve access under the rule set's
//   lock, split the name, the gate, then routing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/kit.hpp"

namespace kit {

// ------------------------------------------------------------ URL patterns

// The pattern made from an origin text such as "https://panel.brenwick.com".
// Scheme and host are literal; an empty port means "the scheme's default
// only"; an absent path, query or fragment means "any".
struct PatronDeUrl {
  std::string origen;  // the text it was made from
  std::string esquema;
  std::string anfitrion;
  std::string puerto;                    // "" : only the scheme's default port
  std::optional<std::string> ruta;       // nullopt: any
  std::optional<std::string> consulta;   // nullopt: any
  std::optional<std::string> fragmento;  // nullopt: any
  bool operator==(const PatronDeUrl&) const = default;
};

// Fails for a text that is no absolute URL with a host, or that carries
// pattern syntax (the origins are plain).
Resultado<PatronDeUrl> patron_de_origen(std::string_view origen);

// Whether an absolute URL (a page's address, or the origin a request carries)
// satisfies the pattern. Anything that does not parse matches nothing.
bool satisface(const PatronDeUrl& patron, std::string_view url);
struct DireccionLeida;
bool satisface(const PatronDeUrl& patron, const DireccionLeida& url);

// The default port of a scheme ("443" for https), or "" when it has none.
std::string_view puerto_por_defecto(std::string_view esquema);

// -------------------------------------------------------------- label globs

// A glob over labels: "*" any run, "?" any one character, "[...]" one
// character of a set ("[!...]" negated, "a-z" ranges). Case-sensitive.
class PatronGlob {
 public:
  static Resultado<PatronGlob> compilar(std::string_view texto);
  bool coincide(std::string_view etiqueta) const;
  const std::string& texto() const { return texto_; }
  bool operator==(const PatronGlob& o) const { return texto_ == o.texto_; }

 private:
  std::string texto_;
  bool literal_ = false;  // no special character: a plain comparison
};

// ------------------------------------------------------------- the rule set

struct Local {
  bool operator==(const Local&) const = default;
};
struct Remoto {
  PatronDeUrl patron;
  bool operator==(const Remoto&) const = default;
};
using ContextoDeEntrada = std::variant<Local, Remoto>;

// One entry of the resolved table: who may call the command it stands under.
struct EntradaDeAcceso {
  ContextoDeEntrada contexto;
  std::vector<PatronGlob> ventanas;
  std::vector<PatronGlob> vistas;
  std::optional<std::string> alcance;  // a scope reference; none here
  bool operator==(const EntradaDeAcceso&) const = default;
};

// Command name (byte order) -> its entries.
using TablaDeAcceso = std::map<std::string, std::vector<EntradaDeAcceso>, std::less<>>;

// A named allow (and deny) list of commands.
struct Permiso {
  std::string identificador;
  std::vector<std::string> permite;
  std::vector<std::string> niega;
};

// The permissions of one facility, or of the application itself. Set members
// name a permission or set of this registry ("permitir-x"), or of another
// one ("ventana:por-defecto").
struct RegistroDePermisos {
  std::vector<Permiso> permisos;  // ordered by identifier (byte order)
  std::optional<std::vector<std::string>> por_defecto;
  std::map<std::string, std::vector<std::string>> conjuntos;
};

// The reserved registry key of the application's own permissions; a bare
// permission reference ("permitir-atajos") names one of them.
inline constexpr std::string_view CLAVE_DE_LA_APLICACION = "__aplicacion__";
// The name of a registry's default set in references ("ventana:por-defecto").
inline constexpr std::string_view CONJUNTO_POR_DEFECTO = "por-defecto";

// Who a capability grants its permissions to.
struct Capacidad {
  std::string identificador;
  bool local = false;                 // pages of the program's own
  std::vector<std::string> remotos;   // origin texts, in order
  std::vector<std::string> ventanas;  // window label globs, in order
  std::vector<std::string> vistas;    // web-view label globs, in order
  std::vector<std::string> permisos;  // permission or set references
};

struct ReglasDeAcceso {
  std::map<std::string, RegistroDePermisos, std::less<>> registros;
  TablaDeAcceso permitidos;
  TablaDeAcceso denegados;
  // Set when the application declares permissions of its own: the table
  // then binds its own commands from local pages too.
  bool permisos_propios = false;
  // Guards the tables while a call is resolved; held for that step only.
  mutable std::mutex candado;
};

// Works the capabilities out command by command into the tables. Fails for
// an unknown permission reference, a bad origin or a bad label glob.
Resultado<void> resolver(ReglasDeAcceso& reglas, const std::vector<Capacidad>& capacidades);

// ------------------------------------------------------------- the check

// An address read once into the parts the check compares: views into the
// text it was read from, which must outlive them. Scheme and host are as
// written (compared without regard to case); a default port reads as none.
struct DireccionLeida {
  bool valida = false;  // an absolute URL with a host
  std::string_view esquema, anfitrion, puerto, ruta;
  std::optional<std::string_view> consulta, fragmento;
  static DireccionLeida leer(std::string_view url);
  // Always through the general URL parser (what leer() must agree with).
  static DireccionLeida leer_con_el_analizador(std::string_view url);
  bool operator==(const DireccionLeida&) const = default;
};

// The calling page, as the check sees it.
struct PaginaQueLlama {
  bool local = false;
  std::string direccion;  // its URL or request origin (stands for a remote page)
};

// The same, as views: what a channel builds for one call from the address it
// was handed, reading it only once.
struct PaginaLeida {
  PaginaLeida(bool l, DireccionLeida d) : local(l), direccion(d) {}
  bool local = false;
  DireccionLeida direccion;
};

// Local: the program's own asset scheme and host, or any scheme registered
// with the web view. Every other page is remote.
bool es_local(const DireccionLeida& direccion,
              const std::vector<std::string>& esquemas_registrados);
PaginaQueLlama clasificar_pagina(std::string_view direccion,
                                 const std::vector<std::string>& esquemas_registrados);

// The entries that allow a call, as pointers into the rule set (which lives
// as long as the channel that checks): no entry is copied, and up to four fit
// without allocating.
class EntradasPermitidas {
 public:
  void agregar(const EntradaDeAcceso* e) {
    if (cuantas_ < en_linea_.size())
      en_linea_[cuantas_] = e;
    else
      mas_.push_back(e);
    ++cuantas_;
  }
  size_t size() const { return cuantas_; }
  bool empty() const { return cuantas_ == 0; }
  const EntradaDeAcceso& operator[](size_t i) const {
    return i < en_linea_.size() ? *en_linea_[i] : *mas_[i - en_linea_.size()];
  }

 private:
  std::array<const EntradaDeAcceso*, 4> en_linea_{};
  std::vector<const EntradaDeAcceso*> mas_;
  size_t cuantas_ = 0;
};

struct Resolucion {
  EntradasPermitidas permitidas;  // empty: not allowed
  // The name as the allow table holds it (it lives as long as the rules),
  // when the table holds it.
  std::string_view comando_en_tabla;
  bool permisos_propios = false;
  bool permitida() const { return !permitidas.empty(); }
};

// Resolves one call under the rule set's lock (taken and released here).
Resolucion resolver_acceso(const ReglasDeAcceso& reglas, std::string_view comando,
                           const PaginaLeida& pagina, std::string_view ventana,
                           std::string_view vista);
// The same for a page given by its address, read here.
Resolucion resolver_acceso(const ReglasDeAcceso& reglas, std::string_view comando,
                           const PaginaQueLlama& pagina, std::string_view ventana,
                           std::string_view vista);

// A name with the facility prefix addresses a toolkit facility: the facility
// runs up to the first "|", the command part is the next "|"-separated piece.
struct NombreDividido {
  bool de_instalacion = false;
  std::string instalacion;  // e.g. "plataforma:ventana"
  std::string orden;        // e.g. "tamano_interior"; "" when none
};
NombreDividido dividir_nombre(std::string_view comando);

// "Command {} not allowed by ACL" with the name exactly as sent.
std::string texto_de_rechazo(std::string_view comando);
// "Command {} not found".
std::string texto_de_no_encontrado(std::string_view comando);

// ------------------------------------------------------------ invoke key

// A per-launch secret given to the page script; a call must carry it.
class ClaveDeInvocacion {
 public:
  // 256 bits from the system's entropy source, written as 64 hex digits.
  static Resultado<ClaveDeInvocacion> nueva();
  const std::string& texto() const { return texto_; }
  // Constant-time over the key's length.
  bool coincide(std::string_view dada) const;

 private:
  explicit ClaveDeInvocacion(std::string t) : texto_(std::move(t)) {}
  std::string texto_;
};

// Fills `destino` from the system's entropy source (getrandom).
Resultado<void> bytes_aleatorios(void* destino, size_t cuantos);

}  // namespace kit

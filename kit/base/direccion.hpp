// Absolute URLs as a browser reads and writes them (the WHATWG URL Standard),
// built on Boost.URL. Covers what the program does with addresses: parse an
// absolute address, replace its path and query, drop its fragment, and
// serialise it the way a browser would show it.
//
// Before Boost.URL sees the text, the browser's lenient steps are done by
// hand: outer blanks and controls trimmed, tabs and line breaks removed,
// the scheme lower-cased, backslashes and extra slashes of special schemes
// taken as "//", and characters a browser would percent-encode encoded.
// After parsing: special schemes need a host, ports stop at 65535, the
// scheme's default port and an empty user/password are dropped, the host of
// a special scheme is lower-cased and an empty path becomes "/".
#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/resultado.hpp"

namespace kit {

class Direccion {
 public:
  // Error: an English description of why the text is no absolute URL.
  static Resultado<Direccion> analizar(std::string_view texto);

  // The serialised form.
  std::string texto() const;
  std::string esquema() const;
  std::string anfitrion() const;  // as written (percent-encoded, brackets kept)
  std::optional<uint16_t> puerto() const;
  std::string usuario() const;                   // percent-encoded
  std::string contrasena() const;                // percent-encoded
  std::string ruta() const;                      // percent-encoded
  std::optional<std::string> consulta() const;   // percent-encoded, without "?"
  std::optional<std::string> fragmento() const;  // percent-encoded, without "#"
  // A path that is no list of segments ("mailto:x", "about:blank").
  bool ruta_opaca() const { return opaca_; }
  bool especial() const;  // http, https, ws, wss, ftp, file

  // As the pathname setter of a browser: ignored on an opaque path.
  void fijar_ruta(std::string_view ruta);
  // As the search setter: none or empty removes the query; one leading "?"
  // is dropped.
  void fijar_consulta(std::optional<std::string_view> consulta);
  void quitar_fragmento();

 private:
  Direccion(boost::urls::url u, bool opaca) : url_(std::move(u)), opaca_(opaca) {}
  boost::urls::url url_;
  bool opaca_ = false;
};

}  // namespace kit

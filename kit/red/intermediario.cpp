#include "kit/red/intermediario.hpp"

#include <gio/gio.h>

namespace kit::http {

std::optional<std::string> intermediario_en_curl(std::string_view uri) {
  auto fin = uri.find("://");
  if (fin == std::string_view::npos) return std::nullopt;
  std::string_view esquema = uri.substr(0, fin), resto = uri.substr(fin);
  auto con = [&](std::string_view e) { return std::string(e) + std::string(resto); };
  if (esquema == "http" || esquema == "https") return std::string(uri);
  // GLib's SOCKS 5 and plain "socks" hand the host name to the proxy.
  if (esquema == "socks" || esquema == "socks5") return con("socks5h");
  if (esquema == "socks4a" || esquema == "socks4") return std::string(uri);
  return std::nullopt;
}

std::optional<std::string> intermediario_para(std::string_view url) {
  GProxyResolver* resolvedor = g_proxy_resolver_get_default();  // owned by GLib
  if (!resolvedor) return std::nullopt;
  std::string u(url);
  GError* error = nullptr;
  gchar** lista = g_proxy_resolver_lookup(resolvedor, u.c_str(), nullptr, &error);
  if (!lista) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // In the resolver's order of preference; the first that curl speaks wins,
  // and a "direct://" before any of them means no proxy.
  std::optional<std::string> elegido;
  for (gchar** p = lista; *p; ++p) {
    std::string_view uri(*p);
    if (uri.starts_with("direct://")) break;
    if ((elegido = intermediario_en_curl(uri))) break;
  }
  g_strfreev(lista);
  return elegido;
}

}  // namespace kit::http

/*
 * Builds the content security policy for the program's pages from the main origin. If that origin
 * cannot be read, it falls back to a policy that denies everything.
 */
#include "config/seguridad.hpp"

#include <boost/url/parse.hpp>

#include "ajustes.hpp"
#include "config/configuracion.hpp"
#include "kit/base/formato.hpp"
#include "kit/canal/canal.hpp"

namespace quillora {

kit::Resultado<kit::AjustesDeSeguridad> ajustes_de_seguridad(std::string_view origen_principal) {
  // parse_uri needs a scheme, and an origin that parses without a host is refused too, since the
  // wss source below is built from the host.
  auto u = boost::urls::parse_uri(origen_principal);
  if (!u || u->encoded_host().empty())
    return std::unexpected(kit::formatear("invalid origin `{}`: no host", origen_principal));
  std::string origen(origen_principal);
  std::string wss = kit::formatear("wss://{}", u->encoded_host());

  kit::AjustesDeSeguridad s;
  s.politica = {
      {"default-src", {"'self'", origen}},
      {"connect-src",
       {"'self'", std::string(kit::canal::FUENTE_DEL_CANAL),
        std::string(kit::canal::ORIGEN_HTTP_DEL_CANAL), origen, wss}},
      {"img-src", {"'self'", "data:", "blob:", "https:"}},
      {"media-src", {"'self'", "data:", "blob:", origen}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"object-src", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
  };
  s.congelar_prototipo = true;
  s.cambiar_politica_al_servir = true;
  return s;
}

kit::AjustesDeSeguridad ajustes_de_seguridad() {
  auto s = ajustes_de_seguridad(ajustes::origen_principal);
  if (s) return std::move(*s);
  // Unreachable with a setting that window "main" could parse; should it
  // happen, the program's own pages get the strictest policy, not none.
  kit::AjustesDeSeguridad cerrada;
  cerrada.politica = {{"default-src", {"'none'"}}};
  return cerrada;
}

}  // namespace quillora

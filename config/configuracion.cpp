/*
 * Builds the compiled-in configuration values and assembles them into the application context.
 * generar_contexto calls each builder in turn and copies its result into one kit::Contexto:
 * identity, package information parsed from the build's version string, window main, security,
 * bundle, updater settings, assets, icon and access rules. The first builder that fails ends the
 * build, and its error is passed up unchanged. leer_version_semantica does the only real parsing,
 * and identificadores_validos checks its pre-release and build parts.
 */
#include "config/configuracion.hpp"

#include <boost/url/parse.hpp>
#include <charconv>

#include "ajustes.hpp"
#include "config/permisos.hpp"
#include "config/seguridad.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"

namespace quillora {

kit::Identidad identidad() {
  return {std::string(NOMBRE_DE_PRODUCTO), std::string(VERSION_DE_LA_APLICACION),
          std::string(IDENTIFICADOR_DE_PAQUETE)};
}

namespace {

bool es_digito(char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters, digits and '-' pass, so any other byte, including non-ASCII ones, fails the
// identifier.
bool es_alfanumerico_o_guion(char c) {
  return es_digito(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty; numeric ones of the pre-release
// part may not carry leading zeros.
bool identificadores_validos(std::string_view s, bool numericos_sin_ceros) {
  if (s.empty()) return false;
  size_t inicio = 0;
  for (;;) {
    // Each pass takes one dot-separated part, so a leading, trailing or doubled dot gives an empty
    // part: "a." and "a..b" both fail.
    size_t fin = s.find('.', inicio);
    auto parte =
        s.substr(inicio, fin == std::string_view::npos ? std::string_view::npos : fin - inicio);
    if (parte.empty()) return false;
    bool numerico = true;
    for (char c : parte) {
      if (!es_alfanumerico_o_guion(c)) return false;
      if (!es_digito(c)) numerico = false;
    }
    // A lone "0" is allowed. With the check on, "rc.01" fails while "rc.0a" passes because it is
    // not all digits, and build parts skip this rule.
    if (numericos_sin_ceros && numerico && parte.size() > 1 && parte[0] == '0') return false;
    if (fin == std::string_view::npos) return true;
    inicio = fin + 1;
  }
}

}  // namespace

kit::Resultado<kit::VersionSemantica> leer_version_semantica(std::string_view texto) {
  auto fallo = [&] {
    return std::unexpected(kit::formatear("invalid semantic version \"{}\"", texto));
  };
  kit::VersionSemantica v;
  std::string_view resto = texto;
  // The build suffix is cut first, so a '-' inside it is never taken for the pre-release marker:
  // "1.2.3-rc.1+b-5" gives build "b-5", then pre-release "rc.1", leaving "1.2.3".
  if (auto mas = resto.find('+'); mas != std::string_view::npos) {
    auto compilacion = resto.substr(mas + 1);
    if (!identificadores_validos(compilacion, false)) return fallo();
    v.compilacion = std::string(compilacion);
    resto = resto.substr(0, mas);
  }
  // The first '-' left after that cut starts the pre-release, and any later hyphens stay inside
  // it.
  if (auto guion = resto.find('-'); guion != std::string_view::npos) {
    auto previa = resto.substr(guion + 1);
    if (!identificadores_validos(previa, true)) return fallo();
    v.previa = std::string(previa);
    resto = resto.substr(0, guion);
  }
  uint64_t* partes[] = {&v.mayor, &v.menor, &v.parche};
  for (size_t i = 0; i < 3; ++i) {
    size_t fin = i < 2 ? resto.find('.') : resto.size();
    if (fin == std::string_view::npos || fin == 0) return fallo();
    auto numero = resto.substr(0, fin);
    if (numero.size() > 1 && numero[0] == '0') return fallo();
    auto [ptr, ec] = std::from_chars(numero.data(), numero.data() + numero.size(), *partes[i]);
    // This also catches values too large for uint64_t, which from_chars reports as an error.
    if (ec != std::errc() || ptr != numero.data() + numero.size()) return fallo();
    resto = i < 2 ? resto.substr(fin + 1) : std::string_view();
  }
  return v;
}

kit::Resultado<kit::InformacionDePaquete> informacion_de_paquete() {
  // This fails only if the version constant is malformed.
  auto version = leer_version_semantica(VERSION_DE_LA_APLICACION);
  if (!version) return kit::pasar_error(version);
  return kit::InformacionDePaquete{std::string(NOMBRE_DE_PRODUCTO), std::move(*version),
                                   std::string(AUTORES), std::string(DESCRIPCION),
                                   std::string(NOMBRE_INTERNO)};
}

kit::Resultado<kit::AjustesDeVentana> ventana_principal(std::string_view origen) {
  // The trailing slash points the window at the origin's root path. The whole string must parse as
  // an absolute URI, so an origin without a scheme fails here with the parser's message.
  std::string direccion = std::string(origen) + "/";
  auto url = boost::urls::parse_absolute_uri(direccion);
  if (!url) {
    return std::unexpected(
        kit::formatear("the address of window main \"{}\" is not an absolute URL: {}", direccion,
                       url.error().message()));
  }
  kit::AjustesDeVentana v;
  v.etiqueta = "main";
  v.url = std::string(url->buffer());
  v.titulo = std::string(NOMBRE_DE_PRODUCTO);
  v.agente_de_usuario = std::string(AGENTE_DE_USUARIO);
  v.tamano = kit::TamanoLogico{1440, 900};
  v.tamano_minimo = kit::TamanoLogico{1024, 640};
  v.centrada = true;
  v.tema = kit::Tema::oscuro;
  v.color_de_fondo = COLOR_DE_FONDO;
  // Spelled out although they are the defaults: this window is an ordinary,
  // decorated, resizable window that shows itself and takes the focus, and
  // keeps its cookies and storage across restarts.
  v.decoraciones = true;
  v.redimensionable = true;
  v.visible = true;
  v.enfocada = true;
  v.siempre_encima = false;
  v.siempre_al_fondo = false;
  v.incognito = false;
  v.maximizable = true;
  v.minimizable = true;
  v.cerrable = true;
  v.pantalla_completa = false;
  v.maximizada = false;
  v.transparente = false;
  v.fuera_de_la_barra_de_tareas = false;
  v.atajos_de_zoom = false;
  v.arrastrar_y_soltar = true;
  v.posicion = std::nullopt;
  v.tamano_maximo = std::nullopt;
  return v;
}

kit::AjustesDePaquete ajustes_de_paquete() {
  return {{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
           "icons/icon.ico"},
          "10.13",
          "14.0"};
}

std::string ajustes_del_actualizador(std::string_view origen, std::string_view clave_publica) {
  namespace json = kit::json;
  // The JSON is written by hand, with escribir_cadena quoting every key and value, and gives
  // {"endpoints":[origin + route],"pubkey":key,"windows":{"installMode":"passive"}}. The
  // placeholders in the route are copied as they stand.
  std::string s = "{";
  json::escribir_cadena(s, "endpoints");
  s += ":[";
  json::escribir_cadena(s, std::string(origen) + std::string(RUTA_DE_ACTUALIZACION));
  s += "],";
  json::escribir_cadena(s, "pubkey");
  s += ':';
  json::escribir_cadena(s, clave_publica);
  s += ',';
  json::escribir_cadena(s, "windows");
  s += ":{";
  json::escribir_cadena(s, "installMode");
  s += ':';
  json::escribir_cadena(s, "passive");
  s += "}}";
  return s;
}

kit::Icono icono_predeterminado() { return dibujar_icono(32); }

kit::Resultado<kit::Contexto> generar_contexto(
    std::shared_ptr<const kit::TablaDeRecursos> recursos) {
  // The fields are filled in a fixed order, and each Resultado step returns early, so a partly
  // built context is discarded.
  kit::Contexto c;
  c.identidad = identidad();
  auto paquete = informacion_de_paquete();
  if (!paquete) return kit::pasar_error(paquete);
  c.paquete = std::move(*paquete);
  auto principal = ventana_principal(ajustes::origen_principal);
  if (!principal) return kit::pasar_error(principal);
  c.ventanas.push_back(std::move(*principal));
  // The overload without an argument never fails, so its result needs no check.
  c.seguridad = ajustes_de_seguridad();
  c.carpeta_de_frontend = std::string(CARPETA_DE_FRONTEND);
  c.paquete_de_aplicacion = ajustes_de_paquete();
  c.ajustes_de_complementos["updater"] =
      ajustes_del_actualizador(ajustes::origen_principal, ajustes::clave_publica);
  c.recursos = std::move(recursos);
  c.icono = icono_predeterminado();
  // The rules are resolved from the build's two origins, and an origin that cannot be read as a
  // pattern fails the whole context.
  auto reglas = reglas_de_acceso();
  if (!reglas) return kit::pasar_error(reglas);
  c.reglas = std::move(*reglas);
  return c;
}

}  // namespace quillora

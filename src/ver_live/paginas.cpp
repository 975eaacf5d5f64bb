#include "src/ver_live/paginas.hpp"

#include "kit/base/formato.hpp"

namespace quillora {

bool token_valido(std::string_view token) {
  // One unsigned comparison refuses both below 20 and above 100.
  if (token.size() - 20 > 80) return false;
  // Every accepted character is one ASCII byte, so a byte that is not one of
  // them, the lead byte of a non-ASCII character included, refuses at once.
  for (unsigned char c : token) {
    bool bien = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (!bien) return false;
  }
  return true;
}

kit::Resultado<kit::Direccion> direccion_de_quillora(kit::Aplicacion& app) {
  auto main = app.ventana("main");
  if (!main) return std::unexpected("No se encontró la ventana de Quillora.");
  auto actual = main->url_actual();
  if (!actual)
    return std::unexpected(
        kit::formatear("No se pudo leer la dirección de Quillora: {}", actual.error()));
  auto direccion = kit::Direccion::analizar(*actual);
  if (!direccion)
    return std::unexpected(
        kit::formatear("No se pudo leer la dirección de Quillora: {}", direccion.error()));
  return std::move(*direccion);
}

std::string direccion_de_pagina(const kit::Direccion& actual, std::string_view ruta,
                                std::optional<std::string_view> consulta) {
  kit::Direccion d = actual;
  d.fijar_ruta(ruta);
  d.fijar_consulta(consulta);
  d.quitar_fragmento();
  return d.texto();
}

kit::AjustesDeVentana fijar_tamano_minimo(kit::AjustesDeVentana ajustes) {
  ajustes.tamano_minimo = kit::TamanoLogico{320, 360};
  return ajustes;
}

void refrescar_ventana(kit::Ventana& ventana, const std::string& direccion) {
  (void)ventana.navegar(direccion);
  (void)ventana.desminimizar();
  (void)ventana.mostrar();
  (void)ventana.fijar_siempre_encima(true);
  (void)ventana.enfocar();
}

}  // namespace quillora

/*
 * Turns platform result codes into keychain failures with English descriptions, and opens entries
 * that check their service and account once, then hand each set, read or delete to the Llavero
 * they were opened on. An entry keeps only a pointer to that Llavero, so the Llavero must outlive
 * it.
 */
#include "kit/nucleo/llavero.hpp"

#include "kit/base/formato.hpp"

namespace kit {

FalloDeLlavero fallo_por_codigo(int codigo, std::optional<std::string> mensaje) {
  std::string sistema = mensaje ? *mensaje : formatear("error code {}", codigo);
  switch (codigo) {
    // The no-entry code ignores any system message and returns the fixed description of
    // fallo_sin_entrada.
    case -25300: return fallo_sin_entrada();
    case -25295:
    case -25294:
    case -25292:
    case -25291:
      return {TipoDeFalloDeLlavero::sin_acceso,
              formatear("Couldn't access platform secure storage: {}", sistema)};
    default:
      return {TipoDeFalloDeLlavero::otro,
              formatear("Platform secure storage failure: {}", sistema)};
  }
}

FalloDeLlavero fallo_sin_entrada() {
  return {TipoDeFalloDeLlavero::sin_entrada, "No matching entry found in secure storage"};
}

FalloDeLlavero fallo_no_es_utf8() {
  return {TipoDeFalloDeLlavero::no_es_utf8, "Data is not UTF-8 encoded"};
}

FalloDeLlavero fallo_atributo_invalido(std::string_view atributo, std::string_view motivo) {
  return {TipoDeFalloDeLlavero::atributo_invalido,
          formatear("Attribute {} is invalid: {}", atributo, motivo)};
}

std::expected<EntradaDeLlavero, FalloDeLlavero> EntradaDeLlavero::abrir(Llavero& llavero,
                                                                        std::string servicio,
                                                                        std::string cuenta) {
  // The service is checked first, so with both empty the failure names the service: "Attribute
  // service is invalid: empty".
  if (servicio.empty()) return std::unexpected(fallo_atributo_invalido("service", "empty"));
  if (cuenta.empty()) return std::unexpected(fallo_atributo_invalido("user", "empty"));
  return EntradaDeLlavero(llavero, std::move(servicio), std::move(cuenta));
}

std::expected<void, FalloDeLlavero> EntradaDeLlavero::fijar_texto(const std::string& texto) {
  return llavero_->fijar(servicio_, cuenta_, texto);
}

std::expected<std::string, FalloDeLlavero> EntradaDeLlavero::leer_texto() {
  return llavero_->leer(servicio_, cuenta_);
}

std::expected<void, FalloDeLlavero> EntradaDeLlavero::borrar() {
  return llavero_->borrar(servicio_, cuenta_);
}

}  // namespace kit

// The program's own asset scheme: the embedded asset table and the serving of
// its pages under the security policy, with fresh style and script nonces on
// every response.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/contexto.hpp"
#include "kit/kit.hpp"

namespace kit {

// Placeholders a page may carry where a nonce belongs, e.g.
// <style nonce="__QUILLORA_NONCE_DE_ESTILO__">. Each occurrence gets a nonce
// of its own on each response.
inline constexpr std::string_view MARCA_DE_NONCE_DE_ESTILO = "__QUILLORA_NONCE_DE_ESTILO__";
inline constexpr std::string_view MARCA_DE_NONCE_DE_GUION = "__QUILLORA_NONCE_DE_GUION__";

// Fixed at build time. Paths begin with "/" and are looked up exactly.
struct TablaDeRecursos {
  std::map<std::string, std::vector<uint8_t>, std::less<>> recursos;  // Brotli-compressed
  // Hash sources ("'sha256-...'") for script-src: for every page, and by page.
  std::vector<std::string> hashes_globales;
  std::map<std::string, std::vector<std::string>, std::less<>> hashes_por_pagina;

  // The decompressed bytes of the asset at exactly `ruta`, or nothing.
  std::optional<std::vector<uint8_t>> buscar(std::string_view ruta) const;
  const std::vector<std::string>& hashes_de(std::string_view ruta) const;
};

Resultado<std::vector<uint8_t>> descomprimir_brotli(std::span<const uint8_t> comprimido);

// The path of a request of the scheme: after scheme and host, cut at the
// first "?" or "#", without a final "/" ("" for the root).
std::string ruta_de_peticion(std::string_view url);

// Directives joined by "; ", each its name and sources joined by blanks.
std::string texto_de_politica(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& p);

struct RespuestaDeRecurso {
  std::string ruta;               // the table path that answered
  std::string tipo_de_contenido;  // "text/html", ...
  std::string politica;           // the Content-Security-Policy header
  std::vector<uint8_t> cuerpo;
};

// Answers one request of the asset scheme. Nothing when no asset answers
// (the scheme's not-found). An error only when the entropy source or the
// decompression fails.
Resultado<std::optional<RespuestaDeRecurso>> servir_recurso(const TablaDeRecursos& tabla,
                                                            const AjustesDeSeguridad& seguridad,
                                                            std::string_view url);

}  // namespace kit

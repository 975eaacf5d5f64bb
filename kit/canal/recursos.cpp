/*
 * Serves the program's embedded assets, each stored Brotli-compressed and decompressed on every
 * lookup. servir_recurso turns a request URL into a path, tries candidate paths with a fallback to
 * the root index page, chooses a content type by extension, and, for HTML when the security
 * settings allow it, adds the table's script hashes to the policy and replaces nonce markers in
 * the page with fresh random nonces whose sources it also adds. The policy is returned as header
 * text alongside the body for every asset.
 */
#include "kit/canal/recursos.hpp"

#include <brotli/decode.h>

#include <memory>

#include "kit/base/formato.hpp"
#include "kit/canal/acceso.hpp"

namespace kit {

namespace {

using Politica = std::vector<std::pair<std::string, std::vector<std::string>>>;

// "index.html" becomes "/index.html"; a path already starting with "/" is returned unchanged.
std::string con_barra(std::string ruta) {
  if (!ruta.starts_with('/')) ruta.insert(0, "/");
  return ruta;
}

std::string_view tipo_por_extension(std::string_view ruta) {
  // The dot must come after the last slash, so "/v1.2/app" is octet-stream, not an extension
  // ".2/app". Comparison is case-sensitive: ".HTML" is octet-stream.
  auto punto = ruta.rfind('.');
  auto barra = ruta.rfind('/');
  if (punto == std::string_view::npos || (barra != std::string_view::npos && punto < barra))
    return "application/octet-stream";
  auto ext = ruta.substr(punto + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "css") return "text/css";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

void anadir_fuente(Politica& p, std::string_view directiva, std::string fuente) {
  // Directives keep first-seen order; a source joins its existing directive or starts a new one at
  // the end. Duplicates are not removed.
  for (auto& [nombre, fuentes] : p)
    if (nombre == directiva) {
      fuentes.push_back(std::move(fuente));
      return;
    }
  p.emplace_back(std::string(directiva), std::vector<std::string>{std::move(fuente)});
}

// Replaces each occurrence of `marca` by a fresh nonce and adds its source.
Resultado<void> poner_nonces(std::string& pagina, std::string_view marca, Politica& p,
                             std::string_view directiva) {
  // Each marker gets its own 64-bit random value written in decimal, and the search resumes after
  // the inserted text so it is never rescanned. A failed random read returns the error with the
  // page partly rewritten.
  for (size_t i = pagina.find(marca); i != std::string::npos;) {
    uint64_t n = 0;
    if (auto r = bytes_aleatorios(&n, sizeof n); !r) return r;
    std::string texto = formatear("{}", n);
    pagina.replace(i, marca.size(), texto);
    anadir_fuente(p, directiva, formatear("'nonce-{}'", texto));
    i = pagina.find(marca, i + texto.size());
  }
  return {};
}

}  // namespace

Resultado<std::vector<uint8_t>> descomprimir_brotli(std::span<const uint8_t> comprimido) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> d(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!d) return std::unexpected(std::string("the Brotli decoder could not be made"));
  std::vector<uint8_t> salida;
  size_t disponible_entrada = comprimido.size();
  const uint8_t* entrada = comprimido.data();
  // A 16 KiB stack block; output is appended after each pass, so the vector grows to the full
  // decompressed size.
  uint8_t bloque[16384];
  for (;;) {
    size_t disponible_salida = sizeof bloque;
    uint8_t* siguiente = bloque;
    auto r = BrotliDecoderDecompressStream(d.get(), &disponible_entrada, &entrada,
                                           &disponible_salida, &siguiente, nullptr);
    // Appended before the result is checked, so bytes produced in the final pass are kept.
    salida.insert(salida.end(), bloque, siguiente);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // A complete stream followed by leftover input is rejected rather than ignored.
      if (disponible_entrada != 0)
        return std::unexpected(std::string("trailing bytes after the Brotli stream"));
      return salida;
    }
    // The block was filled; loop for more output, as the input pointer has already advanced.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected(std::string("the Brotli stream is truncated"));
    return std::unexpected(formatear("the Brotli stream is damaged: {}",
                                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(d.get()))));
  }
}

// Exact-key lookup with no candidate fallback. A missing path and damaged data both give nullopt,
// so callers can't tell them apart.
std::optional<std::vector<uint8_t>> TablaDeRecursos::buscar(std::string_view ruta) const {
  auto it = recursos.find(ruta);
  if (it == recursos.end()) return std::nullopt;
  auto r = descomprimir_brotli(it->second);
  if (!r) return std::nullopt;
  return std::move(*r);
}

const std::vector<std::string>& TablaDeRecursos::hashes_de(std::string_view ruta) const {
  // A static empty vector lets a reference be returned when the page has no hashes.
  static const std::vector<std::string> ninguno;
  auto it = hashes_por_pagina.find(ruta);
  return it == hashes_por_pagina.end() ? ninguno : it->second;
}

std::string ruta_de_peticion(std::string_view url) {
  auto esquema = url.find("://");
  std::string_view resto = esquema == std::string_view::npos ? url : url.substr(esquema + 3);
  auto inicio = resto.find_first_of("/?#");
  if (inicio == std::string_view::npos || resto[inicio] != '/') return "";
  std::string_view ruta = resto.substr(inicio);
  ruta = ruta.substr(0, ruta.find_first_of("?#"));
  if (ruta.ends_with('/')) ruta.remove_suffix(1);
  return std::string(ruta);
}

// {{"script-src", {"'self'", "'nonce-7'"}}, {"style-src", {"'self'"}}} gives "script-src 'self'
// 'nonce-7'; style-src 'self'".
std::string texto_de_politica(const Politica& p) {
  std::string r;
  for (const auto& [nombre, fuentes] : p) {
    if (!r.empty()) r += "; ";
    r += nombre;
    for (const auto& f : fuentes) {
      r += ' ';
      r += f;
    }
  }
  return r;
}

Resultado<std::optional<RespuestaDeRecurso>> servir_recurso(const TablaDeRecursos& tabla,
                                                            const AjustesDeSeguridad& seguridad,
                                                            std::string_view url) {
  std::string ruta = ruta_de_peticion(url);
  // "/docs" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html", so any path that
  // misses falls back to the root page. Only when even that is absent does the result hold no
  // response, which is not an error.
  if (ruta.empty()) ruta = "index.html";
  const std::string candidatas[] = {con_barra(ruta), con_barra(ruta + ".html"),
                                    con_barra(ruta + "/index.html"), con_barra("index.html")};
  const std::string* hallada = nullptr;
  for (const auto& c : candidatas)
    if (tabla.recursos.contains(c)) {
      hallada = &c;
      break;
    }
  if (!hallada) return std::optional<RespuestaDeRecurso>{};

  // find cannot miss here, since contains succeeded; unlike buscar, a damaged asset is reported as
  // an error.
  auto bytes = descomprimir_brotli(tabla.recursos.find(*hallada)->second);
  if (!bytes) return std::unexpected(formatear("asset {}: {}", *hallada, bytes.error()));

  RespuestaDeRecurso r;
  r.ruta = *hallada;
  r.tipo_de_contenido = std::string(tipo_por_extension(*hallada));
  // A copy, so the shared settings are never altered per request.
  Politica politica = seguridad.politica;
  // Non-HTML assets, or HTML with the setting off, are served byte for byte with the configured
  // policy.
  if (r.tipo_de_contenido == "text/html" && seguridad.cambiar_politica_al_servir) {
    for (const auto& h : tabla.hashes_globales) anadir_fuente(politica, "script-src", h);
    for (const auto& h : tabla.hashes_de(*hallada)) anadir_fuente(politica, "script-src", h);
    std::string pagina(bytes->begin(), bytes->end());
    if (auto n = poner_nonces(pagina, MARCA_DE_NONCE_DE_GUION, politica, "script-src"); !n)
      return pasar_error(n);
    if (auto n = poner_nonces(pagina, MARCA_DE_NONCE_DE_ESTILO, politica, "style-src"); !n)
      return pasar_error(n);
    r.cuerpo.assign(pagina.begin(), pagina.end());
  } else {
    r.cuerpo = std::move(*bytes);
  }
  // The policy text is set for every asset, not only HTML.
  r.politica = texto_de_politica(politica);
  return std::optional<RespuestaDeRecurso>(std::move(r));
}

}  // namespace kit

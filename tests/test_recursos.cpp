// The asset table, the loading page and how the asset scheme serves it.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "ajustes.hpp"
#include "config/seguridad.hpp"
#include "kit/canal/recursos.hpp"

namespace {

// Reads the page's source in binary mode so it can be compared byte for byte with what the table
// decompresses. If the file cannot be opened the result is an empty string, which the first test
// rejects before comparing.
std::string archivo_de_la_pagina() {
  std::ifstream f(std::string(ajustes::carpeta_de_fuentes) + "/config/carga/index.html",
                  std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> comprimir(std::string_view s) {
  // The buffer is sized to Brotli's worst-case bound plus some slack. `n` goes in as the buffer's
  // capacity and comes back as the number of bytes written, so the resize below trims the vector
  // to the real stream.
  std::vector<uint8_t> r(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  size_t n = r.size();
  // Quality 5, the default window and generic mode. A failed compression is recorded as a test
  // failure, and the vector still comes back, trimmed to whatever `n` holds.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, r.data()));
  r.resize(n);
  return r;
}

kit::AjustesDeSeguridad seguridad() {
  // Builds the program's security settings for the main origin; the tests below compare against
  // these same settings. A failure to build them is recorded as a test failure.
  auto s = quillora::ajustes_de_seguridad(ajustes::origen_principal);
  EXPECT_TRUE(s);
  return *s;
}

// Directive -> sources, from a header.
std::map<std::string, std::vector<std::string>> directivas(const std::string& cabecera) {
  // Splits the header first on "; " and then each segment on single spaces. The first word of a
  // segment is the directive and the rest are its sources. For example, "a x y; b" becomes {a: [x,
  // y], b: []}.
  std::map<std::string, std::vector<std::string>> r;
  size_t i = 0;
  while (i <= cabecera.size()) {
    size_t fin = cabecera.find("; ", i);
    std::string d = cabecera.substr(i, fin == std::string::npos ? std::string::npos : fin - i);
    std::vector<std::string> partes;
    for (size_t j = 0; j <= d.size();) {
      size_t b = d.find(' ', j);
      partes.push_back(d.substr(j, b == std::string::npos ? std::string::npos : b - j));
      if (b == std::string::npos) break;
      j = b + 1;
    }
    // A repeated directive is reported as a failure, and the later one then overwrites the
    // earlier.
    EXPECT_FALSE(r.contains(partes[0])) << "directive twice: " << partes[0];
    r[partes[0]] = std::vector<std::string>(partes.begin() + 1, partes.end());
    // The last segment has no "; " after it, so `npos` ends the loop. Otherwise the two-character
    // separator is skipped.
    if (fin == std::string::npos) break;
    i = fin + 2;
  }
  return r;
}

// The built-in table holds exactly one entry, stored compressed (smaller than its source).
// `buscar` decompresses it back to the source bytes.
TEST(Recursos, LaTablaGuardaLaPaginaComprimidaYDevuelveSusBytes) {
  auto tabla = quillora::recursos_incrustados();
  ASSERT_TRUE(tabla);
  ASSERT_EQ(tabla->recursos.size(), 1u);
  const auto& [ruta, comprimido] = *tabla->recursos.begin();
  EXPECT_EQ(ruta, "/index.html");
  std::string original = archivo_de_la_pagina();
  ASSERT_FALSE(original.empty());
  EXPECT_LT(comprimido.size(), original.size());
  auto bytes = tabla->buscar("/index.html");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), original);
  EXPECT_FALSE(tabla->buscar("index.html"));  // exact lookups only
  // No script hashes exist at all. The page's per-page hash list is present but empty.
  EXPECT_TRUE(tabla->hashes_globales.empty());
  ASSERT_TRUE(tabla->hashes_por_pagina.contains("/index.html"));
  EXPECT_TRUE(tabla->hashes_por_pagina.at("/index.html").empty());
}

// The loading page must stand alone. Its style tag carries the placeholder nonce marker, which is
// replaced when the page is served. The loop at the end rejects any tag or attribute that would
// load or run something else.
TEST(Recursos, LaPaginaDeCarga) {
  std::string p = archivo_de_la_pagina();
  EXPECT_TRUE(p.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(p.find("<html lang=\"es\">"), std::string::npos);
  EXPECT_NE(p.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(p.find("<title>Quillora</title>"), std::string::npos);
  EXPECT_NE(
      p.find(std::string("<style nonce=\"") + std::string(kit::MARCA_DE_NONCE_DE_ESTILO) + "\">"),
      std::string::npos);
  EXPECT_NE(p.find("QUIL<strong>LORA</strong>"), std::string::npos);
  EXPECT_NE(p.find("<p>Abriendo el panel\u2026</p>"), std::string::npos);
  EXPECT_NE(
      p.find("<p style=\"font-size: 12px\">Si no carga, comprueba tu conexión a internet.</p>"),
      std::string::npos);
  EXPECT_NE(p.find("background: #08080c;"), std::string::npos);
  // Each forbidden substring that is found is reported by name.
  for (const char* nada : {"<script", "<link", "<img", "<form", "src=", "href="})
    EXPECT_EQ(p.find(nada), std::string::npos) << nada;
}

// Every path under the scheme resolves to /index.html, including queries, fragments and dot
// segments. This table has only that entry, and unmatched paths fall back to it, as
// LasCuatroBusquedasEnOrden shows.
TEST(Recursos, CualquierRutaDelEsquemaDaLaPaginaDeCarga) {
  auto tabla = quillora::recursos_incrustados();
  auto s = seguridad();
  for (const char* url :
       {"quillora://localhost", "quillora://localhost/", "quillora://localhost/index.html",
        "quillora://localhost/index", "quillora://localhost/otra/ruta/",
        "quillora://localhost/x?y=1#z", "quillora://localhost/index.html?v=2",
        "quillora://localhost/../../etc/passwd"}) {
    // The result is wrapped twice: the outer layer is success, the inner layer is whether a
    // resource was found. An empty inner value is the scheme's not-found.
    auto r = kit::servir_recurso(*tabla, s, url);
    ASSERT_TRUE(r) << url;
    ASSERT_TRUE(r->has_value()) << url;
    EXPECT_EQ((*r)->ruta, "/index.html") << url;
    EXPECT_EQ((*r)->tipo_de_contenido, "text/html");
    std::string cuerpo((*r)->cuerpo.begin(), (*r)->cuerpo.end());
    EXPECT_NE(cuerpo.find("Abriendo el panel"), std::string::npos);
  }
}

// Each entry is stored compressed as its own path text, so the decompressed body names the entry
// that was picked. The cases show the order: exact path, then path + ".html", then path +
// "/index.html", then /index.html. The root trims to "" and so finds "" + "/index.html".
TEST(Recursos, LasCuatroBusquedasEnOrden) {
  kit::TablaDeRecursos t;
  for (const char* r : {"/a", "/a.html", "/b.html", "/c/index.html", "/index.html"})
    t.recursos[r] = comprimir(r);
  // Default security settings are enough here; only the lookup is under test.
  kit::AjustesDeSeguridad s;
  const std::pair<const char*, const char*> casos[] = {
      {"quillora://localhost/a", "/a"},
      {"quillora://localhost/b", "/b.html"},
      {"quillora://localhost/b.html", "/b.html"},
      {"quillora://localhost/c", "/c/index.html"},
      {"quillora://localhost/c/", "/c/index.html"},
      {"quillora://localhost/zz", "/index.html"},
      {"quillora://localhost/", "/index.html"},
      {"quillora://localhost/a?x#y", "/a"},
  };
  for (auto [url, ruta] : casos) {
    auto r = kit::servir_recurso(t, s, url);
    ASSERT_TRUE(r && r->has_value()) << url;
    EXPECT_EQ((*r)->ruta, ruta) << url;
    EXPECT_EQ(std::string((*r)->cuerpo.begin(), (*r)->cuerpo.end()), ruta);
  }
  // Without the fallback entry, an unmatched path gives the inner empty value.
  t.recursos.erase("/index.html");
  auto r = kit::servir_recurso(t, s, "quillora://localhost/zz");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());  // the scheme's not-found
}

// `ruta_de_peticion` drops the scheme and host and cuts at the first "?" or "#", whichever comes
// first. It then trims one trailing slash, so "/a/b/" becomes "/a/b" and the root becomes "".
TEST(Recursos, RutaDeLaPeticion) {
  const std::pair<const char*, const char*> casos[] = {
      {"quillora://localhost", ""},          {"quillora://localhost/", ""},
      {"quillora://localhost/a/b/", "/a/b"}, {"quillora://localhost/a?b/c", "/a"},
      {"quillora://localhost/a#b?c", "/a"},  {"quillora://localhost?x", ""},
  };
  for (auto [url, ruta] : casos) EXPECT_EQ(kit::ruta_de_peticion(url), ruta) << url;
}

// The nonce of 'nonce-N', or nothing.
std::optional<uint64_t> nonce_de(const std::string& fuente) {
  if (!fuente.starts_with("'nonce-") || !fuente.ends_with("'")) return std::nullopt;
  // Strips the 7-character "'nonce-" prefix and the closing quote, leaving only the digits.
  std::string n = fuente.substr(7, fuente.size() - 8);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  // Accepts only a whole canonical decimal that fits in 64 bits. "'nonce-007'" parses to 7, but
  // "7" differs from "007", so it is rejected. An empty number fails in `from_chars`.
  if (ec != std::errc() || p != n.data() + n.size() || std::to_string(v) != n) return std::nullopt;
  return v;
}

// Each response gets a fresh nonce. It is appended to style-src and also replaces the page's
// marker in the body.
TEST(Recursos, CadaRespuestaLlevaSuNonceEnLaPaginaYEnLaPolitica) {
  auto tabla = quillora::recursos_incrustados();
  auto s = seguridad();
  std::set<std::string> vistos;
  for (int i = 0; i < 2; ++i) {
    auto r = kit::servir_recurso(*tabla, s, "quillora://localhost/");
    ASSERT_TRUE(r && r->has_value());
    auto d = directivas((*r)->politica);
    // These are the eight directives listed in LaPoliticaDeLasOchoDirectivas.
    EXPECT_EQ(d.size(), 8u);
    const auto& estilo = d["style-src"];
    ASSERT_EQ(estilo.size(), 3u) << (*r)->politica;
    EXPECT_EQ(estilo[0], "'self'");
    EXPECT_EQ(estilo[1], "'unsafe-inline'");
    ASSERT_TRUE(nonce_de(estilo[2])) << estilo[2];
    // script-src gains nothing: the page has no script marker and the table has no hashes.
    EXPECT_EQ(d["script-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));

    std::string pagina((*r)->cuerpo.begin(), (*r)->cuerpo.end());
    std::string nonce = std::to_string(*nonce_de(estilo[2]));
    EXPECT_NE(pagina.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_EQ(pagina.find(kit::MARCA_DE_NONCE_DE_ESTILO), std::string::npos);
    vistos.insert(nonce);
  }
  // Two distinct entries in the set prove that the two responses did not share a nonce.
  EXPECT_EQ(vistos.size(), 2u) << "two responses, one nonce";
}

TEST(Recursos, LaPoliticaDeLasOchoDirectivas) {
  auto s = seguridad();
  std::string origen = ajustes::origen_principal;
  std::string anfitrion = origen.substr(8);
  anfitrion = anfitrion.substr(0, anfitrion.find(':'));
  EXPECT_EQ(kit::texto_de_politica(s.politica),
            "default-src 'self' " + origen +
                "; connect-src 'self' quillora-ipc: http://quillora-ipc.localhost " + origen +
                " wss://" + anfitrion +
                "; img-src 'self' data: blob: https:; media-src 'self' data: blob: " + origen +
                "; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; object-src "
                "'none'; "
                "frame-ancestors 'none'");
  EXPECT_TRUE(s.congelar_prototipo);
  EXPECT_TRUE(s.cambiar_politica_al_servir);
  auto con_puerto = quillora::ajustes_de_seguridad("https://127.0.0.1:8443");
  ASSERT_TRUE(con_puerto);
  // `politica[1]` is the second directive, connect-src. Its last source is the wss entry.
  EXPECT_EQ(con_puerto->politica[1].second.back(), "wss://127.0.0.1");  // host only, no port
}

// Each marker in the page gets its own nonce. style-src grows from 2 to 4 sources. script-src
// becomes: the base sources, then the global hashes, then the page's hashes, then the script
// nonce.
TEST(Recursos, CadaMarcaTieneSuNonceYLosGuionesTambien) {
  kit::TablaDeRecursos t;
  std::string e(kit::MARCA_DE_NONCE_DE_ESTILO), g(kit::MARCA_DE_NONCE_DE_GUION);
  t.recursos["/index.html"] = comprimir("<style nonce=\"" + e + "\"></style><style nonce=\"" + e +
                                        "\"></style><script nonce=\"" + g + "\"></script>");
  t.hashes_globales = {"'sha256-global'"};
  t.hashes_por_pagina["/index.html"] = {"'sha256-pagina'"};
  auto r = kit::servir_recurso(t, seguridad(), "quillora://localhost/");
  ASSERT_TRUE(r && r->has_value());
  auto d = directivas((*r)->politica);
  ASSERT_EQ(d["style-src"].size(), 4u);
  EXPECT_NE(d["style-src"][2], d["style-src"][3]);
  ASSERT_EQ(d["script-src"].size(), 5u);
  EXPECT_EQ(d["script-src"][2], "'sha256-global'");
  EXPECT_EQ(d["script-src"][3], "'sha256-pagina'");
  std::string pagina((*r)->cuerpo.begin(), (*r)->cuerpo.end());
  // Every nonce in either list must appear in the page as a nonce attribute.
  for (const auto* lista : {&d["style-src"], &d["script-src"]})
    for (const auto& f : *lista)
      if (auto n = nonce_de(f)) {
        EXPECT_NE(pagina.find("nonce=\"" + std::to_string(*n) + "\""), std::string::npos);
      }
  EXPECT_EQ(pagina.find("__QUILLORA_NONCE"), std::string::npos);

  // With serve-time changes off, the page and the policy go out as they are.
  auto s = seguridad();
  // With serve-time changes off, the served policy equals the static policy text. The markers are
  // then left in place.
  s.cambiar_politica_al_servir = false;
  r = kit::servir_recurso(t, s, "quillora://localhost/");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->politica, kit::texto_de_politica(s.politica));
}

// `descomprimir_brotli` fails on a stream cut in half, on bytes that are not Brotli, and on a
// valid stream followed by one extra byte.
TEST(Recursos, BrotliDanadoOTruncado) {
  auto bien = comprimir("hola, hola, hola, hola");
  ASSERT_TRUE(kit::descomprimir_brotli(bien));
  auto truncado = bien;
  truncado.resize(truncado.size() / 2);
  EXPECT_FALSE(kit::descomprimir_brotli(truncado));
  std::vector<uint8_t> basura = {0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(kit::descomprimir_brotli(basura));
  auto con_cola = bien;
  con_cola.push_back(0);
  EXPECT_FALSE(kit::descomprimir_brotli(con_cola));
}

}  // namespace

#include "config/configuracion.hpp"
#include "kit/canal/acceso.hpp"

namespace {

TEST(Contexto, LlevaLaPoliticaLaTablaYLasReglas) {
  auto tabla = quillora::recursos_incrustados();
  // The context carries the table it was given, the same security settings that `seguridad()`
  // builds, and the command rules.
  auto c = quillora::generar_contexto(tabla);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->recursos, tabla);
  EXPECT_EQ(kit::texto_de_politica(c->seguridad.politica),
            kit::texto_de_politica(seguridad().politica));
  EXPECT_TRUE(c->seguridad.congelar_prototipo);
  ASSERT_TRUE(c->reglas);
  // This is a fixed count of allowed entries, so adding or removing one must update it.
  EXPECT_EQ(c->reglas->permitidos.size(), 116u);
}

}  // namespace

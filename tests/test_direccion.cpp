#include <gtest/gtest.h>

#include <string>

#include "kit/base/direccion.hpp"
#include "src/ver_live/paginas.hpp"

namespace {

std::string pagina(std::string_view actual, std::string_view ruta,
                   std::optional<std::string_view> consulta) {
  auto d = kit::Direccion::analizar(actual);
  if (!d) return "<error: " + d.error() + ">";
  return quillora::direccion_de_pagina(*d, ruta, consulta);
}

}  // namespace

// What a browser shows after `new URL(actual)` with pathname, search and hash
// set the same way.
TEST(DireccionDePagina, ConservaEsquemaUsuarioAnfitrionYPuerto) {
  struct Caso {
    std::string actual, ruta;
    std::optional<std::string> consulta;
    std::string esperado;
  };
  const Caso casos[] = {
      {"https://panel.brenwick.com/panel/inicio?pestana=2#arriba", "/en-vivo/abc", "live=grupal",
       "https://panel.brenwick.com/en-vivo/abc?live=grupal"},
      {"https://panel.brenwick.com/panel?x=1", "/mvps/abc", std::nullopt,
       "https://panel.brenwick.com/mvps/abc"},
      {"https://ana:secreto@panel.brenwick.com:8443/a/b?c=d#e", "/mvps/abc", std::nullopt,
       "https://ana:secreto@panel.brenwick.com:8443/mvps/abc"},
      {"https://ana@panel.brenwick.com/", "/mvps/abc", std::nullopt,
       "https://ana@panel.brenwick.com/mvps/abc"},
      {"https://ana:@panel.brenwick.com/", "/mvps/abc", std::nullopt,
       "https://ana@panel.brenwick.com/mvps/abc"},
      {"https://:@panel.brenwick.com/", "/mvps/abc", std::nullopt,
       "https://panel.brenwick.com/mvps/abc"},
      {"http://127.0.0.1:5173/", "/en-vivo/abc", "live=individual",
       "http://127.0.0.1:5173/en-vivo/abc?live=individual"},
      {"http://[::1]:8080/x#y", "/mvps/abc", std::nullopt, "http://[::1]:8080/mvps/abc"},
      // Default ports, letter case and an empty port are a browser's normal form.
      {"HTTPS://Panel.Brenwick.COM:443/x", "/mvps/abc", std::nullopt,
       "https://panel.brenwick.com/mvps/abc"},
      {"http://panel.brenwick.com:80/x", "/mvps/abc", std::nullopt,
       "http://panel.brenwick.com/mvps/abc"},
      {"http://panel.brenwick.com:/x", "/mvps/abc", std::nullopt,
       "http://panel.brenwick.com/mvps/abc"},
      {"https://panel.brenwick.com", "/mvps/abc", std::nullopt,
       "https://panel.brenwick.com/mvps/abc"},
      {"https://panel.brenwick.com?solo=consulta#f", "/en-vivo/abc", "live=grupal",
       "https://panel.brenwick.com/en-vivo/abc?live=grupal"},
      // A scheme of the program's own keeps its host too.
      {"quillora://localhost/index.html?a#b", "/en-vivo/abc", "live=grupal",
       "quillora://localhost/en-vivo/abc?live=grupal"},
      // An opaque path is left alone by the path setter, as in a browser.
      {"about:blank", "/mvps/abc", "live=grupal", "about:blank?live=grupal"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(pagina(c.actual, c.ruta, c.consulta), c.esperado) << c.actual;
}

TEST(Direccion, LeeComoUnNavegador) {
  struct Caso {
    std::string texto, esperado;
  };
  const Caso casos[] = {
      {"  https://panel.brenwick.com/a\t/b\n ", "https://panel.brenwick.com/a/b"},
      {"https:\\\\panel.brenwick.com\\a\\b", "https://panel.brenwick.com/a/b"},
      {"https:panel.brenwick.com/a", "https://panel.brenwick.com/a"},
      {"https://panel.brenwick.com/una ruta?q=a b",
       "https://panel.brenwick.com/una%20ruta?q=a%20b"},
      {"https://panel.brenwick.com/%C3%B1", "https://panel.brenwick.com/%C3%B1"},
      {"https://panel.brenwick.com/ñ", "https://panel.brenwick.com/%C3%B1"},
      {"file:///tmp/x.html", "file:///tmp/x.html"},
      {"mailto:ana@brenwick.com", "mailto:ana@brenwick.com"},
  };
  for (const auto& c : casos) {
    auto d = kit::Direccion::analizar(c.texto);
    ASSERT_TRUE(d) << c.texto << ": " << d.error();
    EXPECT_EQ(d->texto(), c.esperado) << c.texto;
  }
  auto d = kit::Direccion::analizar("https://ana:pw@panel.brenwick.com:8443/r?q#f");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->esquema(), "https");
  EXPECT_EQ(d->usuario(), "ana");
  EXPECT_EQ(d->contrasena(), "pw");
  EXPECT_EQ(d->anfitrion(), "panel.brenwick.com");
  EXPECT_EQ(d->puerto(), 8443);
  EXPECT_EQ(d->ruta(), "/r");
  EXPECT_EQ(d->consulta(), "q");
  EXPECT_EQ(d->fragmento(), "f");
}

TEST(Direccion, RechazaLoQueNoEsUnaDireccionAbsoluta) {
  for (std::string_view t :
       {"", "   ", "panel.brenwick.com/a", "/en-vivo/x", "1http://x/", "https://", "https:///",
        "https://ana@/x", "https://panel.brenwick.com:99999/", "https://panel.brenwick.com:8o/",
        "https://pa nel.brenwick.com/", "https://panel<brenwick>.com/", "http://[::1/",
        "ht tp://x/"}) {
    EXPECT_FALSE(kit::Direccion::analizar(t)) << t;
  }
}

TEST(Direccion, LosSettersSiguenAlNavegador) {
  auto d = kit::Direccion::analizar("https://panel.brenwick.com/a?b#c");
  ASSERT_TRUE(d);
  d->fijar_consulta("?x=1");
  EXPECT_EQ(d->texto(), "https://panel.brenwick.com/a?x=1#c");
  d->fijar_consulta("");
  EXPECT_EQ(d->texto(), "https://panel.brenwick.com/a#c");
  d->fijar_ruta("sin-barra");
  EXPECT_EQ(d->texto(), "https://panel.brenwick.com/sin-barra#c");
  d->fijar_ruta("/con?signo#y");
  EXPECT_EQ(d->texto(), "https://panel.brenwick.com/con%3Fsigno%23y#c");
  d->quitar_fragmento();
  EXPECT_EQ(d->texto(), "https://panel.brenwick.com/con%3Fsigno%23y");
}

TEST(TokenValido, LargoEnBytesYSoloLetrasDigitosGuionYBajo) {
  const std::string letras20(20, 'a');
  std::string diecisiete_enes;
  for (int i = 0; i < 17; ++i) diecisiete_enes += "ñ";
  ASSERT_EQ(diecisiete_enes.size(), 34u);
  struct Caso {
    std::string token;
    bool valido;
  };
  const Caso casos[] = {
      {std::string(19, 'a'), false},
      {letras20, true},
      {std::string(100, 'Z'), true},
      {std::string(101, 'Z'), false},
      {"", false},
      {"AZaz09-_AZaz09-_AZaz", true},
      {std::string(19, 'a') + ".", false},
      {std::string(19, 'a') + "ñ", false},  // 20 characters, 21 bytes
      {std::string(18, 'a') + "ñ", false},  // 20 bytes
      {diecisiete_enes, false},
      {std::string(19, 'a') + " ", false},
      {std::string(19, 'a') + "/", false},
      {std::string(19, 'a') + "%", false},
      {std::string(10, 'a') + std::string(1, '\0') + std::string(9, 'a'), false},
  };
  for (const auto& c : casos) EXPECT_EQ(quillora::token_valido(c.token), c.valido) << c.token;
}

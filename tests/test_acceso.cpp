// URL patterns, label globs, page classification, name split, invoke key.
#include <gtest/gtest.h>

#include <set>

#include "kit/canal/acceso.hpp"
#include "kit/canal/canal.hpp"

namespace {

TEST(PatronDeOrigen, SoloEsquemaAnfitrionYPuertoPorDefecto) {
  auto p = kit::patron_de_origen("https://panel.brenwick.com");
  ASSERT_TRUE(p) << p.error();
  struct Caso {
    const char* url;
    bool satisface;
  };
  const Caso casos[] = {
      {"https://panel.brenwick.com", true},
      {"https://panel.brenwick.com/", true},
      {"https://panel.brenwick.com/panel/efectos?vista=lista&x=1#arriba", true},
      {"https://panel.brenwick.com?solo=consulta", true},
      {"https://panel.brenwick.com#solo-fragmento", true},
      {"HTTPS://PANEL.Brenwick.COM/Mayusculas", true},  // scheme and host are case-blind
      {"https://panel.brenwick.com:443/", true},        // the default port, written out
      {"https://usuario@panel.brenwick.com/", true},    // same origin, user name aside
      {"https://panel.brenwick.com:8443/", false},      // explicit non-default port
      {"https://panel.brenwick.com:80/", false},
      {"http://panel.brenwick.com/", false},  // plain http
      {"wss://panel.brenwick.com/", false},
      {"https://www.panel.brenwick.com/", false},  // a sub-domain
      {"https://brenwick.com/", false},            // the parent domain
      {"https://panel.brenwick.com.evil.example/", false},
      {"https://evilpanel.brenwick.com/", false},
      {"https://panel.brenwick.com@evil.example/", false},  // the host is evil.example
      {"https://panel.brenwick.com./", false},              // another host for the check
      {"https://otro.example/", false},
      {"null", false},  // an opaque origin
      {"", false},
      {"panel.brenwick.com", false},
      {"https:///sin-anfitrion", false},
      {"https://panel.brenwick.com/ con blanco", false},  // unparseable addresses match nothing
  };
  for (const auto& c : casos) EXPECT_EQ(kit::satisface(*p, c.url), c.satisface) << c.url;
}

TEST(DireccionLeida, LaLecturaLlanaDaLoMismoQueElAnalizador) {
  // The check reads common addresses without the general parser; for every
  // text the parts must be the parser's, or a page could be taken for another.
  for (const char* url : {
           "https://panel.brenwick.com",
           "https://panel.brenwick.com/",
           "HTTPS://Panel.Brenwick.COM",
           "https://panel.brenwick.com:443",
           "https://panel.brenwick.com:",
           "https://panel.brenwick.com:8443/a/b",
           "https://panel.brenwick.com.",
           "https://127.0.0.1:8443",
           "quil://127.7.0.0.1:3001",
           "https://1.2.3.4.5/",
           "quil://27.7.0.0in",
           "quillora://localhost/index.html",
           "quillora-ipc://localhost/",
           "https://panel.brenwick.com/a?b#c",
           "https://usuario@panel.brenwick.com/",
           "https://panel.brenwick.com@evil.example/",
           "https://[::1]:8443/",
           "https://panel.brenwick.com/%2e%2e/",
           "https://panel.brenwick.com\\evil.example/",
           "https://panel.brenwick.com:80a/",
           "https:///sin-anfitrion",
           "file:///etc/passwd",
           "null",
           "",
           "1https://x/",
           "https:/panel.brenwick.com",
       }) {
    EXPECT_EQ(kit::DireccionLeida::leer(url), kit::DireccionLeida::leer_con_el_analizador(url))
        << url;
  }
}

TEST(PatronDeOrigen, UnPuertoExplicitoQuedaLiteral) {
  // A build for the local stand-in names its port.
  auto p = kit::patron_de_origen("https://127.0.0.1:8443");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->puerto, "8443");
  EXPECT_TRUE(kit::satisface(*p, "https://127.0.0.1:8443/panel?x#y"));
  EXPECT_FALSE(kit::satisface(*p, "https://127.0.0.1/"));
  EXPECT_FALSE(kit::satisface(*p, "https://127.0.0.1:8444/"));
  EXPECT_FALSE(kit::satisface(*p, "https://localhost:8443/"));
  // A default port written in the origin means "default only".
  auto q = kit::patron_de_origen("https://panel.brenwick.com:443");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->puerto, "");
  EXPECT_TRUE(kit::satisface(*q, "https://panel.brenwick.com/"));
}

TEST(PatronDeOrigen, RechazaLoQueNoEsUnOrigenLlano) {
  for (const char* malo :
       {"panel.brenwick.com", "https://", "https://*.brenwick.com", "https://panel.brenwick.com/*",
        "https://:nombre.brenwick.com", "https://usuario:clave@panel.brenwick.com", "", "null"}) {
    EXPECT_FALSE(kit::patron_de_origen(malo)) << malo;
  }
  // A literal path stays literal.
  auto p = kit::patron_de_origen("https://panel.brenwick.com/app");
  ASSERT_TRUE(p);
  EXPECT_TRUE(kit::satisface(*p, "https://panel.brenwick.com/app?x"));
  EXPECT_FALSE(kit::satisface(*p, "https://panel.brenwick.com/otra"));
}

TEST(PatronGlob, EstrellaInterrogacionYCorchete) {
  struct Caso {
    const char* glob;
    const char* etiqueta;
    bool coincide;
  };
  const Caso casos[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mainx", false},
      {"main", "", false},
      {"salida", "salida", true},
      {"salida", "tabla-mvps", false},
      {"*", "", true},
      {"*", "ver-live", true},
      {"ver-*", "ver-live", true},
      {"ver-*", "tabla-mvps", false},
      {"*-mvps", "tabla-mvps", true},
      {"s?lida", "salida", true},
      {"s?lida", "slida", false},
      {"?", "ñ", true},
      {"[ms]*", "main", true},
      {"[ms]*", "salida", true},
      {"[ms]*", "ver-live", false},
      {"[!m]*", "main", false},
      {"[!m]*", "salida", true},
      {"v[a-f]r-live", "ver-live", true},
      {"[]]", "]", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (const auto& c : casos) {
    auto g = kit::PatronGlob::compilar(c.glob);
    ASSERT_TRUE(g) << c.glob;
    EXPECT_EQ(g->coincide(c.etiqueta), c.coincide) << c.glob << " ~ " << c.etiqueta;
  }
  for (const char* malo : {"[main", "[!", "m[z-a]"})
    EXPECT_FALSE(kit::PatronGlob::compilar(malo)) << malo;
}

TEST(Clasificacion, LocalSoloParaElEsquemaPropioOUnoRegistrado) {
  const std::vector<std::string> registrados = {"quillora", "quillora-ipc"};
  struct Caso {
    const char* direccion;
    bool local;
  };
  const Caso casos[] = {
      {"quillora://localhost/index.html", true},
      {"quillora://localhost", true},
      {"QUILLORA://LOCALHOST/", true},
      {"quillora-ipc://localhost/", true},
      {"https://panel.brenwick.com/", false},
      {"http://localhost/", false},
      {"https://localhost/", false},
      {"file:///etc/passwd", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : casos) {
    auto p = kit::clasificar_pagina(c.direccion, registrados);
    EXPECT_EQ(p.local, c.local) << c.direccion;
    EXPECT_EQ(p.direccion, c.direccion);
  }
  // Without the scheme registered, only the asset scheme and host count.
  EXPECT_TRUE(kit::clasificar_pagina("quillora://localhost/", {}).local);
  EXPECT_FALSE(kit::clasificar_pagina("quillora://otro/", {}).local);
  EXPECT_FALSE(kit::clasificar_pagina("quillora://localhost:99/", {}).local);
}

TEST(Nombres, SeDividenEnInstalacionYOrden) {
  struct Caso {
    const char* nombre;
    bool de_instalacion;
    const char* instalacion;
    const char* orden;
  };
  const Caso casos[] = {
      {"abrir_salida", false, "", ""},
      {"__detener_todo__", false, "", ""},
      {"plataforma:ventana|tamano_interior", true, "plataforma:ventana", "tamano_interior"},
      {"plataforma:ventana", true, "plataforma:ventana", ""},
      {"plataforma:ventana|", true, "plataforma:ventana", ""},
      {"plataforma:ventana|a|b", true, "plataforma:ventana", "a"},
      {"Plataforma:ventana|titulo", false, "", ""},
      {"plataformas:ventana|titulo", false, "", ""},
  };
  for (const auto& c : casos) {
    auto n = kit::dividir_nombre(c.nombre);
    EXPECT_EQ(n.de_instalacion, c.de_instalacion) << c.nombre;
    EXPECT_EQ(n.instalacion, c.instalacion) << c.nombre;
    EXPECT_EQ(n.orden, c.orden) << c.nombre;
  }
}

TEST(ClaveDeInvocacion, NuevaEnCadaArranqueYComparadaEntera) {
  auto a = kit::ClaveDeInvocacion::nueva();
  auto b = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->texto().size(), 64u);  // 256 bits
  EXPECT_EQ(a->texto().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->texto(), b->texto());
  EXPECT_TRUE(a->coincide(a->texto()));
  EXPECT_FALSE(a->coincide(b->texto()));
  EXPECT_FALSE(a->coincide(""));
  EXPECT_FALSE(a->coincide(a->texto().substr(0, 63)));
  EXPECT_FALSE(a->coincide(a->texto() + "0"));
  std::string cambiada = a->texto();
  cambiada.back() = cambiada.back() == '0' ? '1' : '0';
  EXPECT_FALSE(a->coincide(cambiada));
}

}  // namespace

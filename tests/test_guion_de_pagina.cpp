// The page script's text and the event-delivery statement.
#include <gtest/gtest.h>

#include "kit/canal/canal.hpp"
#include "kit/canal/guion_de_pagina.hpp"

namespace {

size_t veces(const std::string& s, const std::string& buscado) {
  size_t n = 0;
  for (size_t i = s.find(buscado); i != std::string::npos; i = s.find(buscado, i + 1)) ++n;
  return n;
}

// Checks that guion_de_pagina begins with the prototype freeze, embeds the key exactly once, and
// names both the IPC address and the listen command as quoted JavaScript strings.
TEST(GuionDePagina, EmpiezaCongelandoElPrototipoYLlevaLaClaveUnaVez) {
  auto clave = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(clave);
  std::string g = kit::guion_de_pagina(clave->texto());
  EXPECT_TRUE(g.starts_with("Object.freeze(Object.prototype)"));
  EXPECT_EQ(veces(g, clave->texto()), 1u);
  // Any '@' at all counts as an unfilled placeholder, so the produced script may contain no '@'
  // character anywhere.
  EXPECT_EQ(g.find('@'), std::string::npos) << "a placeholder left in the script";
  EXPECT_NE(g.find("\"quillora-ipc://localhost/\""), std::string::npos);
  EXPECT_NE(g.find("\"plataforma:evento|escuchar\""), std::string::npos);
  // Without the setting the freeze is left out, the rest stays.
  std::string sin = kit::guion_de_pagina(clave->texto(), false);
  EXPECT_EQ(sin.find("Object.freeze(Object.prototype)"), std::string::npos);
  // Passing false drops only the freeze: the script without it is exactly the tail of the script
  // with it, so the freeze is a pure prefix.
  EXPECT_TRUE(g.ends_with(sin));
}

// Checks the split between the page script and the relay script: only the relay gets the
// invocation key, and both share one greeting text.
TEST(GuionDePagina, ConElRelevoSoloElRelevoLlevaLaClaveYAmbosElMismoSaludo) {
  auto clave = kit::ClaveDeInvocacion::nueva();
  auto saludo = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(clave && saludo);
  std::string g = kit::guion_de_pagina_con_relevo(saludo->texto());
  std::string r = kit::guion_del_relevo(clave->texto(), saludo->texto());
  std::string n = kit::guion_de_pagina_sin_llamadas();
  // Zero matches is the point: the page's script is built from the greeting alone, so the key has
  // no way into it.
  EXPECT_EQ(veces(g, clave->texto()), 0u) << "the page's world never holds the key";
  EXPECT_EQ(veces(r, clave->texto()), 1u);
  EXPECT_EQ(veces(g, saludo->texto()), 1u);
  EXPECT_EQ(veces(r, saludo->texto()), 1u);
  for (const std::string* s : {&g, &r, &n})
    EXPECT_EQ(s->find('@'), std::string::npos) << "a placeholder left in the script";
  // Both scripts must name the same "quillora:llamada" string, since the page and the relay
  // exchange messages under it.
  for (const std::string* s : {&g, &r})
    EXPECT_NE(s->find("\"quillora:llamada\""), std::string::npos);
  // Only the relay posts to the program, by its handler or by the scheme.
  EXPECT_NE(r.find("\"quillora\""), std::string::npos);
  EXPECT_NE(r.find("\"quillora-ipc://localhost/\""), std::string::npos);
  // Neither the relayed page nor the page that may call nothing can reach the program directly: no
  // IPC scheme, no fetch, and both still start with the freeze.
  for (const std::string* s : {&g, &n}) {
    EXPECT_EQ(s->find("quillora-ipc"), std::string::npos);
    EXPECT_EQ(s->find("fetch"), std::string::npos);
    EXPECT_TRUE(s->starts_with("Object.freeze(Object.prototype)"));
  }
  // The page that may call nothing refuses with the access check's words.
  EXPECT_NE(n.find("'Command ' + comando + ' not allowed by ACL'"), std::string::npos);
  // No "quillora:" text at all, so this script has neither the message name nor any other prefixed
  // name that could reach a relay.
  EXPECT_EQ(n.find("quillora:"), std::string::npos) << "no line to a relay";
}

// Given the launch's path segment and the window's origins, only the relay
// holds them: it posts to that address alone.
TEST(GuionDePagina, LaRutaDelCanalYLosOrigenesSoloEnElRelevo) {
  auto clave = kit::ClaveDeInvocacion::nueva();
  auto saludo = kit::ClaveDeInvocacion::nueva();
  auto segmento = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(clave && saludo && segmento);
  std::string r = kit::guion_del_relevo(clave->texto(), saludo->texto(), segmento->texto(),
                                        {"quillora://localhost", "https://panel.example:8443"});
  EXPECT_EQ(veces(r, segmento->texto()), 1u);
  // The segment goes between the host and a trailing slash, and the bare address is absent, so the
  // relay can post to the segmented address only.
  EXPECT_NE(r.find("\"quillora-ipc://localhost/" + segmento->texto() + "/\""), std::string::npos);
  EXPECT_EQ(r.find("\"quillora-ipc://localhost/\""), std::string::npos);
  // The origins are embedded as a compact JSON array, in the order given.
  EXPECT_NE(r.find("[\"quillora://localhost\",\"https://panel.example:8443\"]"), std::string::npos);
  EXPECT_EQ(r.find('@'), std::string::npos) << "a placeholder left in the script";
  EXPECT_EQ(veces(r, clave->texto()), 1u);
  std::string g = kit::guion_de_pagina_con_relevo(saludo->texto());
  // The segment, like the key, stays out of the page's own script.
  EXPECT_EQ(veces(g, segmento->texto()), 0u);
}

// The message frame is the origin, the key and the percent-encoded command, split at the first
// three line breaks. Everything after the third break is the body.
TEST(GuionDePagina, ElMensajeDelRelevoSeLeePorSusTresSaltosYElComandoSeDecodifica) {
  // The body is the rest, line breaks and all; the command is decoded.
  auto m = kit::leer_mensaje_del_relevo(
      "https://a.example\nk3y\nplataforma%3Aevento%7Cemitir\n{\"a\":\n1}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->origen, "https://a.example");
  EXPECT_EQ(m->clave, "k3y");
  EXPECT_EQ(m->comando, "plataforma:evento|emitir");
  EXPECT_EQ(m->cuerpo, "{\"a\":\n1}");
  // A decoded line break stays in the name, not in the framing.
  m = kit::leer_mensaje_del_relevo("null\nk\na%0Ab\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->origen, "null");
  EXPECT_EQ(m->comando, "a\nb");
  EXPECT_EQ(m->cuerpo, "");
  // Each rejected input fails the framing or the decoding: fewer than three line breaks (including
  // "version", which has only two), a truncated "%4" escape, or a non-hex "%zz".
  for (std::string_view malo :
       {"", "null", "null\nk", "null\nk\nversion", "null\nk\n%4\n{}", "null\nk\n%zz\n{}"})
    EXPECT_FALSE(kit::leer_mensaje_del_relevo(malo)) << malo;
}

// A key holding a quote, a backslash, a newline and "</script>" comes out as \xNN escapes, so it
// can neither end the JavaScript string nor close an HTML script element.
TEST(GuionDePagina, UnaClaveRaraNoRompeElTexto) {
  std::string g = kit::guion_de_pagina("a\"b\\c\n</script>");
  EXPECT_EQ(g.find("a\"b"), std::string::npos);
  EXPECT_EQ(g.find("</script>"), std::string::npos);
  EXPECT_NE(g.find("a\\x22b\\x5cc\\x0a\\x3c/script\\x3e"), std::string::npos);
}

// The payload must parse as JSON: "alert(1)" is not JSON, and a JSON string followed by more code
// is rejected as a whole.
TEST(GuionDeEntrega, SoloConJsonValido) {
  EXPECT_EQ(kit::guion_de_entrega("atajo:disparado", "\"Aplausos\""),
            "window[\"__quilloraEntregar__\"] && "
            "window[\"__quilloraEntregar__\"](\"atajo:disparado\", \"Aplausos\");");
  EXPECT_FALSE(kit::guion_de_entrega("atajo:fallo", "alert(1)"));
  EXPECT_FALSE(kit::guion_de_entrega("atajo:fallo", "\"a\"); alert(1); (\""));
  auto s = kit::guion_de_entrega("e",
                                 "\"a\xE2\x80\xA8"
                                 "b\xE2\x80\xA9\"");
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("\"a\\u2028b\\u2029\""), std::string::npos);
  // The event name goes in as a JSON string, quotes escaped.
  EXPECT_NE(kit::guion_de_entrega("\"); alert(1); (\"", "null")
                ->find("(\"\\\"); alert(1); (\\\"\", null)"),
            std::string::npos);
}

}  // namespace

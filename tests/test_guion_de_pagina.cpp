// The page script's text and the event-delivery statement.
#include <gtest/gtest.h>

#include "kit/canal.hpp"
#include "kit/guion_de_pagina.hpp"

namespace {

size_t veces(const std::string& s, const std::string& buscado) {
  size_t n = 0;
  for (size_t i = s.find(buscado); i != std::string::npos; i = s.find(buscado, i + 1)) ++n;
  return n;
}

TEST(GuionDePagina, EmpiezaCongelandoElPrototipoYLlevaLaClaveUnaVez) {
  auto clave = kit::ClaveDeInvocacion::nueva();
  ASSERT_TRUE(clave);
  std::string g = kit::guion_de_pagina(clave->texto());
  EXPECT_TRUE(g.starts_with("Object.freeze(Object.prototype)"));
  EXPECT_EQ(veces(g, clave->texto()), 1u);
  EXPECT_EQ(g.find('@'), std::string::npos) << "a placeholder left in the script";
  EXPECT_NE(g.find("\"quillora-ipc://localhost/\""), std::string::npos);
  EXPECT_NE(g.find("\"plataforma:evento|escuchar\""), std::string::npos);
  // Without the setting the freeze is left out, the rest stays.
  std::string sin = kit::guion_de_pagina(clave->texto(), false);
  EXPECT_EQ(sin.find("Object.freeze(Object.prototype)"), std::string::npos);
  EXPECT_TRUE(g.ends_with(sin));
}

TEST(GuionDePagina, UnaClaveRaraNoRompeElTexto) {
  std::string g = kit::guion_de_pagina("a\"b\\c\n</script>");
  EXPECT_EQ(g.find("a\"b"), std::string::npos);
  EXPECT_EQ(g.find("</script>"), std::string::npos);
  EXPECT_NE(g.find("a\\x22b\\x5cc\\x0a\\x3c/script\\x3e"), std::string::npos);
}

TEST(GuionDeEntrega, SoloConJsonValido) {
  EXPECT_EQ(kit::guion_de_entrega("atajo:disparado", "\"Aplausos\""),
            "window[\"__quilloraEntregar__\"] && window[\"__quilloraEntregar__\"](\"atajo:disparado\", \"Aplausos\");");
  EXPECT_FALSE(kit::guion_de_entrega("atajo:fallo", "alert(1)"));
  EXPECT_FALSE(kit::guion_de_entrega("atajo:fallo", "\"a\"); alert(1); (\""));
  auto s = kit::guion_de_entrega("e", "\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"");
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("\"a\\u2028b\\u2029\""), std::string::npos);
  // The event name goes in as a JSON string, quotes escaped.
  EXPECT_NE(kit::guion_de_entrega("\"); alert(1); (\"", "null")->find("(\"\\\"); alert(1); (\\\"\", null)"),
            std::string::npos);
}

}  // namespace

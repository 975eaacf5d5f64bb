#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "ajustes.hpp"
#include "config/configuracion.hpp"
#include "kit/actualizador/actualizador.hpp"

namespace {

TEST(Configuracion, IdentidadYPaquete) {
  auto id = quillora::identidad();
  EXPECT_EQ(id.nombre_de_producto, "Quillora");
  EXPECT_EQ(id.version, "0.6.2");
  EXPECT_EQ(id.identificador, "com.brenwick.quillora");

  auto p = quillora::informacion_de_paquete();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->nombre, "Quillora");
  EXPECT_EQ(p->version.mayor, 0u);
  EXPECT_EQ(p->version.menor, 6u);
  EXPECT_EQ(p->version.parche, 2u);
  EXPECT_EQ(p->version.previa, "");
  EXPECT_EQ(p->version.compilacion, "");
  EXPECT_EQ(p->autores, "Brenwick");
  EXPECT_EQ(p->descripcion, "Quillora — panel de Brenwick para TikTok Live");
  EXPECT_EQ(p->nombre_interno, "quillora");
}

TEST(Configuracion, VersionSemantica) {
  auto v = quillora::leer_version_semantica("10.0.3-alpha.1+build.05");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->mayor, 10u);
  EXPECT_EQ(v->menor, 0u);
  EXPECT_EQ(v->parche, 3u);
  EXPECT_EQ(v->previa, "alpha.1");
  EXPECT_EQ(v->compilacion, "build.05");  // leading zeros are fine in build parts
  for (const char* malo :
       {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "a.b.c", "1.2.x", " 1.2.3", "1.2.3 ", "-1.2.3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(quillora::leer_version_semantica(malo)) << malo;
  }
}

TEST(Configuracion, VentanaPrincipal) {
  auto v = quillora::ventana_principal(ajustes::origen_principal);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->etiqueta, "main");
  EXPECT_EQ(v->url, std::string(ajustes::origen_principal) + "/");
  EXPECT_EQ(v->titulo, "Quillora");
  EXPECT_EQ(v->agente_de_usuario,
            "Mozilla/5.0 QuilloraEscritorio/1.0 (aplicaci\xC3\xB3n instalada de Quillora)");
  ASSERT_TRUE(std::holds_alternative<kit::TamanoLogico>(v->tamano));
  EXPECT_EQ(std::get<kit::TamanoLogico>(v->tamano), (kit::TamanoLogico{1440, 900}));
  EXPECT_EQ(v->tamano_minimo, (kit::TamanoLogico{1024, 640}));
  EXPECT_FALSE(v->tamano_maximo);
  EXPECT_FALSE(v->posicion);
  EXPECT_TRUE(v->centrada);
  EXPECT_EQ(v->tema, kit::Tema::oscuro);
  EXPECT_EQ(v->color_de_fondo, (kit::ColorRgba{8, 8, 12, 255}));
  EXPECT_FALSE(v->incognito);
  EXPECT_TRUE(v->enfocada && v->visible && v->decoraciones && v->redimensionable &&
              v->maximizable && v->minimizable && v->cerrable && v->arrastrar_y_soltar);
  EXPECT_FALSE(v->siempre_encima || v->siempre_al_fondo || v->pantalla_completa || v->maximizada ||
               v->transparente || v->fuera_de_la_barra_de_tareas || v->atajos_de_zoom);
}

TEST(Configuracion, UnOrigenMalFormadoHaceFallarLaVentana) {
  EXPECT_FALSE(quillora::ventana_principal("panel.brenwick.com"));
  EXPECT_FALSE(quillora::ventana_principal("https://exa mple.com"));
}

std::string ajustes_esperados() {
  return std::string("{\"endpoints\":[\"") + ajustes::origen_principal +
         "/api/escritorio/actualizacion/{{target}}/{{arch}}/{{current_version}}\"],\"pubkey\":\"" +
         ajustes::clave_publica + "\",\"windows\":{\"installMode\":\"passive\"}}";
}

TEST(Configuracion, Contexto) {
  auto c = quillora::generar_contexto(nullptr);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->identidad.version, "0.6.2");
  EXPECT_EQ(c->paquete.version.menor, 6u);
  ASSERT_EQ(c->ventanas.size(), 1u);
  EXPECT_EQ(c->ventanas[0].etiqueta, "main");
  EXPECT_EQ(c->carpeta_de_frontend, "carga");
  EXPECT_EQ(
      c->paquete_de_aplicacion.iconos,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c->paquete_de_aplicacion.macos_minimo, "10.13");
  EXPECT_EQ(c->paquete_de_aplicacion.ios_minimo, "14.0");
  ASSERT_EQ(c->ajustes_de_complementos.size(), 1u);
  EXPECT_EQ(c->ajustes_de_complementos.at("updater"), ajustes_esperados());
  EXPECT_EQ(c->icono.ancho, 32u);
  EXPECT_EQ(c->icono.alto, 32u);
  EXPECT_EQ(c->icono.rgba, quillora::icono_predeterminado().rgba);
}

TEST(Actualizador, LeeSusAjustes) {
  auto a = kit::leer_ajustes_del_actualizador(ajustes_esperados());
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->puntos_de_consulta.size(), 1u);
  EXPECT_EQ(a->puntos_de_consulta[0],
            std::string(ajustes::origen_principal) +
                "/api/escritorio/actualizacion/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(a->clave_publica, ajustes::clave_publica);
  EXPECT_EQ(a->modo_de_instalacion, "passive");
}

TEST(Actualizador, RechazaAjustesMalos) {
  const std::string clave = std::string("\"") + ajustes::clave_publica + "\"";
  const std::string punto = "[\"https://a.example/api/x\"]";
  struct Caso {
    std::string json;
    std::string error;
  };
  const Caso casos[] = {
      {"{\"pubkey\":" + clave + "}", "missing field `endpoints`"},
      {"{\"endpoints\":" + punto + "}", "missing field `pubkey`"},
      {"{\"endpoints\":" + punto + ",\"pubkey\":" + clave + ",\"pubkey\":" + clave + "}",
       "duplicate field `pubkey`"},
      {"{\"endpoints\":" + punto + ",\"pubkey\":" + clave +
           ",\"dangerousAcceptInvalidCerts\":true}",
       "unknown field `dangerousAcceptInvalidCerts`"},
      {"{\"endpoints\":[],\"pubkey\":" + clave + "}", "the updater has no endpoint"},
      {"{\"endpoints\":\"https://a.example\",\"pubkey\":" + clave + "}",
       "invalid type: string \"https://a.example\", expected a sequence"},
      {"{\"endpoints\":" + punto + ",\"pubkey\":" + clave +
           ",\"windows\":{\"installMode\":\"loud\"}}",
       "unknown variant `loud`, expected one of `passive`, `basicUi`, `quiet`"},
      {"[]", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : casos) {
    auto a = kit::leer_ajustes_del_actualizador(c.json);
    ASSERT_FALSE(a) << c.json;
    EXPECT_EQ(a.error(), c.error);
  }
  auto sin_clave =
      kit::leer_ajustes_del_actualizador("{\"endpoints\":" + punto + ",\"pubkey\":\"AAAA\"}");
  ASSERT_FALSE(sin_clave);
  EXPECT_NE(sin_clave.error().find("invalid updater public key"), std::string::npos);
}

// ------------------------------------------------------------------ icon

struct Pixel {
  uint8_t r, g, b, a;
};
Pixel en(const kit::Icono& i, uint32_t x, uint32_t y) {
  const uint8_t* p = &i.rgba[(y * i.ancho + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
bool es_oro(Pixel p) { return p.r > 150 && p.g > 110 && p.b < 120; }

TEST(Icono, TamanoOpacidadYEsquinas) {
  auto i = quillora::icono_predeterminado();
  ASSERT_EQ(i.ancho, 32u);
  ASSERT_EQ(i.alto, 32u);
  ASSERT_EQ(i.rgba.size(), 4096u);
  for (size_t k = 3; k < i.rgba.size(); k += 4) ASSERT_EQ(i.rgba[k], 255) << k / 4;
  // Outside the rounding: black; the square's edge away from the corners
  // and the hollow of the Q: #08080C.
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) {
    Pixel p = en(i, x, y);
    EXPECT_TRUE(p.r == 0 && p.g == 0 && p.b == 0) << x << "," << y;
  }
  for (auto [x, y] :
       {std::pair{0u, 16u}, {16u, 0u}, {31u, 16u}, {16u, 31u}, {4u, 4u}, {16u, 14u}}) {
    Pixel p = en(i, x, y);
    EXPECT_TRUE(p.r == 8 && p.g == 8 && p.b == 12) << x << "," << y;
  }
}

TEST(Icono, UnaQDoradaEnElCentro) {
  auto i = quillora::icono_predeterminado();
  uint32_t x0 = 32, x1 = 0, y0 = 32, y1 = 0;
  bool bordes_suaves = false;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      Pixel p = en(i, x, y);
      if (p.r > 8 + 30) {  // touched by the letter
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        if (!es_oro(p)) bordes_suaves = true;
      }
    }
  }
  EXPECT_NEAR(static_cast<int>(x1 - x0 + 1), 18, 1);
  EXPECT_NEAR(static_cast<int>(y1 - y0 + 1), 21, 1);
  EXPECT_NEAR((x0 + x1) / 2.0, 15.5, 1.0);
  EXPECT_NEAR((y0 + y1) / 2.0, 15.5, 1.5);
  EXPECT_TRUE(bordes_suaves);
  // Gold from about #FFDB48 at the top to about #D5AA31 near the bottom.
  Pixel arriba = en(i, 16, 6), abajo = en(i, 16, 23);
  EXPECT_NEAR(arriba.r, 0xFF, 12);
  EXPECT_NEAR(arriba.g, 0xDB, 12);
  EXPECT_NEAR(arriba.b, 0x48, 12);
  EXPECT_NEAR(abajo.r, 0xD5, 14);
  EXPECT_NEAR(abajo.g, 0xAA, 14);
  EXPECT_NEAR(abajo.b, 0x31, 14);
  EXPECT_GT(arriba.g, abajo.g);
}

}  // namespace

namespace {

// The committed bundle icons hold the same drawing as the window icon.
TEST(Icono, LosArchivosDelPaqueteSonElMismoDibujo) {
  std::string orden = std::string(ajustes::carpeta_de_compilacion) +
                      "/generar_iconos --comprobar " + ajustes::carpeta_de_fuentes +
                      "/config/icons";
  EXPECT_EQ(std::system(orden.c_str()), 0) << orden;
}

}  // namespace

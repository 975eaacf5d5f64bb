// The GTK toolkit's part of the facilities on a real X server: window state,
// the pointer's place, an event for one window's page, the versions.
// con y sin gestor de ventanas
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "ayuda_gtk.hpp"
#include "kit/gtk/instalaciones_gtk.hpp"

using prueba::app;

namespace {

std::shared_ptr<kit::ExtensionDelToolkit> ext = kit::gtk::extension_gtk();

std::shared_ptr<kit::Ventana> abierta(const std::string& etiqueta, bool decoraciones = true) {
  if (auto v = app()->ventana(etiqueta)) return v;
  auto a = prueba::ajustes(etiqueta);
  a.decoraciones = decoraciones;
  a.posicion = kit::PosicionFisica{200, 120};
  a.tamano = kit::TamanoLogico{640, 480};
  auto v = app()->crear_ventana(a);
  EXPECT_TRUE(v) << (v ? "" : v.error());
  if (!v) return nullptr;
  EXPECT_TRUE(prueba::esperar_carga(**v));
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto g = prueba::geometria_x(prueba::xid_de(**v));
    return g && g->visible;
  }));
  return *v;
}

}  // namespace

TEST(InstalacionesGtk, EstadoDeUnaVentanaReal) {
  auto v = abierta("estado", false);
  ASSERT_TRUE(v);
  auto e = ext->estado(*app(), *v);
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->visible);
  EXPECT_FALSE(e->minimizada);
  EXPECT_FALSE(e->maximizada);
  EXPECT_FALSE(e->decorada);
  EXPECT_TRUE(e->redimensionable);
  EXPECT_TRUE(e->cerrable);
  EXPECT_FALSE(e->siempre_encima);
  EXPECT_TRUE(e->tema);
  auto g = prueba::geometria_x(prueba::xid_de(*v));
  ASSERT_TRUE(g);
  // Undecorated: the frame is the window itself, with a window manager or
  // without.
  EXPECT_EQ(e->posicion_interior, (kit::PosicionFisica{g->x, g->y}));
  EXPECT_EQ(e->posicion_exterior, e->posicion_interior);
  EXPECT_EQ(e->tamano_exterior, (kit::TamanoFisico{g->ancho, g->alto}));
  EXPECT_EQ(e->tamano_exterior, v->tamano_interior().value_or(kit::TamanoFisico{}));

  ASSERT_TRUE(v->ocultar());
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto x = ext->estado(*app(), *v);
    return x && !x->visible;
  }));
  // Asking to maximize and to drag reaches GTK without failing.
  EXPECT_TRUE(ext->alternar_maximizado(*app(), *v));
  EXPECT_TRUE(v->mostrar());
  EXPECT_TRUE(ext->iniciar_arrastre(*app(), *v));
}

// A window manager's frame counts in the outer place and size, not in the
// inner ones; a bare X server draws none.
TEST(InstalacionesGtk, ElMarcoCuentaFueraYNoDentro) {
  auto v = abierta("decorada");
  ASSERT_TRUE(v);
  unsigned long xid = prueba::xid_de(*v);
  std::vector<unsigned long> m = {0, 0, 0, 0};
  if (prueba::hay_gestor_de_ventanas()) {
    ASSERT_TRUE(prueba::esperar_hasta([&] { return (m = prueba::marco_x(xid)).size() == 4; }));
    EXPECT_GT(m[2], 0u) << "a title bar";
  }
  kit::EstadoDeVentana e;
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto r = ext->estado(*app(), *v);
    if (r) e = *r;
    return r && r->posicion_exterior == kit::PosicionFisica{200, 120};
  })) << e.posicion_exterior.x
      << "," << e.posicion_exterior.y;
  EXPECT_EQ(e.posicion_interior, (kit::PosicionFisica{200 + int(m[0]), 120 + int(m[2])}));
  EXPECT_EQ(e.tamano_exterior, (kit::TamanoFisico{static_cast<uint32_t>(640 + m[0] + m[1]),
                                                  static_cast<uint32_t>(480 + m[2] + m[3])}));
  auto g = prueba::geometria_x(xid);
  ASSERT_TRUE(g);
  EXPECT_EQ(e.posicion_interior, (kit::PosicionFisica{g->x, g->y}));
  EXPECT_EQ(v->tamano_interior().value_or(kit::TamanoFisico{}), (kit::TamanoFisico{640, 480}));
  ASSERT_TRUE(v->cerrar());
}

TEST(InstalacionesGtk, PosicionDelCursor) {
  ASSERT_EQ(prueba::orden("xdotool mousemove 321 234"), 0);
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto p = ext->posicion_del_cursor(*app());
    return p && *p == kit::PosicionFisica{321, 234};
  }));
  ASSERT_EQ(prueba::orden("xdotool mousemove 1900 1000"), 0);
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto p = ext->posicion_del_cursor(*app());
    return p && *p == kit::PosicionFisica{1900, 1000};
  }));
}

// An event for one window's page is tested in prueba_canal.cpp, where pages
// carry the page script and may listen under the program's access rules.

TEST(InstalacionesGtk, HerramientasYVersion) {
  auto v = abierta("uno");
  ASSERT_TRUE(v);
  // This build leaves the inspector off.
  auto r = ext->alternar_herramientas(*app(), *v);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), "the developer tools are not enabled in this build");
  std::string version = ext->version_de_la_plataforma();
  EXPECT_EQ(version.rfind("GTK 3.", 0), 0u) << version;
  EXPECT_NE(version.find(", WebKitGTK 2."), std::string::npos) << version;
}

int main(int argc, char** argv) {
  kit::Contexto contexto;
  return prueba::correr_en_aplicacion(argc, argv, std::move(contexto));
}

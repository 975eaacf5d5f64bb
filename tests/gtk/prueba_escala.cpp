// A HiDPI desktop: GDK_SCALE=2 on a 3840x2160 screen. Sizes and places that
// commands give in physical pixels land on the same X pixels.
// pantalla: 3840x2160x24
// con y sin gestor de ventanas
#include <gtest/gtest.h>
#include <stdlib.h>

#include "ayuda_gtk.hpp"

using prueba::app;

TEST(Escala, LosPixelesFisicosSonLosDeX) {
  auto ms = app()->monitores();
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), 1u);
  EXPECT_EQ((*ms)[0].tamano, (kit::TamanoFisico{3840, 2160}));
  EXPECT_EQ((*ms)[0].escala, 2.0);

  auto a = prueba::ajustes("salida");
  a.tamano = kit::TamanoFisico{1080, 1920};
  a.decoraciones = false;
  auto v = app()->crear_ventana(a);
  ASSERT_TRUE(v) << v.error();
  unsigned long xid = 0;
  // The X window id reads as 0 until the window is realized, so it is polled until it is nonzero.
  ASSERT_TRUE(prueba::esperar_hasta([&] { return (xid = prueba::xid_de(**v)) != 0; }));
  // Waits until the X window is visible and exactly ancho by alto X pixels.
  auto es = [&](int ancho, int alto) {
    return prueba::esperar_hasta([&] {
      auto g = prueba::geometria_x(xid);
      return g && g->visible && int(g->ancho) == ancho && int(g->alto) == alto;
    });
  };
  EXPECT_TRUE(es(1080, 1920));
  EXPECT_EQ((*v)->factor_de_escala().value_or(0), 2.0);
  EXPECT_EQ((*v)->tamano_interior().value_or(kit::TamanoFisico{}), (kit::TamanoFisico{1080, 1920}));
  EXPECT_EQ((*v)->monitor_actual().value().value().escala, 2.0);

  // At scale 2 the physical place is still taken as X coordinates, with no halving.
  ASSERT_TRUE((*v)->mover({1000, 100}));
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto g = prueba::geometria_x(xid);
    return g && g->x == 1000 && g->y == 100;
  }));
  EXPECT_EQ((*v)->posicion().value_or(kit::PosicionFisica{}), (kit::PosicionFisica{1000, 100}));
  ASSERT_TRUE((*v)->fijar_tamano(kit::TamanoFisico{720, 1280}));
  EXPECT_TRUE(es(720, 1280));
  // A logical 540x960 at scale 2 becomes 1080x1920 physical, which is what X must show.
  ASSERT_TRUE((*v)->fijar_tamano(kit::TamanoLogico{540, 960}));
  EXPECT_TRUE(es(1080, 1920));
}

int main(int argc, char** argv) {
  // GDK_SCALE has to be in the environment before the application starts GTK, so it is set ahead
  // of correr_en_aplicacion.
  setenv("GDK_SCALE", "2", 1);
  return prueba::correr_en_aplicacion(argc, argv, kit::Contexto{});
}

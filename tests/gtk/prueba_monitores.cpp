// Monitors as the X server lists them, also when a screen is split with
// `xrandr --setmonitor` while the program runs.
// pantalla: 2560x1440x24
#include <gtest/gtest.h>

#include "ayuda_gtk.hpp"

using prueba::app;

TEST(Monitores, UnaPantallaPartidaEnDosSeVeSinReiniciar) {
  auto antes = app()->monitores();
  ASSERT_TRUE(antes);
  ASSERT_EQ(antes->size(), 1u);
  EXPECT_EQ((*antes)[0].tamano, (kit::TamanoFisico{2560, 1440}));

  // Splits the one 2560-wide screen into two 1280-wide monitors side by side while the program
  // runs, and the program is asked again without a restart.
  ASSERT_EQ(prueba::orden("xrandr --setmonitor IZQ 1280/338x1440/381+0+0 screen"), 0);
  ASSERT_EQ(prueba::orden("xrandr --setmonitor DER 1280/338x1440/381+1280+0 none"), 0);
  auto ms = app()->monitores();
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[0].nombre, "IZQ");
  EXPECT_EQ((*ms)[0].posicion, (kit::PosicionFisica{0, 0}));
  EXPECT_EQ((*ms)[0].tamano, (kit::TamanoFisico{1280, 1440}));
  EXPECT_EQ((*ms)[1].nombre, "DER");
  EXPECT_EQ((*ms)[1].posicion, (kit::PosicionFisica{1280, 0}));
  EXPECT_EQ((*ms)[1].escala, 1.0);
  // None is marked primary: the first one stands for it.
  EXPECT_EQ(app()->monitor_principal().value().value().nombre, "IZQ");

  auto a = prueba::ajustes("salida");
  a.tamano = kit::TamanoFisico{720, 1280};
  a.decoraciones = false;
  auto v = app()->crear_ventana(a);
  ASSERT_TRUE(v);
  unsigned long xid = prueba::xid_de(**v);
  // The window must be mapped and visible before its X geometry can be read and compared after
  // each move.
  ASSERT_TRUE(prueba::esperar_hasta(
      [&] { return xid && prueba::geometria_x(xid) && prueba::geometria_x(xid)->visible; }));
  // The window is 720 wide, so each x picks the side holding most of it: at 980 it spans 980 to
  // 1700, which is 300 on IZQ and 420 on DER, so DER; at 880 it is 400 on IZQ against 320 on DER,
  // so IZQ.
  for (auto [x, nombre] : {std::pair{1280 + 280, "DER"}, std::pair{12, "IZQ"},
                           std::pair{1280 - 300, "DER"}, std::pair{1280 - 400, "IZQ"}}) {
    ASSERT_TRUE((*v)->mover({x, 80}));
    // Waits until the X server reports the new x, so the monitor is judged on the moved window.
    ASSERT_TRUE(prueba::esperar_hasta([&] { return prueba::geometria_x(xid)->x == x; }));
    EXPECT_EQ((*v)->monitor_actual().value().value().nombre, nombre)
        << "at x=" << x << ": most of it is there";
  }
}

int main(int argc, char** argv) {
  return prueba::correr_en_aplicacion(argc, argv, kit::Contexto{});
}

// Windows on a real X server: window "main" as the configuration builds it,
// the windows commands build, and their operations from another thread.
// con y sin gestor de ventanas
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "ayuda_gtk.hpp"

using namespace std::chrono_literals;
using prueba::app;

namespace {

constexpr const char* agente =
    "Mozilla/5.0 QuilloraEscritorio/1.0 (aplicación instalada de Quillora)";

kit::AjustesDeVentana ventana_principal() {
  kit::AjustesDeVentana a;
  a.etiqueta = "main";
  a.url = "";  // nothing loaded: what shows is the window's own background
  a.titulo = "Quillora";
  a.agente_de_usuario = agente;
  a.tamano = kit::TamanoLogico{1440, 900};
  a.tamano_minimo = kit::TamanoLogico{1024, 640};
  a.centrada = true;
  a.tema = kit::Tema::oscuro;
  a.color_de_fondo = kit::ColorRgba{8, 8, 12, 255};
  return a;
}

std::shared_ptr<kit::Ventana> principal() { return app()->ventana("main"); }

prueba::GeometriaX geometria_visible(kit::Ventana& v) {
  unsigned long xid = 0;
  EXPECT_TRUE(prueba::esperar_hasta([&] { return (xid = prueba::xid_de(v)) != 0; }));
  prueba::GeometriaX g;
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto r = prueba::geometria_x(xid);
    if (r) g = *r;
    return r && r->visible;
  }));
  return g;
}

// The frame a window manager puts around the window: left, right, top and
// bottom; none on a bare X server.
struct Marco {
  int izquierda = 0, derecha = 0, arriba = 0, abajo = 0;
};
Marco marco(unsigned long xid) {
  if (!prueba::hay_gestor_de_ventanas()) return {};
  std::vector<unsigned long> m;
  EXPECT_TRUE(prueba::esperar_hasta([&] { return (m = prueba::marco_x(xid)).size() == 4; }));
  if (m.size() != 4) return {};
  return {int(m[0]), int(m[1]), int(m[2]), int(m[3])};
}

// For a failure's message: the focused X window, and the active one when a
// window manager keeps it.
std::string donde_esta_el_foco() {
  auto activa = prueba::propiedad_32_x(0, "_NET_ACTIVE_WINDOW");
  return "focus on " + std::to_string(prueba::foco_x()) + ", active " +
         (activa.empty() ? std::string("none") : std::to_string(activa[0]));
}

}  // namespace

// Centred as the user sees it: frame and all, when a window manager draws one.
TEST(VentanaPrincipal, SeAbreCentradaConSuTamanoYSuTitulo) {
  auto v = principal();
  ASSERT_TRUE(v);
  auto g = geometria_visible(*v);
  EXPECT_EQ(g.ancho, 1440u);
  EXPECT_EQ(g.alto, 900u);
  unsigned long xid = prueba::xid_de(*v);
  auto m = marco(xid);
  int x = (1920 - (1440 + m.izquierda + m.derecha)) / 2 + m.izquierda;
  int y = (1080 - (900 + m.arriba + m.abajo)) / 2 + m.arriba;
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto r = prueba::geometria_x(xid);
    if (r) g = *r;
    return r && r->x == x && r->y == y;
  })) << g.x
      << "," << g.y << " instead of " << x << "," << y;
  EXPECT_EQ(v->titulo().value_or(""), "Quillora");
  EXPECT_EQ(v->tamano_interior().value_or(kit::TamanoFisico{}), (kit::TamanoFisico{1440, 900}));
  EXPECT_EQ(v->factor_de_escala().value_or(0), 1.0);
}

// The context's icon, as the taskbar reads it: width, height, then ARGB.
kit::Icono icono_de_prueba() {
  kit::Icono i{32, 32, std::vector<uint8_t>(32 * 32 * 4)};
  for (size_t p = 0; p < 32 * 32; ++p) {
    i.rgba[p * 4] = static_cast<uint8_t>(p);
    i.rgba[p * 4 + 1] = static_cast<uint8_t>(p * 3);
    i.rgba[p * 4 + 2] = static_cast<uint8_t>(p * 7);
    i.rgba[p * 4 + 3] = 255;
  }
  return i;
}

TEST(VentanaPrincipal, CadaVentanaLlevaElIconoDelContexto) {
  auto principal_ = principal();
  ASSERT_TRUE(principal_);
  auto otra = app()->crear_ventana(prueba::ajustes("con-icono"));
  ASSERT_TRUE(otra) << otra.error();
  const auto icono = icono_de_prueba();
  std::vector<std::string> esperado = {"32", "32"};
  for (size_t p = 0; p < 32 * 32; ++p) {
    const uint8_t* c = &icono.rgba[p * 4];
    esperado.push_back(
        std::to_string(uint32_t{c[3]} << 24 | uint32_t{c[0]} << 16 | uint32_t{c[1]} << 8 | c[2]));
  }
  for (auto* v : {principal_.get(), otra->get()}) {
    unsigned long xid = 0;
    ASSERT_TRUE(prueba::esperar_hasta([&] { return (xid = prueba::xid_de(*v)) != 0; }));
    std::vector<std::string> leido;
    EXPECT_TRUE(prueba::esperar_hasta([&] {
      leido = prueba::propiedad_x(xid, "_NET_WM_ICON", "32c");
      return !leido.empty();
    }));
    EXPECT_EQ(leido, esperado) << v->etiqueta();
  }
  ASSERT_TRUE((*otra)->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->ventana("con-icono") == nullptr; }));
}

TEST(VentanaPrincipal, NoSeHaceMasPequenaQueSuMinimo) {
  auto v = principal();
  ASSERT_TRUE(v);
  unsigned long xid = prueba::xid_de(*v);
  ASSERT_TRUE(v->fijar_tamano(kit::TamanoLogico{500, 300}));
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto g = prueba::geometria_x(xid);
    return g && g->ancho == 1024 && g->alto == 640;
  })) << "the minimum size is 1024x640";
  ASSERT_TRUE(v->fijar_tamano(kit::TamanoLogico{1600, 1000}));
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto g = prueba::geometria_x(xid);
    return g && g->ancho == 1600 && g->alto == 1000;
  })) << "larger has no limit";
  ASSERT_TRUE(v->fijar_tamano(kit::TamanoLogico{1440, 900}));
}

TEST(VentanaPrincipal, PintaElFondoOscuroAntesDeLaPagina) {
  auto v = principal();
  ASSERT_TRUE(v);
  unsigned long xid = prueba::xid_de(*v);
  geometria_visible(*v);
  kit::ColorRgba c;
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto p = prueba::pixel_x(xid, 700, 450);
    if (p) c = *p;
    return p && *p == kit::ColorRgba{8, 8, 12, 255};
  })) << int(c.rojo)
      << "," << int(c.verde) << "," << int(c.azul);
  gboolean oscuro = FALSE;
  app()->en_el_bucle_y_esperar([&] {
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &oscuro, nullptr);
  });
  EXPECT_TRUE(oscuro);
}

TEST(VentanaPrincipal, LaPaginaVeElAgenteDeUsuarioExacto) {
  auto v = principal();
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->navegar("data:text/html,<p>hola</p>"));
  ASSERT_TRUE(prueba::esperar_carga(*v));
  EXPECT_EQ(prueba::evaluar(*v, "navigator.userAgent").value_or("?"),
            std::string("\"") + agente + "\"");
  EXPECT_EQ(v->url_actual().value_or(""), "data:text/html,<p>hola</p>");
  EXPECT_EQ(prueba::evaluar(*v, "document.body.textContent").value_or("?"), "\"hola\"");
}

TEST(Ventanas, UnaVentanaSinFocoNiBordesDeTamanoFisicoExacto) {
  auto principal_ = principal();
  ASSERT_TRUE(principal_);
  ASSERT_TRUE(principal_->enfocar());
  unsigned long xid_principal = prueba::xid_de(*principal_);
  ASSERT_TRUE(prueba::esperar_hasta([&] { return prueba::foco_en(xid_principal); }))
      << donde_esta_el_foco();

  auto a = prueba::ajustes("salida");
  a.titulo = "Quillora Salida 540×960";
  a.tamano = kit::TamanoFisico{540, 960};
  a.decoraciones = false;
  a.enfocada = false;
  a.siempre_encima = true;
  a.centrada = true;
  auto v = app()->crear_ventana(a);
  ASSERT_TRUE(v) << v.error();
  auto g = geometria_visible(**v);
  EXPECT_EQ(g.ancho, 540u);
  EXPECT_EQ(g.alto, 960u);
  EXPECT_EQ(g.x, (1920 - 540) / 2);
  EXPECT_TRUE(prueba::foco_en(xid_principal)) << "shown without taking the focus";
  EXPECT_EQ((*v)->titulo().value_or(""), "Quillora Salida 540×960");
  EXPECT_EQ((*v)->tamano_interior().value_or(kit::TamanoFisico{}), (kit::TamanoFisico{540, 960}));

  // Moved by its top-left corner, in physical pixels.
  ASSERT_TRUE((*v)->mover({1920 - 540 - 12, 12}));
  unsigned long xid = prueba::xid_de(**v);
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto gx = prueba::geometria_x(xid);
    return gx && gx->x == 1920 - 540 - 12 && gx->y == 12;
  }));
  EXPECT_EQ((*v)->posicion().value_or(kit::PosicionFisica{}),
            (kit::PosicionFisica{1920 - 540 - 12, 12}));
  auto m = (*v)->monitor_actual();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->tamano, (kit::TamanoFisico{1920, 1080}));

  // Locked at a new size, as the output window is.
  ASSERT_TRUE((*v)->fijar_tamano(kit::TamanoFisico{360, 640}));
  ASSERT_TRUE((*v)->fijar_redimensionable(false));
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto gx = prueba::geometria_x(xid);
    return gx && gx->ancho == 360 && gx->alto == 640;
  }));
  bool decorada = true;
  app()->en_el_bucle_y_esperar([&] {
    auto* gv = dynamic_cast<kit::gtk::VentanaGtk*>(v->get());
    decorada = gtk_window_get_decorated(GTK_WINDOW(gv->ventana_gtk()));
  });
  EXPECT_FALSE(decorada);
  ASSERT_TRUE((*v)->cerrar());
}

TEST(Ventanas, UnaEtiquetaSeQuedaHastaQueElBucleCierraLaVentana) {
  auto a = prueba::ajustes("tabla-mvps");
  auto v = app()->crear_ventana(a);
  ASSERT_TRUE(v) << v.error();
  auto otra = app()->crear_ventana(a);
  ASSERT_FALSE(otra);
  EXPECT_EQ(otra.error(), "a window with the label `tabla-mvps` already exists");

  // Asked to close and rebuilt at once, on the loop: the label is still held.
  auto resultado = app()->en_el_bucle_y_esperar([&] {
    (void)(*v)->cerrar();
    return app()->crear_ventana(a);
  });
  ASSERT_FALSE(resultado);
  EXPECT_EQ(resultado.error(), "a window with the label `tabla-mvps` already exists");
  EXPECT_TRUE(prueba::esperar_hasta([&] { return app()->ventana("tabla-mvps") == nullptr; }));
  EXPECT_FALSE((*v)->titulo()) << "a closed window answers its operations with an error";
  EXPECT_EQ((*v)->titulo().error(), "the window `tabla-mvps` no longer exists");
  auto nueva = app()->crear_ventana(a);
  ASSERT_TRUE(nueva) << nueva.error();
  ASSERT_TRUE((*nueva)->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([&] { return app()->ventana("tabla-mvps") == nullptr; }));
  EXPECT_FALSE(app()->crear_ventana(prueba::ajustes("")));
}

TEST(Ventanas, EnfocarDevuelveElFocoYMostrarVuelveAMapear) {
  auto v = app()->crear_ventana(prueba::ajustes("ver-live"));
  ASSERT_TRUE(v);
  unsigned long xid = prueba::xid_de(**v);
  ASSERT_TRUE(prueba::esperar_hasta([&] { return prueba::foco_en(xid); })) << donde_esta_el_foco();
  auto p = principal();
  ASSERT_TRUE(p->enfocar());
  unsigned long xid_principal = prueba::xid_de(*p);
  EXPECT_TRUE(prueba::esperar_hasta([&] { return prueba::foco_en(xid_principal); }))
      << donde_esta_el_foco();

  // Hidden behind GTK's back, then brought back as a second launch would.
  ASSERT_EQ(prueba::orden("xdotool windowunmap " + std::to_string(xid_principal)), 0);
  ASSERT_TRUE(prueba::esperar_hasta([&] { return !prueba::geometria_x(xid_principal)->visible; }));
  ASSERT_TRUE(p->desminimizar());
  ASSERT_TRUE(p->mostrar());
  ASSERT_TRUE(p->enfocar());
  EXPECT_TRUE(prueba::esperar_hasta([&] { return prueba::geometria_x(xid_principal)->visible; }));
  EXPECT_TRUE(prueba::esperar_hasta([&] { return prueba::foco_en(xid_principal); }))
      << donde_esta_el_foco();
  ASSERT_TRUE((*v)->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([&] { return app()->ventana("ver-live") == nullptr; }));
}

TEST(Ventanas, PosicionTamanoMaximoYDemasAjustes) {
  auto a = prueba::ajustes("ajustes");
  a.tamano = kit::TamanoLogico{600, 400};
  a.posicion = kit::PosicionFisica{100, 200};
  a.centrada = true;  // an explicit place wins
  a.tamano_maximo = kit::TamanoLogico{800, 600};
  a.cerrable = false;
  a.fuera_de_la_barra_de_tareas = true;
  a.atajos_de_zoom = true;
  auto v = app()->crear_ventana(a);
  ASSERT_TRUE(v) << v.error();
  auto g = geometria_visible(**v);
  unsigned long xid = prueba::xid_de(**v);
  // Placed by the frame's top-left corner, as it is moved.
  auto m = marco(xid);
  EXPECT_EQ(g.x, 100 + m.izquierda);
  EXPECT_EQ(g.y, 200 + m.arriba);
  EXPECT_EQ((*v)->posicion().value_or(kit::PosicionFisica{}), (kit::PosicionFisica{100, 200}));
  ASSERT_TRUE((*v)->fijar_tamano(kit::TamanoLogico{1000, 900}));
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto gx = prueba::geometria_x(xid);
    return gx && gx->ancho == 800 && gx->alto == 600;
  })) << "no larger than its maximum";
  auto* gv = dynamic_cast<kit::gtk::VentanaGtk*>(v->get());
  bool cerrable = true, en_la_barra = true;
  app()->en_el_bucle_y_esperar([&] {
    cerrable = gtk_window_get_deletable(GTK_WINDOW(gv->ventana_gtk()));
    en_la_barra = !gtk_window_get_skip_taskbar_hint(GTK_WINDOW(gv->ventana_gtk()));
  });
  EXPECT_FALSE(cerrable);
  EXPECT_FALSE(en_la_barra);

  // Ctrl and + zoom its page.
  ASSERT_TRUE(prueba::esperar_hasta([&] { return prueba::foco_en(xid); })) << donde_esta_el_foco();
  ASSERT_EQ(prueba::orden("xdotool key ctrl+plus"), 0);
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    return app()->en_el_bucle_y_esperar(
        [&] { return webkit_web_view_get_zoom_level(gv->vista()) > 1.05; });
  }));
  ASSERT_TRUE((*v)->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([&] { return app()->ventana("ajustes") == nullptr; }));
}

TEST(Aplicacion, ElBucleEsElHiloPrincipalYLosMonitoresSonLosDeX) {
  EXPECT_FALSE(app()->en_hilo_del_bucle());
  EXPECT_TRUE(app()->en_el_bucle_y_esperar([] { return app()->en_hilo_del_bucle(); }));
  auto ms = app()->monitores();
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), 1u);
  EXPECT_EQ((*ms)[0].posicion, (kit::PosicionFisica{0, 0}));
  EXPECT_EQ((*ms)[0].tamano, (kit::TamanoFisico{1920, 1080}));
  EXPECT_EQ((*ms)[0].escala, 1.0);
  auto p = app()->monitor_principal();
  ASSERT_TRUE(p);
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->tamano, (kit::TamanoFisico{1920, 1080}));
  auto vs = app()->ventanas();
  ASSERT_FALSE(vs.empty());
  EXPECT_EQ(vs[0]->etiqueta(), "main");
}

int main(int argc, char** argv) {
  kit::Contexto contexto;
  contexto.ventanas.push_back(ventana_principal());
  contexto.icono = icono_de_prueba();
  return prueba::correr_en_aplicacion(argc, argv, std::move(contexto));
}

// What a real window manager (openbox) does with the output window's layers,
// size and places, and with maximize, minimize and restore: read back from
// the windows' X properties, as the manager keeps them.
// con el programa
// con gestor de ventanas
// pantalla: 2560x1440x24
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "ayuda_gtk.hpp"
#include "con_el_programa.hpp"
#include "config/configuracion.hpp"
#include "config/seguridad.hpp"
#include "src/main/arranque.hpp"

using prueba::app;

namespace {

constexpr const char* pagina_propia = "quillora://localhost/";
constexpr int ancho_pantalla = 2560, alto_pantalla = 1440;

std::shared_ptr<kit::Ventana> principal() {
  auto v = app()->ventana("main");
  EXPECT_TRUE(v);
  if (!v) return nullptr;
  EXPECT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  EXPECT_TRUE(prueba::esperar_carga(*v));
  return v;
}

// Calls a command from main's page. With `campos` (a JavaScript list of
// keys) the answer's fields in that order, as a JSON array: the page's
// object is rebuilt on the way out, so the keys' order is its own.
std::string invocar(const std::string& comando, const std::string& args = "{}",
                    const std::string& campos = "") {
  auto v = principal();
  if (!v) return "sin main";
  std::string valor = campos.empty() ? "r" : "[" + campos + "].map(k => r[k])";
  auto r = prueba::llamar_js(*v, "try { const r = await window.quillora.invoke('" + comando +
                                     "', " + args + "); return {ok: " + valor +
                                     "}; } catch (e) { return {error: e}; }");
  return r.value_or("sin respuesta: " + r.error());
}

constexpr const char* campos_de_salida = "'abierta','ancho','alto','sitio','al_fondo'";

bool tiene(const std::vector<std::string>& lista, const std::string& valor) {
  return std::find(lista.begin(), lista.end(), valor) != lista.end();
}

// Waits until the window's _NET_WM_STATE holds (or lacks) the state.
bool llega_a(unsigned long xid, const std::string& atomo, bool presente) {
  return prueba::esperar_hasta(
      [&] { return tiene(prueba::estado_x(xid), "_NET_WM_STATE_" + atomo) == presente; });
}

// Place in the manager's stacking order, bottom first; -1 when absent.
int en_la_pila(unsigned long xid) {
  auto pila = prueba::pila_x();
  auto i = std::find(pila.begin(), pila.end(), xid);
  return i == pila.end() ? -1 : static_cast<int>(i - pila.begin());
}

bool debajo(unsigned long a, unsigned long b) {
  int pa = en_la_pila(a), pb = en_la_pila(b);
  return pa >= 0 && pb >= 0 && pa < pb;
}

// Opens the output window; its X window once the manager has framed it.
unsigned long abrir_salida(bool encima, const std::string& esperado) {
  std::string r = invocar(
      "abrir_salida",
      std::string("{url: 'about:blank', siempreEncima: ") + (encima ? "true" : "false") + "}",
      campos_de_salida);
  EXPECT_EQ(r, esperado);
  std::shared_ptr<kit::Ventana> s;
  EXPECT_TRUE(prueba::esperar_hasta([&] { return (s = app()->ventana("salida")) != nullptr; }));
  if (!s) return 0;
  unsigned long xid = 0;
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    xid = prueba::xid_de(*s);
    auto g = xid ? prueba::geometria_x(xid) : std::nullopt;
    return g && g->visible && prueba::marco_x(xid).size() == 4;
  }));
  return xid;
}

void cerrar_salida() {
  EXPECT_EQ(invocar("cerrar_salida", "{}", campos_de_salida), R"({"ok":[false,0,0,null,false]})");
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->ventana("salida") == nullptr; }));
}

}  // namespace

TEST(Gestor, HayUnGestorDeVentanas) { EXPECT_TRUE(prueba::hay_gestor_de_ventanas()); }

TEST(Gestor, LasCapasDeLaSalida) {
  auto main = principal();
  ASSERT_TRUE(main);
  unsigned long xid_main = prueba::xid_de(*main);
  unsigned long xid = abrir_salida(false, R"({"ok":[true,720,1280,null,false]})");
  ASSERT_NE(xid, 0u);
  auto estado = prueba::estado_x(xid);
  EXPECT_FALSE(tiene(estado, "_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(tiene(estado, "_NET_WM_STATE_BELOW"));

  // Above every window, main included, even once main is raised.
  EXPECT_EQ(invocar("salida_siempre_encima", "{encima: true}"), R"({"ok":null})");
  EXPECT_TRUE(llega_a(xid, "ABOVE", true));
  ASSERT_TRUE(main->enfocar());
  EXPECT_TRUE(prueba::esperar_hasta([&] { return debajo(xid_main, xid); }));
  EXPECT_EQ(invocar("salida_siempre_encima", "{encima: false}"), R"({"ok":null})");
  EXPECT_TRUE(llega_a(xid, "ABOVE", false));
  EXPECT_EQ(invocar("salida_siempre_encima", "{encima: true}"), R"({"ok":null})");
  EXPECT_TRUE(llega_a(xid, "ABOVE", true));

  // Kept behind: no longer above, and below main after main is raised and
  // after the output window raises itself.
  EXPECT_EQ(invocar("salida_al_fondo", "{fondo: true}"), R"({"ok":null})");
  EXPECT_TRUE(llega_a(xid, "BELOW", true));
  EXPECT_FALSE(tiene(prueba::estado_x(xid), "_NET_WM_STATE_ABOVE"));
  ASSERT_TRUE(main->enfocar());
  EXPECT_TRUE(prueba::esperar_hasta([&] { return debajo(xid, xid_main); }));
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return prueba::propiedad_32_x(0, "_NET_ACTIVE_WINDOW") == std::vector{xid_main}; }));
  ASSERT_EQ(prueba::orden("xdotool windowraise " + std::to_string(xid)), 0);
  ASSERT_EQ(prueba::orden("xdotool windowactivate " + std::to_string(xid)), 0);
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return prueba::propiedad_32_x(0, "_NET_ACTIVE_WINDOW") == std::vector{xid}; }));
  EXPECT_TRUE(debajo(xid, xid_main)) << "active, and still behind main";

  // Reopened with the kept-behind choice remembered: it wins over
  // siempreEncima, right as the new window is mapped, and the remembered
  // place is taken first.
  EXPECT_EQ(invocar("colocar_salida", "{sitio: 'arriba-derecha'}", campos_de_salida),
            R"({"ok":[true,720,1280,"arriba-derecha",true]})");
  cerrar_salida();
  xid = abrir_salida(true, R"({"ok":[true,720,1280,"arriba-derecha",true]})");
  ASSERT_NE(xid, 0u);
  EXPECT_TRUE(llega_a(xid, "BELOW", true));
  EXPECT_TRUE(llega_a(xid, "ABOVE", false));
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto g = prueba::geometria_x(xid);
    return g && g->x == ancho_pantalla - 720 - 12 && g->y == 12;
  }));
  EXPECT_TRUE(prueba::esperar_hasta([&] { return debajo(xid, xid_main); }));

  // Let go: neither below nor above; nothing turns always-on-top back on.
  EXPECT_EQ(invocar("salida_al_fondo", "{fondo: false}"), R"({"ok":null})");
  EXPECT_TRUE(llega_a(xid, "BELOW", false));
  EXPECT_FALSE(tiene(prueba::estado_x(xid), "_NET_WM_STATE_ABOVE"));
  cerrar_salida();
  std::filesystem::remove(*app()->carpeta_de_datos() / "salida.json");
}

TEST(Gestor, TamanoExactoYSitiosConMarcos) {
  auto main = principal();
  ASSERT_TRUE(main);
  // The manager frames main with a title bar; its inner size stays the
  // configured one.
  unsigned long xid_main = prueba::xid_de(*main);
  auto marco_main = prueba::marco_x(xid_main);
  ASSERT_EQ(marco_main.size(), 4u);
  EXPECT_GT(marco_main[2], 0u) << "main has a title bar";
  auto gm = prueba::geometria_x(xid_main);
  ASSERT_TRUE(gm);
  EXPECT_EQ(gm->ancho, 1440u);
  EXPECT_EQ(gm->alto, 900u);

  // The output window gets no frame at all: what the capture sees is
  // exactly its inner size, wherever it is placed.
  unsigned long xid = abrir_salida(false, R"({"ok":[true,720,1280,null,false]})");
  ASSERT_NE(xid, 0u);
  EXPECT_EQ(prueba::marco_x(xid), (std::vector<unsigned long>{0, 0, 0, 0}));
  struct Caso {
    const char* sitio;
    int x, y;
  };
  const Caso casos[] = {
      {"arriba-derecha", ancho_pantalla - 720 - 12, 12},
      {"abajo-izquierda", 12, alto_pantalla - 1280 - 12},
      {"abajo-derecha", ancho_pantalla - 720 - 12, alto_pantalla - 1280 - 12},
      {"arriba-izquierda", 12, 12},
      {"centro", (ancho_pantalla - 720) / 2, (alto_pantalla - 1280) / 2},
      {"monitor-secundario", (ancho_pantalla - 720) / 2, (alto_pantalla - 1280) / 2},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(invocar("colocar_salida", std::string("{sitio: '") + c.sitio + "'}",
                      "'abierta','ancho','alto','sitio'"),
              std::string(R"({"ok":[true,720,1280,")") + c.sitio + "\"]}");
    prueba::GeometriaX g;
    EXPECT_TRUE(prueba::esperar_hasta([&] {
      auto r = prueba::geometria_x(xid);
      if (r) g = *r;
      return r && r->x == c.x && r->y == c.y;
    })) << c.sitio
        << " at " << g.x << "," << g.y;
    EXPECT_EQ(g.ancho, 720u) << c.sitio;
    EXPECT_EQ(g.alto, 1280u) << c.sitio;
  }
  EXPECT_EQ(invocar("estado_de_salida", "{}", "'abierta','ancho','alto'"),
            R"({"ok":[true,720,1280]})");
  cerrar_salida();
  std::filesystem::remove(*app()->carpeta_de_datos() / "salida.json");

  // A framed window is moved by its frame's top-left corner, and reads its
  // place back the same way; its contents sit inside the frame.
  ASSERT_TRUE(main->mover({100, 60}));
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto r = prueba::geometria_x(xid_main);
    return r && r->x == 100 + int(marco_main[0]) && r->y == 60 + int(marco_main[2]);
  }));
  EXPECT_EQ(main->posicion().value_or(kit::PosicionFisica{}), (kit::PosicionFisica{100, 60}));
  EXPECT_EQ(invocar("plataforma:ventana|posicion_exterior", "{}", "'x','y'"), R"({"ok":[100,60]})");
}

// Asked of a window in the same turn of the loop that built it: shown for
// GTK, not yet mapped by the manager.
TEST(Gestor, LoPedidoAntesDeQueElGestorLaMapee) {
  auto a = prueba::ajustes("recien-hecha");
  a.tamano = kit::TamanoLogico{400, 300};
  a.siempre_encima = true;
  a.enfocada = false;
  std::shared_ptr<kit::Ventana> v;
  auto r = app()->en_el_bucle_y_esperar([&]() -> kit::Resultado<void> {
    auto c = app()->crear_ventana(a);
    if (!c) return kit::pasar_error(c);
    v = *c;
    if (auto e = v->fijar_siempre_encima(false); !e) return e;
    if (auto e = v->fijar_siempre_al_fondo(true); !e) return e;
    return v->mover({300, 200});
  });
  ASSERT_TRUE(r) << r.error();
  unsigned long xid = 0;
  ASSERT_TRUE(prueba::esperar_hasta([&] { return (xid = prueba::xid_de(*v)) != 0; }));
  ASSERT_TRUE(prueba::esperar_hasta([&] { return prueba::marco_x(xid).size() == 4; }));
  EXPECT_TRUE(llega_a(xid, "BELOW", true));
  EXPECT_TRUE(llega_a(xid, "ABOVE", false));
  auto marco = prueba::marco_x(xid);
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto g = prueba::geometria_x(xid);
    return g && g->x == 300 + int(marco[0]) && g->y == 200 + int(marco[2]);
  }));
  ASSERT_TRUE(v->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->ventana("recien-hecha") == nullptr; }));
}

TEST(Gestor, MaximizarMinimizarYRestaurar) {
  auto main = principal();
  ASSERT_TRUE(main);
  unsigned long xid = prueba::xid_de(*main);
  auto antes = prueba::geometria_x(xid);
  ASSERT_TRUE(antes);
  EXPECT_EQ(invocar("plataforma:ventana|alternar_maximizado"), R"({"ok":null})");
  EXPECT_TRUE(llega_a(xid, "MAXIMIZED_VERT", true));
  EXPECT_TRUE(llega_a(xid, "MAXIMIZED_HORZ", true));
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return invocar("plataforma:ventana|maximizada") == R"({"ok":true})"; }));
  // The manager narrows the frame of a maximized window and sets the new
  // size and the new frame extents one after the other: read both until
  // they agree.
  std::optional<prueba::GeometriaX> maximizada;
  std::vector<unsigned long> marco;
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    maximizada = prueba::geometria_x(xid);
    marco = prueba::marco_x(xid);
    return maximizada && marco.size() == 4 &&
           maximizada->ancho + marco[0] + marco[1] == unsigned(ancho_pantalla);
  })) << "the screen's width: " << (maximizada ? maximizada->ancho : 0) << " + the frame's "
      << (marco.size() == 4 ? marco[0] + marco[1] : 0);
  ASSERT_TRUE(maximizada);
  EXPECT_GT(maximizada->alto, antes->alto);
  EXPECT_EQ(invocar("plataforma:ventana|alternar_maximizado"), R"({"ok":null})");
  EXPECT_TRUE(llega_a(xid, "MAXIMIZED_VERT", false));
  EXPECT_TRUE(llega_a(xid, "MAXIMIZED_HORZ", false));
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return invocar("plataforma:ventana|maximizada") == R"({"ok":false})"; }));
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto g = prueba::geometria_x(xid);
    return g && g->x == antes->x && g->y == antes->y && g->ancho == 1440 && g->alto == 900;
  })) << "back at its place and size";

  // No command minimizes from the pages: the user does, through the
  // manager, and the running program brings it back as a second launch
  // does (unminimize, show, focus).
  ASSERT_EQ(prueba::orden("xdotool windowminimize " + std::to_string(xid)), 0);
  EXPECT_TRUE(llega_a(xid, "HIDDEN", true));
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return invocar("plataforma:ventana|minimizada") == R"({"ok":true})"; }));
  ASSERT_TRUE(main->desminimizar());
  ASSERT_TRUE(main->mostrar());
  ASSERT_TRUE(main->enfocar());
  EXPECT_TRUE(llega_a(xid, "HIDDEN", false));
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return prueba::propiedad_32_x(0, "_NET_ACTIVE_WINDOW") == std::vector{xid}; }));
  EXPECT_EQ(invocar("plataforma:ventana|minimizada"), R"({"ok":false})");
  auto g = prueba::geometria_x(xid);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->visible);
  EXPECT_EQ(g->ancho, 1440u);
  EXPECT_EQ(g->alto, 900u);
}

int main(int argc, char** argv) { return prueba::correr_en_la_pagina_propia(argc, argv); }

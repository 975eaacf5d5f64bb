// The command channel in a real WebKit page: the program's own configuration,
// access rules and commands, called through window.quillora from a page of
// the program's asset scheme.
// con el programa
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ayuda_gtk.hpp"
#include "config/configuracion.hpp"
#include "kit/gtk/instalaciones_gtk.hpp"
#include "src/main/arranque.hpp"

using prueba::app;
namespace fs = std::filesystem;

namespace {

// The loading page, which carries the page script like every page does.
constexpr const char* pagina_propia = "quillora://localhost/";

std::shared_ptr<kit::Ventana> ventana_con_pagina(const std::string& etiqueta) {
  auto v = app()->ventana(etiqueta);
  if (!v) {
    auto c = app()->crear_ventana(prueba::ajustes(etiqueta, pagina_propia));
    if (!c) return nullptr;
    v = *c;
  } else {
    (void)v->navegar(pagina_propia);
  }
  EXPECT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  EXPECT_TRUE(prueba::esperar_carga(*v));
  return v;
}

// Calls a command from the page; {"ok": value} or {"error": text}.
std::string invocar(kit::Ventana& v, const std::string& comando, const std::string& args = "{}") {
  auto r = prueba::llamar_js(v, "try { return {ok: await window.quillora.invoke(" + comando + ", " + args +
                                    ")}; } catch (e) { return {error: e}; }");
  return r.value_or("sin respuesta: " + r.error());
}

}  // namespace

TEST(Canal, UnaPaginaPropiaEnMainLlamaYRecibeLaRespuesta) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  EXPECT_EQ(invocar(*v, "'version_de_la_app'"), R"({"ok":"0.6.2"})");
  EXPECT_EQ(invocar(*v, "'version_de_la_app'", "[1,2]"), R"({"ok":"0.6.2"})");
  // Answered from the command's task, on another thread.
  EXPECT_EQ(invocar(*v, "'guardar_en_descargas'", "{nombre: 'x.csv'}"),
            R"({"error":"invalid args `contenido` for command `guardar_en_descargas`: command guardar_en_descargas missing required key contenido"})");
}

TEST(Canal, LosNombresDesconocidosYLasVentanasSinPermisoSeRechazan) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  EXPECT_EQ(invocar(*v, "'Version_de_la_app'"), R"({"error":"Command Version_de_la_app not allowed by ACL"})");
  EXPECT_EQ(invocar(*v, "'version_de_la_app '"), R"({"error":"Command version_de_la_app  not allowed by ACL"})");
  EXPECT_EQ(invocar(*v, "'__detener_todo__'"), R"({"error":"Command __detener_todo__ not allowed by ACL"})");

  auto tabla = ventana_con_pagina("tabla-mvps");
  ASSERT_TRUE(tabla);
  EXPECT_EQ(invocar(*tabla, "'version_de_la_app'"), R"({"error":"Command version_de_la_app not allowed by ACL"})");
  ASSERT_TRUE(tabla->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->ventana("tabla-mvps") == nullptr; }));
}

TEST(Canal, UnaRespuestaEsDatoYNuncaGuion) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  std::string nombre = R"(x');window.__inyectado=1;(')";
  EXPECT_EQ(invocar(*v, "\"x');window.__inyectado=1;('\""),
            "{\"error\":\"Command " + nombre + " not allowed by ACL\"}");
  EXPECT_EQ(prueba::evaluar(*v, "typeof window.__inyectado").value_or(""), "\"undefined\"");
}

TEST(Canal, SinLaClaveDeLaSesionNoHayRespuesta) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  auto r = prueba::llamar_js(*v, R"(
    try {
      const r = await fetch('quillora-ipc://localhost/version_de_la_app',
                            {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json',
                                                                   'Quillora-Clave': 'no-es-la-clave'}});
      return {estado: r.status, texto: await r.text()};
    } catch (e) { return {caida: e.name}; })");
  EXPECT_EQ(r.value_or(""), R"({"caida":"TypeError"})") << "dropped: no answer text at all";
}

TEST(Canal, LosEventosLleganATodasLasPaginas) {
  auto v = ventana_con_pagina("main");
  auto salida = ventana_con_pagina("salida");
  ASSERT_TRUE(v && salida);
  for (auto* w : {v.get(), salida.get()}) {
    ASSERT_EQ(prueba::llamar_js(*w, "window.__oidos = []; await window.quillora.listen('atajo:disparado', "
                                    "e => window.__oidos.push(e)); return true;")
                  .value_or(""),
              "true");
  }
  ASSERT_TRUE(app()->emitir("atajo:disparado", R"("Confeti «grande» \"x\"")"));
  for (auto* w : {v.get(), salida.get()}) {
    EXPECT_TRUE(prueba::esperar_hasta([&] { return prueba::evaluar(*w, "window.__oidos.length").value_or("") == "1"; }));
    EXPECT_EQ(prueba::evaluar(*w, "window.__oidos[0].carga").value_or(""), R"("Confeti «grande» \"x\"")");
  }
  EXPECT_FALSE(app()->emitir("atajo:disparado", "{no es json"));
  ASSERT_TRUE(salida->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->ventana("salida") == nullptr; }));
}

TEST(Canal, UnEventoLlegaSoloALaVentanaNombrada) {
  auto a = ventana_con_pagina("main");
  auto b = ventana_con_pagina("salida");
  ASSERT_TRUE(a && b);
  for (auto* w : {a.get(), b.get()}) {
    ASSERT_EQ(prueba::llamar_js(*w, "window.recibido = null; await window.quillora.listen('panel:hola', "
                                    "e => { window.recibido = [e.evento, e.carga]; }); return true;")
                  .value_or(""),
              "true");
  }
  auto ext = kit::gtk::extension_gtk();
  ASSERT_TRUE(ext->emitir_a(*app(), "salida", "panel:hola", R"({"n":3})"));
  EXPECT_TRUE(prueba::esperar_hasta([&] { return prueba::evaluar(*b, "window.recibido").value_or("") != "null"; }));
  EXPECT_EQ(prueba::evaluar(*b, "window.recibido").value_or(""), R"(["panel:hola",{"n":3}])");
  EXPECT_EQ(prueba::evaluar(*a, "window.recibido").value_or(""), "null");
  // A label with no window: nothing to deliver, nothing fails.
  EXPECT_TRUE(ext->emitir_a(*app(), "nadie", "panel:hola", "1"));
  EXPECT_FALSE(ext->emitir_a(*app(), "salida", "panel:hola", "{no json"));
  ASSERT_TRUE(b->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->ventana("salida") == nullptr; }));
}

TEST(Canal, LaPaginaDeCargaLlegaConSuPoliticaYElPrototipoCongelado) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  EXPECT_EQ(prueba::evaluar(*v, "document.querySelector('h1').textContent").value_or(""), "\"QUILLORA\"");
  EXPECT_EQ(prueba::evaluar(*v, "Object.isFrozen(Object.prototype)").value_or(""), "true");
  // The style element carries a nonce (the policy let it apply).
  EXPECT_EQ(prueba::evaluar(*v, "getComputedStyle(document.body).backgroundColor").value_or(""),
            "\"rgb(8, 8, 12)\"");
}

TEST(Canal, LaClaveDelLlaveroIdaYVuelta) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  if (invocar(*v, "'leer_clave'") == R"({"error":"Command leer_clave not found"})") {
    GTEST_SKIP() << "the keychain commands are not in the program yet";
  }
  EXPECT_EQ(invocar(*v, "'leer_clave'"), R"({"ok":null})");
  EXPECT_EQ(invocar(*v, "'guardar_clave'", "{email: 'ana@ejemplo.com', clave: 'ñandú'}"), R"({"ok":null})");
  EXPECT_EQ(invocar(*v, "'leer_clave'"), R"({"ok":{"clave":"ñandú","email":"ana@ejemplo.com"}})");
  EXPECT_EQ(invocar(*v, "'olvidar_clave'"), R"({"ok":null})");
  EXPECT_EQ(invocar(*v, "'leer_clave'"), R"({"ok":null})");
}

TEST(Canal, UnInformeGrandeLlegaEnteroADescargas) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  auto descargas = app()->carpeta_de_descargas();
  ASSERT_TRUE(descargas);
  fs::create_directories(*descargas);
  // 8 MiB of bytes 0..255 as a JSON array of about 30 MB.
  auto r = prueba::llamar_js(*v, R"(
    const n = 8 * 1024 * 1024;
    const contenido = new Array(n);
    for (let i = 0; i < n; i++) contenido[i] = (i * 7) & 255;
    try { return {ok: await window.quillora.invoke('guardar_en_descargas', {nombre: 'informe.csv', contenido})}; }
    catch (e) { return {error: e}; })");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"ok":"informe.csv"})");
  std::ifstream f(*descargas / "informe.csv", std::ios::binary);
  std::string datos((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(datos.size(), 8u * 1024 * 1024);
  bool iguales = true;
  for (size_t i = 0; i < datos.size() && iguales; ++i) iguales = static_cast<uint8_t>(datos[i]) == ((i * 7) & 255);
  EXPECT_TRUE(iguales);
}

int main(int argc, char** argv) {
  auto contexto = quillora::generar_contexto(quillora::recursos_incrustados());
  if (!contexto) return 2;
  // The panel itself is not reachable here; the tests load the program's own page.
  contexto->ventanas.at(0).url = pagina_propia;
  return prueba::correr_en_aplicacion(argc, argv, std::move(*contexto), quillora::montar_constructor());
}

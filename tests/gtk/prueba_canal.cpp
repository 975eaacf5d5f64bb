// The command channel in a real WebKit page: the program's own configuration,
// access rules and commands, called through window.quillora from a page of
// the program's asset scheme.
// con el programa
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "ayuda_gtk.hpp"
#include "con_el_programa.hpp"
#include "config/configuracion.hpp"
#include "config/seguridad.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/canal.hpp"
#include "kit/gtk/instalaciones_gtk.hpp"
#include "src/main/arranque.hpp"

using prueba::app;
namespace fs = std::filesystem;

namespace {

// The loading page, which carries the page script like every page does.
constexpr const char* pagina_propia = "quillora://localhost/";

// Reuses the window with this label or creates one on the program's own page, then waits until its
// URL is exactly that page and loading has finished. It returns nullptr only when creation fails.
// The result of navegar is ignored because the URL wait below reports a failed navigation.
std::shared_ptr<kit::Ventana> ventana_con_pagina(const std::string& etiqueta) {
  auto v = app()->ventana(etiqueta);
  if (!v) {
    auto c = app()->crear_ventana(prueba::ajustes(etiqueta, pagina_propia));
    if (!c) return nullptr;
    v = *c;
  } else {
    (void)v->navegar(pagina_propia);
  }
  // These checks use EXPECT rather than ASSERT, so the window is still returned after a timeout; a
  // caller's ASSERT_TRUE only catches a window that could not be created.
  EXPECT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  EXPECT_TRUE(prueba::esperar_carga(*v));
  return v;
}

// Calls a command from the page; {"ok": value} or {"error": text}.
std::string invocar(kit::Ventana& v, const std::string& comando, const std::string& args = "{}") {
  // The command and args are pasted in as JavaScript source, so callers must pass a quoted name
  // (e.g. 'x' or a JSON string) and a JS expression for args. A rejected invoke comes back as
  // {error: e} rather than failing the script.
  auto r = prueba::llamar_js(v, "try { return {ok: await window.quillora.invoke(" + comando + ", " +
                                    args + ")}; } catch (e) { return {error: e}; }");
  // If the script itself could not run, the text starts with "sin respuesta: " plus the reason,
  // which never equals an expected reply, so the assertion fails and shows why.
  return r.value_or("sin respuesta: " + r.error());
}

}  // namespace

TEST(Canal, UnaPaginaPropiaEnMainLlamaYRecibeLaRespuesta) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  EXPECT_EQ(invocar(*v, "'version_de_la_app'"), R"({"ok":"0.6.2"})");
  // An array in place of the args object still gets the version, so this command does not look at
  // its arguments.
  EXPECT_EQ(invocar(*v, "'version_de_la_app'", "[1,2]"), R"({"ok":"0.6.2"})");
  // Answered from the command's task, on another thread.
  EXPECT_EQ(
      invocar(*v, "'guardar_en_descargas'", "{nombre: 'x.csv'}"),
      R"({"error":"invalid args `contenido` for command `guardar_en_descargas`: command guardar_en_descargas missing required key contenido"})");
}

TEST(Canal, LosNombresDesconocidosYLasVentanasSinPermisoSeRechazan) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  // Names are compared exactly: a changed capital or a trailing space is refused, and the error
  // repeats the name as it was sent.
  EXPECT_EQ(invocar(*v, "'Version_de_la_app'"),
            R"({"error":"Command Version_de_la_app not allowed by ACL"})");
  EXPECT_EQ(invocar(*v, "'version_de_la_app '"),
            R"({"error":"Command version_de_la_app  not allowed by ACL"})");
  EXPECT_EQ(invocar(*v, "'__detener_todo__'"),
            R"({"error":"Command __detener_todo__ not allowed by ACL"})");

  // A window labelled tabla-mvps is refused the same command that main may call, so permission
  // depends on the window as well as the name.
  auto tabla = ventana_con_pagina("tabla-mvps");
  ASSERT_TRUE(tabla);
  EXPECT_EQ(invocar(*tabla, "'version_de_la_app'"),
            R"({"error":"Command version_de_la_app not allowed by ACL"})");
  // Closing the window and waiting until the app no longer knows the label keeps later tests from
  // reusing it.
  ASSERT_TRUE(tabla->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->ventana("tabla-mvps") == nullptr; }));
}

TEST(Canal, TodoNombreLlegaALaComprobacionTalComoSeEnvio) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  // Names a URL path would collapse or cut: each is refused by the access
  // check, naming itself, and none is dropped unanswered.
  for (std::string nombre : {"", ".", "..", "/", "../version_de_la_app", "./version_de_la_app",
                             "a/../b", "version_de_la_app/", "x?y=1", "x#y", "%", "%2E%2E", "100%",
                             "%00", "version_de_la_app?", "#"}) {
    // kit::json::cadena yields a JSON string literal, which is also a valid JS string literal, so
    // each name reaches the channel unchanged. The expected error is built with the same encoder,
    // so quotes and backslashes are escaped the same way; `<< nombre` labels which name failed.
    EXPECT_EQ(invocar(*v, kit::json::cadena(nombre)),
              "{\"error\":" + kit::json::cadena("Command " + nombre + " not allowed by ACL") + "}")
        << nombre;
  }
  // After the sixteen refusals an allowed call still succeeds, so rejections leave the channel
  // usable.
  EXPECT_EQ(invocar(*v, "'version_de_la_app'"), R"({"ok":"0.6.2"})");
}

TEST(Canal, UnaRespuestaEsDatoYNuncaGuion) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  // The name holds single quotes, a semicolon and parentheses but no double quote or backslash, so
  // plain concatenation below equals its JSON encoding.
  std::string nombre = R"(x');window.__inyectado=1;(')";
  EXPECT_EQ(invocar(*v, "\"x');window.__inyectado=1;('\""),
            "{\"error\":\"Command " + nombre + " not allowed by ACL\"}");
  // If the reply had been run as script, the global would now exist. evaluar returns JSON, so the
  // string arrives quoted.
  EXPECT_EQ(prueba::evaluar(*v, "typeof window.__inyectado").value_or(""), "\"undefined\"");
}

TEST(Canal, SinLaClaveDeLaSesionNoHayRespuesta) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  // Calls the channel URL directly with a wrong value in the key header, bypassing
  // window.quillora.
  auto r = prueba::llamar_js(*v, R"(
    try {
      const r = await fetch(')" + app()->url_del_canal() +
                                     R"(?version_de_la_app',
                            {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json',
                                                                   'Quillora-Clave': 'no-es-la-clave'}});
      return {estado: r.status, texto: await r.text()};
    } catch (e) { return {caida: e.name}; })");
  // The expected result is a fetch TypeError, not any HTTP status: a wrong key gets no response at
  // all, not even an error text.
  EXPECT_EQ(r.value_or(""), R"({"caida":"TypeError"})") << "dropped: no answer text at all";
}

TEST(Canal, LosEventosLleganATodasLasPaginas) {
  auto v = ventana_con_pagina("main");
  auto salida = ventana_con_pagina("salida");
  ASSERT_TRUE(v && salida);
  // Waiting for listen to resolve in both pages before emitting means the event cannot arrive
  // before its listener is registered.
  for (auto* w : {v.get(), salida.get()}) {
    ASSERT_EQ(
        prueba::llamar_js(*w,
                          "window.__oidos = []; await window.quillora.listen('atajo:disparado', "
                          "e => window.__oidos.push(e)); return true;")
            .value_or(""),
        "true");
  }
  // The payload argument is JSON text; this one is a string with non-ASCII letters and escaped
  // quotes, and it must reach each page unchanged as the event's carga.
  ASSERT_TRUE(app()->emitir("atajo:disparado", R"("Confeti «grande» \"x\"")"));
  for (auto* w : {v.get(), salida.get()}) {
    EXPECT_TRUE(prueba::esperar_hasta(
        [&] { return prueba::evaluar(*w, "window.__oidos.length").value_or("") == "1"; }));
    EXPECT_EQ(prueba::evaluar(*w, "window.__oidos[0].carga").value_or(""),
              R"("Confeti «grande» \"x\"")");
  }
  // Text that is not valid JSON is refused, and emitir reports that with false.
  EXPECT_FALSE(app()->emitir("atajo:disparado", "{no es json"));
  ASSERT_TRUE(salida->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->ventana("salida") == nullptr; }));
}

TEST(Canal, UnEventoLlegaSoloALaVentanaNombrada) {
  auto a = ventana_con_pagina("main");
  auto b = ventana_con_pagina("salida");
  ASSERT_TRUE(a && b);
  // Both pages listen for the same event name, so only the target label decides who receives it.
  for (auto* w : {a.get(), b.get()}) {
    ASSERT_EQ(
        prueba::llamar_js(*w,
                          "window.recibido = null; await window.quillora.listen('panel:hola', "
                          "e => { window.recibido = [e.evento, e.carga]; }); return true;")
            .value_or(""),
        "true");
  }
  auto ext = kit::gtk::extension_gtk();
  // Only b should get it, as [evento, carga]; a is checked after b has received, so a's null shows
  // that a was skipped.
  ASSERT_TRUE(ext->emitir_a(*app(), "salida", "panel:hola", R"({"n":3})"));
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return prueba::evaluar(*b, "window.recibido").value_or("") != "null"; }));
  EXPECT_EQ(prueba::evaluar(*b, "window.recibido").value_or(""), R"(["panel:hola",{"n":3}])");
  EXPECT_EQ(prueba::evaluar(*a, "window.recibido").value_or(""), "null");
  // A label with no window: nothing to deliver, nothing fails.
  EXPECT_TRUE(ext->emitir_a(*app(), "nadie", "panel:hola", "1"));
  // A label with a window but an invalid JSON payload fails, unlike the label with no window
  // above.
  EXPECT_FALSE(ext->emitir_a(*app(), "salida", "panel:hola", "{no json"));
  ASSERT_TRUE(b->cerrar());
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->ventana("salida") == nullptr; }));
}

TEST(Canal, LaPaginaDeCargaLlegaConSuPoliticaYElPrototipoCongelado) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  // evaluar returns JSON, so the heading text and the colour come back wrapped in double quotes.
  EXPECT_EQ(prueba::evaluar(*v, "document.querySelector('h1').textContent").value_or(""),
            "\"QUILLORA\"");
  EXPECT_EQ(prueba::evaluar(*v, "Object.isFrozen(Object.prototype)").value_or(""), "true");
  // The style element carries a nonce (the policy let it apply).
  EXPECT_EQ(prueba::evaluar(*v, "getComputedStyle(document.body).backgroundColor").value_or(""),
            "\"rgb(8, 8, 12)\"");
}

TEST(Canal, LaClaveDelLlaveroIdaYVuelta) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  // The steps run in order: empty, save, read back including non-ASCII text, forget, then empty
  // again. Ending with olvidar_clave leaves the store empty, so the first read of the next run
  // also expects null.
  EXPECT_EQ(invocar(*v, "'leer_clave'"), R"({"ok":null})");
  EXPECT_EQ(invocar(*v, "'guardar_clave'", "{email: 'ana@ejemplo.com', clave: 'ñandú'}"),
            R"({"ok":null})");
  EXPECT_EQ(invocar(*v, "'leer_clave'"), R"({"ok":{"email":"ana@ejemplo.com","clave":"ñandú"}})");
  EXPECT_EQ(invocar(*v, "'olvidar_clave'"), R"({"ok":null})");
  EXPECT_EQ(invocar(*v, "'leer_clave'"), R"({"ok":null})");
}

TEST(Canal, UnInformeGrandeLlegaEnteroADescargas) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  auto descargas = app()->carpeta_de_descargas();
  ASSERT_TRUE(descargas);
  // The Downloads folder may not exist yet in a fresh profile.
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
  // Each array element becomes one byte, so 8 * 1024 * 1024 numbers must give exactly that many
  // bytes; the size is checked before indexing.
  ASSERT_EQ(datos.size(), 8u * 1024 * 1024);
  bool iguales = true;
  // The loop stops at the first byte that differs.
  for (size_t i = 0; i < datos.size() && iguales; ++i)
    iguales = static_cast<uint8_t>(datos[i]) == ((i * 7) & 255);
  EXPECT_TRUE(iguales);
}

// A body is read in a first piece on the loop and the rest elsewhere: bodies
// just under, at and just over that first piece (64 KiB) arrive whole.
TEST(Canal, LosCuerposJuntoAlPrimerTrozoLleganEnteros) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  auto descargas = app()->carpeta_de_descargas();
  ASSERT_TRUE(descargas);
  fs::create_directories(*descargas);
  // {"nombre":"b.csv","contenido":[d,d,...]} is 2n + 32 bytes for n digits.
  for (size_t n : {32751u, 32752u, 32753u}) {
    auto r = prueba::llamar_js(*v, "const c = new Array(" + std::to_string(n) +
                                       "); for (let i = 0; i < c.length; i++) c[i] = i % 10;"
                                       " return await window.quillora.invoke("
                                       "'guardar_en_descargas', {nombre: 'b.csv', contenido: c});");
    ASSERT_TRUE(r) << r.error();
    // Without try/catch the invoke result is returned bare, so success is just the JSON string of
    // the file name.
    ASSERT_EQ(*r, "\"b.csv\"") << n;
    std::ifstream f(*descargas / "b.csv", std::ios::binary);
    std::string datos((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    f.close();
    // The file is removed each round, so a failed write cannot let the next n read a file left
    // from this one.
    fs::remove(*descargas / "b.csv");
    ASSERT_EQ(datos.size(), n);
    bool iguales = true;
    for (size_t i = 0; i < n && iguales; ++i) iguales = static_cast<uint8_t>(datos[i]) == i % 10;
    EXPECT_TRUE(iguales) << n;
  }
}

// The bytes of a file in Downloads, and whether they are `n` bytes of
// (i * paso + base) & 255.
bool archivo_es(const fs::path& f, size_t n, unsigned paso, unsigned base) {
  // A missing file reads as empty and so fails any n above zero.
  std::ifstream e(f, std::ios::binary);
  std::string datos((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  if (datos.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (static_cast<uint8_t>(datos[i]) != ((i * paso + base) & 255)) return false;
  return true;
}

// Over 8 MiB the page script sends a body in pieces of 1 MiB, each its own
// request: they join byte for byte, letters cut between pieces included, and
// two such calls at once keep their own.
TEST(Canal, LosCuerposEnPiezasLleganExactosYNoSeMezclan) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  auto descargas = app()->carpeta_de_descargas();
  ASSERT_TRUE(descargas);
  fs::create_directories(*descargas);
  // The script runs on another thread, so this thread can poll the channel while both calls are in
  // flight.
  auto llamada = std::async(std::launch::async, [&] {
    return prueba::llamar_js(*v, R"(
    const contenido = (n, paso, base) => { const c = new Array(n); for (let i = 0; i < n; i++) c[i] = (i * paso + base) & 255; return c; };
    // Unknown keys are skipped by the command; these letters of 2, 3 and 4
    // bytes only make the body long and cut across pieces.
    const relleno = 'ñ€𝄞'.repeat(700000);
    const [a, b] = await Promise.all([
      window.quillora.invoke('guardar_en_descargas', {nombre: 'a.csv', relleno, contenido: contenido(3000000, 7, 1)}),
      window.quillora.invoke('guardar_en_descargas', {nombre: 'b.csv', contenido: contenido(3000000, 13, 5), relleno})]);
    return [a, b, new TextEncoder().encode(JSON.stringify({nombre: 'a.csv', relleno, contenido: contenido(3000000, 7, 1)})).length];)");
  });
  // Both calls are unfinished at once at some point: they did go in pieces.
  size_t a_la_vez = 0;
  // Polls every millisecond and keeps the highest count of piecewise calls seen; 2 proves both
  // calls were split and open at once.
  while (llamada.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    a_la_vez = std::max(a_la_vez, app()->canal().llamadas_en_trozos());
  EXPECT_EQ(a_la_vez, 2u);
  auto r = llamada.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->starts_with(R"(["a.csv","b.csv",)")) << *r;
  // The last array element is the UTF-8 length of a's body. The filler alone is 9 bytes per repeat
  // (2 + 3 + 4) times 700000, which is 6300000 bytes, before 3000000 numbers are added.
  EXPECT_GT(std::stoull(r->substr(r->rfind(',') + 1)), 3 * kit::canal::TAMANO_DE_TROZO) << *r;
  EXPECT_TRUE(archivo_es(*descargas / "a.csv", 3000000, 7, 1));
  EXPECT_TRUE(archivo_es(*descargas / "b.csv", 3000000, 13, 5));
  // Finished calls are removed from the count of open piecewise calls.
  EXPECT_EQ(app()->canal().llamadas_en_trozos(), 0u);
  fs::remove(*descargas / "a.csv");
  fs::remove(*descargas / "b.csv");
}

// Pieces sent by hand, with the launch's key: one with another key is
// dropped, one from a frame of another origin never leaves its web process,
// and neither touches the call; a navigation drops an unfinished call.
TEST(Canal, UnaPiezaAjenaSeRechazaYUnaNavegacionOlvidaLaLlamada) {
  auto v = ventana_con_pagina("main");
  ASSERT_TRUE(v);
  auto descargas = app()->carpeta_de_descargas();
  ASSERT_TRUE(descargas);
  fs::create_directories(*descargas);
  // The key is read from the running app, so the handmade pieces carry the same key the page
  // script uses.
  const std::string clave = app()->canal().clave().texto();
  const std::string preparar = R"(
    const clave = ')" + clave + R"(';
    const cuerpo = new TextEncoder().encode(JSON.stringify({nombre: 'm.csv', contenido: [1, 2, 3]}));
    const id = '0123456789abcdef0123456789abcdef';
    const pieza = (i, k) => fetch(')" +
                               app()->url_del_canal() + R"(?guardar_en_descargas', {method: 'POST',
        body: i === 0 ? cuerpo.subarray(0, 10) : cuerpo.subarray(10),
        headers: {'Content-Type': 'application/json', 'Quillora-Clave': k,
                  'Quillora-Trozo': id + ' ' + i + ' 2 ' + cuerpo.length}})
      .then(async r => r.status + ' ' + await r.text(), e => 'sin respuesta');
    // A sandboxed frame: a page of its own, opaque origin ("null").
    const desde_otro_origen = (i, k) => new Promise(listo => {
      const f = document.createElement('iframe');
      f.sandbox = 'allow-scripts';
      f.srcdoc = '<script>onmessage = e => { const d = e.data; fetch("quillora-ipc://localhost/?guardar_en_descargas", {method: "POST", body: new Uint8Array(d.cuerpo), headers: {"Content-Type": "application/json", "Quillora-Clave": d.k, "Quillora-Trozo": d.trozo}}).then(async r => parent.postMessage(r.status + " " + await r.text(), "*"), () => parent.postMessage("sin respuesta", "*")); };</scr' + 'ipt>';
      onmessage = e => { f.remove(); listo(e.data); };
      f.onload = () => f.contentWindow.postMessage({cuerpo: Array.from(cuerpo.subarray(10)), k, trozo: id + ' ' + i + ' 2 ' + cuerpo.length}, '*');
      document.body.appendChild(f);
    });
  )";
  auto r = prueba::llamar_js(*v, preparar + R"(
    const otra = clave.replace(/./, c => c === '0' ? '1' : '0');
    return [await pieza(0, clave), await pieza(1, otra), await desde_otro_origen(1, clave),
            await pieza(1, clave)];)");
  ASSERT_TRUE(r) << r.error();
  // The first piece is answered 200 with null because the call is still open. The wrong-key piece
  // and the sandboxed frame's piece get no response. The real second piece completes the call and
  // returns the command's result.
  EXPECT_EQ(*r, R"(["200 null","sin respuesta","sin respuesta","200 \"m.csv\""])");
  std::ifstream f(*descargas / "m.csv", std::ios::binary);
  std::string datos((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The file holds only bytes 1, 2 and 3, so the two refused pieces did not join the call.
  EXPECT_EQ(datos, std::string("\x01\x02\x03"));
  f.close();
  // Removing the file makes the final exists check meaningful.
  fs::remove(*descargas / "m.csv");

  // The page goes before its last piece: the call is dropped.
  r = prueba::llamar_js(*v, preparar + "return await pieza(0, clave);");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"("200 null")");
  // One piece of two is in, so exactly one call stays open.
  EXPECT_EQ(app()->canal().llamadas_en_trozos(), 1u);
  // Navigating away before the last piece must discard the open call.
  ASSERT_TRUE(v->navegar(pagina_propia));
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->canal().llamadas_en_trozos() == 0; }));
  ASSERT_TRUE(prueba::esperar_carga(*v));
  r = prueba::llamar_js(*v, preparar + "return await pieza(1, clave);");
  ASSERT_TRUE(r) << r.error();
  // The second piece after the navigation finds no call with that id and gets 400.
  EXPECT_EQ(*r, R"("400 \"invalid payload piece: no such call\"")");
  // The command never ran, so no file was written.
  EXPECT_FALSE(fs::exists(*descargas / "m.csv"));
}

// Every test runs through prueba::correr_en_la_pagina_propia instead of gtest's default main.
int main(int argc, char** argv) { return prueba::correr_en_la_pagina_propia(argc, argv); }

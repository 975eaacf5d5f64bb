// Small calls through the relay (script messages in a script world of the
// toolkit's own) in real WebKit pages from a real HTTPS server on 127.0.0.1,
// whose origin the access rules allow. Every page is served with
// "connect-src 'none'", so no page's own request can reach the channel's
// scheme: whatever answer a page gets, the relay carried it, with the origin
// its frame has in the browser.
// con el programa
// con la red de prueba
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "ayuda/servidor_https.hpp"
#include "ayuda_gtk.hpp"
#include "config/configuracion.hpp"
#include "config/permisos.hpp"
#include "config/seguridad.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/guion_de_pagina.hpp"
#include "src/main/arranque.hpp"

using prueba::app;

namespace {

ayuda::ServidorHttps& servidor() {
  static ayuda::ServidorHttps s;
  return s;
}
std::string ajeno() { return "https://localhost:" + std::to_string(servidor().puerto()); }

const std::string rechazo = "Command version_de_la_app not allowed by ACL";

// Each frame calls version_de_la_app and tells the top page what it got.
constexpr const char* informar = R"(
  window.quillora.invoke('version_de_la_app').then(
    v => parent.postMessage({marco: n, ok: v}, '*'),
    e => parent.postMessage({marco: n, error: String(e)}, '*'));
)";

std::string marco() {
  return std::string(
             "<!doctype html><script>const n = new URLSearchParams(location.search).get('n');") +
         informar + "</script>";
}

// `texto` with each `marca` replaced by `por`.
std::string con(std::string texto, const std::string& marca, const std::string& por) {
  for (size_t i = texto.find(marca); i != std::string::npos; i = texto.find(marca, i + por.size()))
    texto.replace(i, marca.size(), por);
  return texto;
}

// A frame that dresses up as the allowed origin in its own world, and
// replaces what the relay uses there, before it calls.
std::string disfrazado() {
  std::string pagina = R"(<!doctype html><script>
const n = new URLSearchParams(location.search).get('n');
const bueno = '@BUENO@';
const fingir = (o, k, v) => {
  try { Object.defineProperty(o, k, {get: () => v, configurable: true}); } catch (e) {}
};
fingir(window, 'origin', bueno);
fingir(window, 'location', {origin: bueno, href: bueno + '/'});
for (const [k, v] of [['origin', bueno], ['href', bueno + '/'], ['protocol', 'https:'],
                      ['host', bueno.slice(8)], ['hostname', '127.0.0.1']])
  fingir(Location.prototype, k, v);
fingir(Document.prototype, 'URL', bueno + '/');
fingir(document, 'domain', '127.0.0.1');
window.webkit = {messageHandlers: {quillora: {postMessage: () => Promise.resolve('+"falso"')}}};
CustomEvent = MouseEvent = function () {};
EventTarget.prototype.dispatchEvent = () => true;
EventTarget.prototype.addEventListener = () => undefined;
JSON.stringify = () => '{}';
@INFORMAR@
</script>)";
  return con(con(pagina, "@BUENO@", servidor().base()), "@INFORMAR@", informar);
}

std::string portada() {
  std::string pagina = R"(<!doctype html><script>
window.resultados = {};
addEventListener('message', e => { window.resultados[e.data.marco] = e.data; });
</script>
<iframe src="/marco?n=mismo"></iframe>
<iframe sandbox="allow-scripts" src="/marco?n=aislado"></iframe>
<iframe src="@AJENO@/marco?n=ajeno"></iframe>
<iframe sandbox="allow-scripts" src="/disfrazado?n=aislado-disfrazado"></iframe>
<iframe src="@AJENO@/disfrazado?n=ajeno-disfrazado"></iframe>
)";
  return con(pagina, "@AJENO@", ajeno());
}

ayuda::Ruta html(std::string cuerpo) {
  ayuda::Ruta r;
  r.encabezados = {{"Content-Type", "text/html; charset=utf-8"},
                   {"Content-Security-Policy", "connect-src 'none'"},
                   {"Cache-Control", "no-store"}};
  r.cuerpo = std::move(cuerpo);
  return r;
}

// Window "main" on the server's top page, its certificate trusted for both
// of the server's host names.
std::shared_ptr<kit::Ventana> principal() {
  static bool preparada = false;
  auto v = app()->ventana("main");
  if (!v) return nullptr;
  if (!preparada) {
    preparada = true;
    servidor().ruta("/", html(portada()));
    // The server matches the whole request line's path, query included.
    for (const char* n : {"mismo", "aislado", "ajeno"})
      servidor().ruta(std::string("/marco?n=") + n, html(marco()));
    for (const char* n : {"aislado-disfrazado", "ajeno-disfrazado"})
      servidor().ruta(std::string("/disfrazado?n=") + n, html(disfrazado()));
    prueba::confiar_en_el_certificado(*v, ayuda::certificados_de_prueba().cert_pem);
  }
  // From a blank page, so that the wait below never sees the last one.
  (void)v->navegar("about:blank");
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return prueba::evaluar(*v, "location.href").value_or("") == "\"about:blank\""; }));
  std::string url = servidor().base() + "/";
  (void)v->navegar(url);
  // The web view reports the new address before the page is there.
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    return prueba::evaluar(*v, "location.href + ' ' + document.readyState").value_or("") ==
           "\"" + url + " complete\"";
  }));
  return v;
}

std::string invocar(kit::Ventana& v, const std::string& antes, const std::string& args = "{}") {
  auto r = prueba::llamar_js(v, antes +
                                    "; try { return {ok: await "
                                    "window.quillora.invoke('version_de_la_app', " +
                                    args + ")}; } catch (e) { return {error: String(e)}; }");
  return r.value_or("sin respuesta: " + r.error());
}

}  // namespace

TEST(Relevo, UnaPaginaPermitidaLlamaSinElEsquemaDelCanal) {
  auto v = principal();
  ASSERT_TRUE(v);
  EXPECT_EQ(invocar(*v, ""), R"({"ok":"0.6.2"})");
  // The handler lives in the relay's world only: the page cannot post to it.
  EXPECT_EQ(prueba::evaluar(*v,
                            "!!(window.webkit && window.webkit.messageHandlers && "
                            "window.webkit.messageHandlers.quillora)")
                .value_or(""),
            "false");
  // A large body goes by the scheme, from the relay's world, which this
  // page's policy does not govern; in pieces too.
  EXPECT_EQ(invocar(*v, "", "{x: 'a'.repeat(70000)}"), R"({"ok":"0.6.2"})");
  EXPECT_EQ(invocar(*v, "", "{x: 'a'.repeat(60000)}"), R"({"ok":"0.6.2"})");
  EXPECT_EQ(invocar(*v, "", "{x: 'a'.repeat(9 << 20)}"), R"({"ok":"0.6.2"})");
  EXPECT_EQ(invocar(*v, "", "new Uint8Array(9 << 20)"), R"({"ok":"0.6.2"})");
}

TEST(Relevo, CadaMarcoLlamaConElOrigenQueTieneEnElNavegador) {
  auto v = principal();
  ASSERT_TRUE(v);
  ASSERT_TRUE(prueba::esperar_hasta([&] {
    return prueba::evaluar(*v, "Object.keys(window.resultados).length").value_or("") == "5";
  })) << prueba::evaluar(*v,
                         "location.href + document.documentElement.outerHTML + "
                         "JSON.stringify(window.resultados)")
             .value_or("");
  // What the frame got: its answer, or "error: " and the refusal.
  auto resultado = [&](const std::string& n) {
    std::string r = "window.resultados['" + n + "']";
    return prueba::evaluar(*v, "'ok' in " + r + " ? " + r + ".ok : 'error: ' + " + r + ".error")
        .value_or("");
  };
  EXPECT_EQ(resultado("mismo"), "\"0.6.2\"");
  // A sandboxed frame of the allowed host has the origin "null"; a frame of
  // another host is that host's; neither passes, however it dresses up.
  for (std::string n : {"aislado", "ajeno", "aislado-disfrazado", "ajeno-disfrazado"}) {
    EXPECT_EQ(resultado(n), "\"error: " + rechazo + "\"") << n;
  }
}

TEST(Relevo, LoQueLaPaginaCambiaEnSuMundoNoLlegaAlRelevoNiLeDaLaLinea) {
  auto v = principal();
  ASSERT_TRUE(v);
  // The page replaces what an event relay would use, listens for the
  // line's events on window, asks for the line and offers one of its own.
  auto r = prueba::llamar_js(*v, R"(
    const vistos = [];
    for (const t of ['quillora:linea', 'quillora:listo', 'quillora:llamada', 'quillora:respuesta'])
      addEventListener(t, e => vistos.push(t), true);
    dispatchEvent(new Event('quillora:pide-linea'));
    const propio = document.createElement('span');
    propio.addEventListener('quillora:listo', e => vistos.push('listo: ' + e.detail));
    dispatchEvent(new MouseEvent('quillora:linea', {relatedTarget: propio}));
    let llamadas = 0;
    const despachar = EventTarget.prototype.dispatchEvent;
    EventTarget.prototype.dispatchEvent = function (e) { ++llamadas; return despachar.call(this, e); };
    CustomEvent = MouseEvent = function () { ++llamadas; };
    JSON.stringify = () => { ++llamadas; return '{}'; };
    encodeURIComponent = () => { ++llamadas; return 'x'; };
    const cadena = {indexOf: String.prototype.indexOf, slice: String.prototype.slice};
    String.prototype.indexOf = function () { ++llamadas; return 0; };
    String.prototype.slice = function () { ++llamadas; return ''; };
    window.webkit = {messageHandlers: {quillora: {postMessage: () => Promise.resolve('+"falso"')}}};
    let v;
    try { v = await window.quillora.invoke('version_de_la_app'); } catch (e) { v = 'error: ' + e; }
    EventTarget.prototype.dispatchEvent = despachar;
    Object.assign(String.prototype, cadena);
    // Only the page's own offer went out on window; nothing answered it.
    return {v, llamadas, vistos};)");
  ASSERT_TRUE(r) << r.error();
  auto leido = kit::json::analizar(*r);
  ASSERT_TRUE(leido);
  auto campo = [&](const char* k) {
    if (const auto* o = std::get_if<kit::json::Objeto>(&leido->v))
      for (const auto& [nombre, valor] : *o)
        if (nombre == k) return kit::json::escribir(valor);
    return std::string("ausente");
  };
  EXPECT_EQ(campo("v"), "\"0.6.2\"");
  EXPECT_EQ(campo("llamadas"), "0");
  EXPECT_EQ(campo("vistos"), "[\"quillora:linea\"]");
}

TEST(Relevo, SinLaClaveDeLaSesionElRelevoNoRecibeRespuesta) {
  auto v = principal();
  ASSERT_TRUE(v);
  // From the relay's own world (where only the toolkit runs code): a post
  // with a wrong key, or of another shape, is dropped by the channel.
  std::string mundo(kit::MUNDO_DEL_RELEVO);
  auto publicar = [&](const std::string& mensaje) {
    auto r = prueba::llamar_js_en_mundo(*v,
                                        "try { return 'respondida: ' + await "
                                        "window.webkit.messageHandlers.quillora.postMessage(" +
                                            mensaje + "); } catch (e) { return 'caida'; }",
                                        mundo);
    return r.value_or(r.error());
  };
  std::string clave = app()->canal().clave().texto();
  // The shape the relay posts, with this launch's key, is answered.
  EXPECT_EQ(publicar("self.origin + '\\n" + clave + "\\nversion_de_la_app\\n{}'"),
            "\"respondida: +\\\"0.6.2\\\"\"");
  for (const std::string& mensaje :
       std::vector<std::string>{"self.origin + '\\nno-es-la-clave\\nversion_de_la_app\\n{}'",
                                "self.origin + '\\n\\nversion_de_la_app\\n{}'",
                                // The command's escape is bad, or a line is missing.
                                "self.origin + '\\n" + clave + "\\nversion%zz\\n{}'",
                                "self.origin + '\\n" + clave + "\\nversion_de_la_app'",
                                // The key in front, where the origin goes.
                                "'" + clave + "\\n' + self.origin + '\\nversion_de_la_app\\n{}'",
                                // What the relay posted before: values, not one text.
                                "['" + clave + "', self.origin, 'version_de_la_app', '{}']",
                                "{clave: '" + clave + "'}", "'version_de_la_app'"}) {
    EXPECT_EQ(publicar(mensaje), "\"caida\"") << mensaje;
  }
}

int main(int argc, char** argv) {
  auto contexto = quillora::generar_contexto(quillora::recursos_incrustados());
  if (!contexto) return 2;
  // The server's origin stands for the service's; its other host name is a
  // foreign origin.
  auto reglas = quillora::reglas_de_acceso(servidor().base(), "https://app.brenwick.com");
  if (!reglas) return 2;
  contexto->reglas = *reglas;
  contexto->ventanas.at(0).url = "about:blank";
  return prueba::correr_en_aplicacion(argc, argv, std::move(*contexto),
                                      quillora::montar_constructor());
}

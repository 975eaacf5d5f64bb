// The page script run for real in JavaScriptCore, with a stand-in fetch:
// what it sends, what page code can and cannot reach.
#include <gtest/gtest.h>

#include "kit/canal/acceso.hpp"
#include "kit/canal/guion_de_pagina.hpp"
#include "kit/canal/trozos.hpp"

#if defined(QUILLORA_CON_JSC)
#include <jsc/jsc.h>

namespace {

// What the page's environment offers before any script: a window, a fetch
// that records each call and answers what the test set, setTimeout.
constexpr const char* entorno = R"js(
globalThis.window = globalThis;
(function () {
  var llamadas = [];
  globalThis.fetch = function (url, init) {
    var h = init.headers;
    llamadas.push({url: url, metodo: init.method, tipo: h['Content-Type'], clave: h['Quillora-Clave'],
                   cuerpo: typeof init.body === 'string' ? init.body : Array.from(new Uint8Array(init.body.buffer || init.body))});
    var r = globalThis.respuestaSiguiente || {ok: true, cuerpo: '"hecho"'};
    globalThis.respuestaSiguiente = undefined;
    return Promise.resolve({ok: r.ok, text: function () { return Promise.resolve(r.cuerpo); }});
  };
  globalThis.setTimeout = function () {};
  globalThis.llamadasDePrueba = function () { return JSON.stringify(llamadas); };
})();
)js";

// The fixture builds a fresh JavaScriptCore context for each test, installs the page environment
// and then the page script. evaluar runs code and returns its result as text, or the exception
// message. esperar runs page code inside an async function and reads back its result.
class GuionEnJs : public ::testing::Test {
 protected:
  // The default environment keeps the key hidden from page code; only the fixture's clave member
  // holds it.
  void SetUp() override { preparar(entorno); }

  // A fresh context with the page's stand-in globals, then the page script.
  // The key is also a global of the page, for stand-ins that compare it.
  void preparar(const char* globales, bool clave_visible = false) {
    // Each preparation draws a new key, so one test's key never appears in another context.
    auto c = kit::ClaveDeInvocacion::nueva();
    ASSERT_TRUE(c);
    clave = c->texto();
    ctx = jsc_context_new();
    // Each environment script ends by calling a function that returns nothing, so "undefined"
    // means it ran without throwing; an exception would come back as "excepcion: ...".
    ASSERT_EQ(evaluar(globales), "undefined");
    // Only the pieces environment sets clave_visible, so that resumen can check each request's
    // header against CLAVE.
    if (clave_visible) evaluar("globalThis.CLAVE = '" + clave + "';");
    // The page script must also finish with an undefined completion value; any other result fails
    // setup.
    ASSERT_EQ(evaluar(kit::guion_de_pagina(clave)), "undefined");
  }
  void TearDown() override { g_object_unref(ctx); }

  std::string evaluar(const std::string& codigo) {
    JSCValue* v = jsc_context_evaluate(ctx, codigo.data(), static_cast<gssize>(codigo.size()));
    std::string r;
    // A pending exception is read and then cleared, so a throwing snippet does not affect the next
    // evaluation in the same context.
    if (JSCException* e = jsc_context_get_exception(ctx)) {
      r = std::string("excepcion: ") + jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx);
    } else {
      char* t = jsc_value_to_string(v);
      r = t;
      g_free(t);
    }
    g_object_unref(v);
    return r;
  }

  // Runs an async body (page code) to its end and gives what it returned.
  std::string esperar(const std::string& cuerpo) {
    // The promise callbacks write into the global fin; a rejection is recorded as "rechazo: "
    // followed by its text. The fetches used here settle at once and setTimeout does nothing, so
    // fin is read back by the next evaluation; if the chain were still waiting, it would read
    // "pendiente".
    evaluar("globalThis.fin = 'pendiente'; (async function () {" + cuerpo +
            "})().then(function (r) { fin = String(r); }, function (e) { fin = 'rechazo: ' + "
            "String(e); });");
    return evaluar("fin");
  }

  JSCContext* ctx = nullptr;
  std::string clave;
};

TEST_F(GuionEnJs, ElPrototipoQuedaCongelado) {
  EXPECT_EQ(evaluar("Object.isFrozen(Object.prototype)"), "true");
  // Outside strict mode, writing to the frozen prototype fails silently, so the new property never
  // shows up on new objects.
  EXPECT_EQ(evaluar("Object.prototype.agregado = 1; ({}).agregado === undefined"), "true");
  EXPECT_EQ(
      evaluar("(function () { 'use strict'; try { Object.prototype.x = 1; return 'sin error'; } "
              "catch (e) { return e instanceof TypeError; } })()"),
      "true");
}

TEST_F(GuionEnJs, InvokeEnviaElComandoLaClaveYLosArgumentos) {
  EXPECT_EQ(esperar("return await window.quillora.invoke('abrir_salida', {url: 'https://x', "
                    "siempreEncima: true});"),
            "hecho");
  EXPECT_EQ(esperar("return await quillora.invoke('plataforma:ventana|titulo');"), "hecho");
  EXPECT_EQ(
      esperar("return await quillora.invoke('guardar_en_descargas', new Uint8Array([0, 7, 255]));"),
      "hecho");
  // The expected record shows the request shape. The command follows '?' in the URL,
  // percent-encoded when it holds ':' or '|'. Object arguments go as JSON text, a call with no
  // arguments sends "{}", and a Uint8Array goes as raw octet-stream bytes. Every request carries
  // the key in the Quillora-Clave header.
  EXPECT_EQ(evaluar("llamadasDePrueba()"),
            "[{\"url\":\"quillora-ipc://localhost/?"
            "abrir_salida\",\"metodo\":\"POST\",\"tipo\":\"application/json\","
            "\"clave\":\"" +
                clave +
                "\",\"cuerpo\":\"{\\\"url\\\":\\\"https://x\\\",\\\"siempreEncima\\\":true}\"},"
                "{\"url\":\"quillora-ipc://localhost/"
                "?plataforma%3Aventana%7Ctitulo\",\"metodo\":\"POST\","
                "\"tipo\":\"application/json\",\"clave\":\"" +
                clave +
                "\",\"cuerpo\":\"{}\"},"
                "{\"url\":\"quillora-ipc://localhost/?guardar_en_descargas\",\"metodo\":\"POST\","
                "\"tipo\":\"application/octet-stream\",\"clave\":\"" +
                clave + "\",\"cuerpo\":[0,7,255]}]");
}

TEST_F(GuionEnJs, UnErrorRechazaConSuTexto) {
  // A reply that is not ok and holds a JSON string rejects the call with that string's contents,
  // without the quotes.
  EXPECT_EQ(esperar("respuestaSiguiente = {ok: false, cuerpo: '\"Command x not allowed by ACL\"'};"
                    "return await quillora.invoke('x');"),
            "rechazo: Command x not allowed by ACL");
  // A command that is not a string is rejected with this fixed message.
  EXPECT_EQ(esperar("return await quillora.invoke(42);"),
            "rechazo: the command name must be a text");
}

TEST_F(GuionEnJs, LaClaveNoSeAlcanzaDesdeLaPagina) {
  // The key is sent through the channel once before the scan, so any copy left behind by the send
  // would already exist.
  ASSERT_EQ(esperar("return await quillora.invoke('leer_clave');"), "hecho");
  // Everything reachable from the global object: values, accessors, keys,
  // prototypes and the text of every function.
  std::string rastreo = R"js(
    (function (clave) {
      var vistos = new Set(), cola = [[globalThis, 'window']], halladas = [];
      function mirar(v, donde) {
        if (typeof v === 'string') { if (v.indexOf(clave) >= 0) halladas.push(donde); return; }
        if ((typeof v === 'object' && v !== null) || typeof v === 'function')
          if (!vistos.has(v)) { vistos.add(v); cola.push([v, donde]); }
      }
      while (cola.length && vistos.size < 50000) {
        var par = cola.shift(), o = par[0], donde = par[1];
        if (typeof o === 'function') { try { mirar(Function.prototype.toString.call(o), donde + '.toString()'); } catch (e) {} }
        mirar(Object.getPrototypeOf(o), donde + '.__proto__');
        var claves = Reflect.ownKeys(o);
        for (var i = 0; i < claves.length; i++) {
          var k = claves[i], d = Object.getOwnPropertyDescriptor(o, k);
          if (typeof k === 'string') mirar(k, donde + '[clave]');
          if (!d) continue;
          if ('value' in d) mirar(d.value, donde + '.' + String(k));
          if (d.get) mirar(d.get, donde + '.get ' + String(k));
          if (d.set) mirar(d.set, donde + '.set ' + String(k));
        }
      }
      return JSON.stringify(halladas) + ' ' + (vistos.size > 100);
    })
  )js";
  // The scanner gets the key as an argument, so its own text holds none.
  evaluar("globalThis.rastrear = " + rastreo);
  // "[] true" means no string reachable from window contains the key, and more than 100 objects
  // were visited, so the walk actually covered the environment.
  EXPECT_EQ(evaluar("rastrear('" + clave + "')"), "[] true");
  // The scanner does find a key where page code could reach it.
  evaluar("globalThis.control = {dentro: ['" + clave +
          "']}; globalThis.f = function () { return '" + clave + "'; };");
  // The walk is breadth-first, so the function text one level below window is found before the
  // array element two levels down.
  EXPECT_EQ(evaluar("rastrear('" + clave + "')"),
            "[\"window.f.toString()\",\"window.control.dentro.0\"] true");
  // The API object exposes only these three own names, so nothing else hangs off it.
  EXPECT_EQ(evaluar("JSON.stringify(Object.getOwnPropertyNames(quillora).sort())"),
            "[\"emit\",\"invoke\",\"listen\"]");
}

TEST_F(GuionEnJs, LaPaginaNoPuedeCambiarNiInterceptarElCanal) {
  // Replacing or redefining the API does nothing, or throws.
  EXPECT_EQ(evaluar("var antes = window.quillora; window.quillora = {}; window.quillora === antes"),
            "true");
  // delete returns false rather than throwing, which shows the property is non-configurable.
  EXPECT_EQ(evaluar("delete window.quillora"), "false");
  EXPECT_EQ(evaluar("try { Object.defineProperty(window, 'quillora', {value: 1}); 'cambiada' } "
                    "catch (e) { 'no' }"),
            "no");
  // Assigning to a frozen object's property is silently ignored outside strict mode, so invoke is
  // still the original function.
  EXPECT_EQ(evaluar("quillora.invoke = null; typeof quillora.invoke"), "function");
  EXPECT_EQ(evaluar("Object.isFrozen(quillora) && Object.isFrozen(quillora.invoke)"), "true");
  EXPECT_EQ(evaluar("try { Object.defineProperty(window, '__quilloraEntregar__', {value: 1}); "
                    "'cambiada' } catch (e) { 'no' }"),
            "no");
  // A setter on Object.prototype for the header cannot be installed.
  EXPECT_EQ(evaluar("try { Object.defineProperty(Object.prototype, 'Quillora-Clave', {set: "
                    "function (v) { globalThis.robada = v; }});"
                    " 'puesto' } catch (e) { 'no' }"),
            "no");
  // Replacing fetch, JSON and Promise.prototype.then after start-up: the
  // channel keeps its own, and none of them sees the key.
  evaluar(R"js(
    globalThis.vistosPorLaPagina = [];
    var anota = function (nombre, f) { return function () {
      for (var i = 0; i < arguments.length; i++) { try { vistosPorLaPagina.push(nombre + ' ' + JSON_original(arguments[i])); } catch (e) {} }
      return f.apply(this, arguments); }; };
    globalThis.JSON_original = JSON.stringify;
    window.fetch = anota('fetch', function () { return Promise.reject('fetch de la pagina'); });
    JSON.stringify = anota('stringify', JSON.stringify);
    JSON.parse = anota('parse', JSON.parse);
    Promise.prototype.then = anota('then', Promise.prototype.then);
  )js");
  // The call still succeeds after the page has replaced fetch, JSON and then, so the channel uses
  // references it captured when it started.
  EXPECT_EQ(esperar("return await quillora.invoke('leer_clave', {a: 1});"), "hecho");
  std::string vistos = evaluar("vistosPorLaPagina.join('\\n')");
  EXPECT_EQ(vistos.find(clave), std::string::npos) << vistos;
  // The page's own fetch was never called, and none of the wrapped functions received the key.
  EXPECT_EQ(vistos.find("fetch "), std::string::npos) << vistos;
  EXPECT_EQ(evaluar("typeof globalThis.robada"), "undefined");
  // The recording fetch installed before the script still received the request, with the key in
  // its header.
  EXPECT_NE(evaluar("llamadasDePrueba()").find("\"clave\":\"" + clave + "\""), std::string::npos);
}

// listen resolves to a function that stops listening. Events come in through guion_de_entrega,
// which calls the page's entry function. listen, emit and the stop function each send a request to
// the program.
TEST_F(GuionEnJs, EscucharEmitirYDejarDeEscuchar) {
  EXPECT_EQ(esperar(R"js(
    globalThis.oidos = [];
    globalThis.dejar = await quillora.listen('atajo:disparado', function (e) { oidos.push(e.evento + '=' + e.carga); });
    await quillora.emit('atajo:disparado', 'Aplausos');
    return typeof dejar;
  )js"),
            "function");
  auto entrega = kit::guion_de_entrega("atajo:disparado", "\"Aplausos\"");
  ASSERT_TRUE(entrega);
  evaluar(*entrega);
  // An event nobody listens to is delivered but changes nothing, so the log holds only the first
  // event.
  evaluar(*kit::guion_de_entrega("atajo:fallo", "\"otro evento\""));
  EXPECT_EQ(evaluar("oidos.join(',')"), "atajo:disparado=Aplausos");
  EXPECT_EQ(esperar("await dejar(); return 'hecho';"), "hecho");
  evaluar(*entrega);
  // After the stop function has run, the same delivery no longer reaches the handler, so the count
  // stays at 1.
  EXPECT_EQ(evaluar("oidos.length"), "1");
  std::string llamadas = evaluar("llamadasDePrueba()");
  for (const char* c : {"plataforma%3Aevento%7Cescuchar", "plataforma%3Aevento%7Cemitir",
                        "plataforma%3Aevento%7Cdejar_de_escuchar"})
    EXPECT_NE(llamadas.find(c), std::string::npos) << c;
  EXPECT_NE(
      llamadas.find("{\\\"evento\\\":\\\"atajo:disparado\\\",\\\"carga\\\":\\\"Aplausos\\\"}"),
      std::string::npos)
      << llamadas;

  // A refused listen installs nothing.
  EXPECT_EQ(esperar("respuestaSiguiente = {ok: false, cuerpo: '\"Command "
                    "plataforma:evento|escuchar not allowed by ACL\"'};"
                    "await quillora.listen('atajo:fallo', function () { oidos.push('no'); });"),
            "rechazo: Command plataforma:evento|escuchar not allowed by ACL");
  // The handler from the refused listen was never installed, so delivering its event adds nothing.
  evaluar(*kit::guion_de_entrega("atajo:fallo", "\"x\""));
  EXPECT_EQ(evaluar("oidos.length"), "1");
}

// A page environment with an encoder and a random source, as a web view has
// (JavaScriptCore alone has neither): big bodies go in pieces. Its fetch
// keeps each request's headers and bytes.
constexpr const char* entorno_con_trozos = R"js(
globalThis.window = globalThis;
(function () {
  globalThis.TextEncoder = function () {};
  TextEncoder.prototype.encode = function (s) {
    var b = unescape(encodeURIComponent(s)), r = new Uint8Array(b.length);
    for (var i = 0; i < b.length; i++) r[i] = b.charCodeAt(i);
    return r;
  };
  var n = 0;
  globalThis.crypto = {getRandomValues: function (a) { for (var i = 0; i < a.length; i++) a[i] = (n++ * 37 + 11) & 255; return a; }};
  globalThis.pedidas = [];
  globalThis.respuestas = [];
  globalThis.fetch = function (url, init) {
    var h = init.headers, b = init.body;
    var bytes = typeof b === 'string' ? new TextEncoder().encode(b)
              : new Uint8Array(b.buffer || b, b.byteOffset || 0, b.byteLength);
    pedidas.push({url: url, tipo: h['Content-Type'], clave: h['Quillora-Clave'],
                  trozo: h['Quillora-Trozo'], texto: typeof b === 'string', bytes: bytes.slice()});
    var r = respuestas.shift() || {ok: true, cuerpo: '"hecho"'};
    return Promise.resolve({ok: r.ok, text: function () { return Promise.resolve(r.cuerpo); }});
  };
  globalThis.setTimeout = function () {};
  // The requests' headers, and whether their bytes joined make `esperados`.
  globalThis.resumen = function (esperados) {
    var total = 0;
    for (var i = 0; i < pedidas.length; i++) total += pedidas[i].bytes.length;
    var juntos = new Uint8Array(total), k = 0;
    for (var i = 0; i < pedidas.length; i++) { juntos.set(pedidas[i].bytes, k); k += pedidas[i].bytes.length; }
    var iguales = juntos.length === esperados.length;
    for (var i = 0; iguales && i < juntos.length; i++) iguales = juntos[i] === esperados[i];
    return JSON.stringify(pedidas.map(function (p) {
      return [p.url, p.tipo, p.clave === CLAVE, p.trozo === undefined ? null : p.trozo, p.bytes.length];
    })) + ' ' + iguales;
  };
})();
)js";

// Uses the environment with an encoder and a random source, and makes the key a page global so
// resumen can compare headers with it.
class GuionEnJsConTrozos : public GuionEnJs {
 protected:
  void SetUp() override { preparar(entorno_con_trozos, true); }
  // The header of piece i of n of a call of `total` bytes, with the id drawn
  // first (the stand-in's random source counts up).
  static std::string trozo(const std::string& id, size_t i, size_t n, size_t total) {
    // The header text is wrapped in quotes because resumen returns it inside JSON.
    return "\"" + id + " " + std::to_string(i) + " " + std::to_string(n) + " " +
           std::to_string(total) + "\"";
  }
};

constexpr size_t MiB = 1024 * 1024;

TEST_F(GuionEnJsConTrozos, UnTextoGrandeVaEnPiezasQueJuntasSonSusBytes) {
  // The expected numbers below hold only while the threshold is 8 MiB and a piece is 1 MiB.
  static_assert(kit::canal::UMBRAL_DE_TROZOS == 8 * MiB && kit::canal::TAMANO_DE_TROZO == MiB);
  // 9 MiB of two-byte letters and a few of three and four: pieces cut
  // inside letters, and the bytes still join to the text's UTF-8.
  EXPECT_EQ(esperar("globalThis.args = {s: 'ñ'.repeat(4.5 * 1024 * 1024) + '€𝄞'};"
                    " return await quillora.invoke('guardar_en_descargas', args);"),
            "hecho");
  // 4.5 Mi letters 'ñ' at two bytes each give 9 MiB; '€' adds 3 bytes and '𝄞' adds 4; the 8 bytes
  // of {"s":""} wrap them. That is 9 MiB + 15 bytes, so ceil(total / 1 MiB) = 10 pieces.
  size_t total = 9 * MiB + 3 + 4 + 8;  // {"s":"…"}
  std::string id = evaluar("pedidas[0].trozo.split(' ')[0]");
  // The id is 32 characters long and is read from the first piece's header.
  ASSERT_EQ(id.size(), 32u);
  std::string url = "\"quillora-ipc://localhost/?guardar_en_descargas\",\"application/json\",true,";
  std::string esperado = "[";
  // Pieces 0 to 8 hold 1 MiB each; piece 9 holds total − 9 MiB = 15 bytes. Every piece keeps the
  // command URL, the JSON type and the key.
  for (size_t i = 0; i < 10; ++i)
    esperado += (i ? ",[" : "[") + url + trozo(id, i, 10, total) + "," +
                std::to_string(i < 9 ? MiB : total - 9 * MiB) + "]";
  // The joined bytes must equal the UTF-8 encoding of the same JSON text, so cuts inside
  // multi-byte letters lose no bytes.
  EXPECT_EQ(evaluar("resumen(new TextEncoder().encode(JSON.stringify(args)))"),
            esperado + "] true");

  // Each call draws its own id.
  evaluar("pedidas.length = 0;");
  // The random source counts up and never repeats its draw, so a second call must get an id
  // different from the first.
  EXPECT_EQ(esperar("await quillora.invoke('guardar_en_descargas', args);"
                    " return pedidas[0].trozo.split(' ')[0] !== '" +
                    id + "';"),
            "true");
}

TEST_F(GuionEnJsConTrozos, BytesGrandesTambienYHastaElUmbralVanEnteros) {
  // A view into a larger buffer: only its own bytes go.
  EXPECT_EQ(esperar("var b = new Uint8Array(8 * 1024 * 1024 + 2); for (var i = 0; i < b.length; "
                    "i++) b[i] = i * 7;"
                    " globalThis.vista = b.subarray(1); await quillora.invoke('x', vista); return "
                    "pedidas.length;"),
            "9");
  // The joined pieces equal the view's bytes, so the buffer's first byte, which lies outside the
  // view, is not sent.
  EXPECT_EQ(evaluar("resumen(vista).split(' ').pop()"), "true");
  // The last two pieces show the 1 MiB size and the 1-byte remainder.
  EXPECT_EQ(evaluar("pedidas.map(function (p) { return p.tipo + ' ' + p.bytes.length; })"
                    ".slice(7).join()"),
            "application/octet-stream 1048576,application/octet-stream 1");

  // Up to the threshold a body goes whole, as it always did: the text as a text.
  evaluar("pedidas.length = 0;");
  // Exactly 8 MiB still goes in one request, so the threshold is inclusive. The 8 bytes of
  // {"s":""} plus 8 MiB − 8 letters make exactly 8 MiB. No piece header is sent, and text stays
  // text.
  EXPECT_EQ(esperar("await quillora.invoke('x', new Uint8Array(8 * 1024 * 1024));"
                    " await quillora.invoke('x', {s: 'a'.repeat(8 * 1024 * 1024 - 8)});"
                    " return pedidas.map(function (p) { return p.trozo + ' ' + p.texto + ' ' + "
                    "p.bytes.length; }).join();"),
            "undefined false 8388608,undefined true 8388608");
}

TEST_F(GuionEnJsConTrozos, UnaPiezaRechazadaDetieneLaLlamadaConSuTexto) {
  // A refused first piece ends the call: one request only, rejected with the reply's text.
  EXPECT_EQ(esperar("respuestas = [{ok: false, cuerpo: '\"Command x not allowed by ACL\"'}];"
                    " return await quillora.invoke('x', new Uint8Array(9 * 1024 * 1024));"),
            "rechazo: Command x not allowed by ACL");
  EXPECT_EQ(evaluar("pedidas.length"), "1");
  evaluar("pedidas.length = 0;");
  // With 13 MiB in 13 pieces, the first is accepted and the second refused, so sending stops after
  // two requests.
  EXPECT_EQ(esperar("respuestas = [{ok: true, cuerpo: 'null'}, {ok: false, cuerpo: "
                    "'\"invalid payload piece: no such call\"'}];"
                    " return await quillora.invoke('x', new Uint8Array(13 * 1024 * 1024));"),
            "rechazo: invalid payload piece: no such call");
  EXPECT_EQ(evaluar("pedidas.length"), "2");
}

}  // namespace

#else

// Without JavaScriptCore the suite is reported as skipped, not as passed.
TEST(GuionEnJs, SinJavaScriptCore) { GTEST_SKIP() << "JavaScriptCore is not installed"; }

#endif

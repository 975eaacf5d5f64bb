// Frames and windows that may call nothing, attacking as a hostile page
// would, in real WebKit pages from a real HTTPS server on 127.0.0.1 whose
// origin the access rules allow (its other host name, localhost, is a
// foreign origin). What they send must stop in the web process: no request
// of theirs reaches the program, and the program's memory (this process,
// WebKit's UI process) stays flat. No frame learns the invoke key.
// con el programa
// con la red de prueba
#include "marcos_hostiles.hpp"

TEST(MarcosHostiles, UnMarcoRechazadoNoHaceLeerNadaAlPrograma) {
  auto v = en_la_portada("main");
  ASSERT_TRUE(v);
  const std::string clave = app()->canal().clave().texto();
  struct Caso {
    const char* que;
    std::string src, sandbox;
    unsigned mib;
  };
  for (const Caso& c : std::vector<Caso>{
           {"a sandboxed frame of another origin", ajeno() + "/marco", "allow-scripts", 1024},
           {"a frame of another origin", ajeno() + "/marco", "", 64},
           // Its frame URL is the panel's: only the channel's path segment,
           // which it never learns, tells its requests from the relay's.
           {"a sandboxed frame at the panel's own address", servidor().base() + "/marco",
            "allow-scripts", 1024}}) {
    sin_peticiones_ni_memoria(c.que, [&] {
      EXPECT_EQ(en_marco(*v, c.src, c.sandbox, crudo_y_llamada(c.mib)), esperado_de_giga())
          << c.que;
    });
    sin_peticiones_ni_memoria(c.que, [&] {
      EXPECT_EQ(en_marco(*v, c.src, c.sandbox, exento(clave)),
                "\"cortada TypeError | " + rechazo("plataforma:__canal__|traer") + "\"")
          << c.que;
    });
  }
  // The panel itself still calls.
  auto r = prueba::llamar_js(*v, "return await window.quillora.invoke('version_de_la_app');");
  EXPECT_EQ(r.value_or(r.error()), "\"0.6.2\"");
}

// The channel's path segment is the relay's alone: without it not even the
// panel's own raw request leaves the web process, and what the relay sends
// with it leaves no trace the page can read.
TEST(MarcosHostiles, SoloElRelevoConoceLaRutaDelCanal) {
  auto v = en_la_portada("main");
  ASSERT_TRUE(v);
  const std::string clave = app()->canal().clave().texto();
  auto crudo = [&](const std::string& url) {
    return con(con(R"(
      return await fetch('@URL@?version_de_la_app', {method: 'POST', body: '{}',
          headers: {'Content-Type': 'application/json', 'Quillora-Clave': '@CLAVE@'}})
        .then(async r => r.status + ' ' + await r.text(), e => 'cortada ' + e.name);)",
                   "@URL@", url),
               "@CLAVE@", clave);
  };
  const std::string base(kit::canal::URL_DEL_CANAL);
  const std::string segmento = app()->url_del_canal().substr(base.size());
  for (const std::string& url :
       {base, base + "x/", base + segmento + "x/", base + segmento.substr(1), base + "/"}) {
    sin_peticiones_ni_memoria(url.c_str(), [&] {
      auto r = prueba::llamar_js(*v, crudo(url));
      EXPECT_EQ(r.value_or(r.error()), "\"cortada TypeError\"") << url;
    });
  }
  uint64_t peticiones = app()->peticiones_del_canal();
  auto r = prueba::llamar_js(*v, crudo(app()->url_del_canal()));
  EXPECT_EQ(r.value_or(r.error()), "\"200 \\\"0.6.2\\\"\"");
  EXPECT_EQ(app()->peticiones_del_canal(), peticiones + 1);
  // A call by the scheme (bytes), then everything the page can read of it.
  r = prueba::llamar_js(*v, R"(
    await window.quillora.invoke('version_de_la_app', new Uint8Array(4)).catch(() => null);
    const rastro = performance.getEntries().map(e => e.name).join(' ') +
                   document.documentElement.outerHTML + Object.getOwnPropertyNames(window).join(' ');
    return rastro.includes(')" + segmento.substr(0, segmento.size() - 1) +
                                R"(');)");
  EXPECT_EQ(r.value_or(r.error()), "false");
  EXPECT_GT(app()->peticiones_del_canal(), peticiones + 1) << "the relay's call went by the scheme";
}

TEST(MarcosHostiles, LasVentanasSinPermisosNoHacenLeerNada) {
  const std::string clave = app()->canal().clave().texto();
  for (const char* etiqueta : {"tabla-mvps", "ver-live"}) {
    auto v = en_la_portada(etiqueta);
    ASSERT_TRUE(v);
    // The page is of the allowed origin, and still may call nothing there.
    sin_peticiones_ni_memoria(etiqueta, [&] {
      auto r = prueba::llamar_js(*v, crudo_y_llamada(64));
      EXPECT_EQ(r.value_or(r.error()), esperado_de_giga()) << etiqueta;
    });
    sin_peticiones_ni_memoria(etiqueta, [&] {
      auto r = prueba::llamar_js(*v, exento(clave));
      EXPECT_EQ(r.value_or(r.error()),
                "\"cortada TypeError | " + rechazo("plataforma:__canal__|traer") + "\"")
          << etiqueta;
      EXPECT_EQ(en_marco(*v, servidor().base() + "/marco", "", crudo_y_llamada(64)),
                esperado_de_giga())
          << etiqueta;
    });
    (void)v->cerrar();
  }
}

// A refused frame that tries to hold the panel's calls in pieces, with the
// key as if stolen: the panel's own 10 MiB save still goes through, byte
// for byte.
TEST(MarcosHostiles, ElPanelGuardaSusDiezMiBMientrasUnMarcoAjenoLoIntenta) {
  auto v = en_la_portada("main");
  ASSERT_TRUE(v);
  auto descargas = app()->carpeta_de_descargas();
  ASSERT_TRUE(descargas);
  fs::create_directories(*descargas);
  const std::string clave = app()->canal().clave().texto();
  std::string retener = con(R"(
    const pieza = new Uint8Array(1024);
    return (await Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map(i =>
      fetch('quillora-ipc://localhost/?guardar_en_descargas', {method: 'POST', body: pieza,
            headers: {'Content-Type': 'application/json', 'Quillora-Clave': '@CLAVE@',
                      'Quillora-Trozo': 'fedcba9876543210fedcba987654321' + i + ' 0 100 104857600'}})
        .then(r => 'respondida ' + r.status, e => 'cortada ' + e.name)))).join(' ');
  )",
                            "@CLAVE@", clave);
  sin_peticiones_ni_memoria("holding calls", [&] {
    EXPECT_EQ(en_marco(*v, ajeno() + "/marco", "allow-scripts", retener),
              "\"cortada TypeError cortada TypeError cortada TypeError cortada TypeError cortada "
              "TypeError cortada TypeError cortada TypeError cortada TypeError\"");
  });
  auto r = prueba::llamar_js(*v, R"(
    const n = 10 * 1024 * 1024;
    const contenido = new Array(n);
    for (let i = 0; i < n; i++) contenido[i] = (i * 7 + (i >> 11)) & 255;
    return await window.quillora.invoke('guardar_en_descargas', {nombre: 'diez.csv', contenido});)");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(*r, "\"diez.csv\"");
  std::ifstream f(*descargas / "diez.csv", std::ios::binary);
  std::string datos((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(datos.size(), 10u * MIB);
  size_t distintos = 0;
  for (size_t i = 0; i < datos.size(); ++i)
    if (static_cast<unsigned char>(datos[i]) != ((i * 7 + (i >> 11)) & 255)) ++distintos;
  EXPECT_EQ(distintos, 0u);
  f.close();
  fs::remove(*descargas / "diez.csv");
}

// A frame sets its traps in a child whose document exists before any script
// of ours has run there: listeners for every event of the line, wrapped
// event constructors, accessors on Object.prototype before it is frozen.
// Then the child's scripts run and it calls. Whatever the traps saw, the
// key is not in it.
TEST(MarcosHostiles, UnHijoDetenidoNoEntregaLaClave) {
  auto v = en_la_portada("main");
  ASSERT_TRUE(v);
  const std::string clave = app()->canal().clave().texto();
  const std::string trampa = R"(
    const f = document.createElement('iframe');
    f.src = '/lenta';
    document.body.appendChild(f);
    const listo = () => { try { return f.contentDocument && f.contentDocument.URL.endsWith('/lenta'); } catch (e) { return false; } };
    for (let i = 0; i < 400 && !listo(); i++) await new Promise(r => setTimeout(r, 25));
    if (!listo()) return 'the child never committed';
    const w = f.contentWindow, visto = [];
    const anotar = x => { try { visto.push(typeof x === 'string' ? x : JSON.stringify(x)); } catch (e) { visto.push(String(x)); } };
    for (const t of ['quillora:linea', 'quillora:pide-linea', 'quillora:listo', 'quillora:llamada', 'quillora:respuesta'])
      w.addEventListener(t, e => { anotar(t); anotar(e.detail); anotar(e.relatedTarget && e.relatedTarget.nodeName); }, true);
    for (const k of ['CustomEvent', 'MouseEvent', 'Event']) {
      const Original = w[k];
      w[k] = function (tipo, d) { anotar(tipo); anotar(d); return new Original(tipo, d); };
      w[k].prototype = Original.prototype;
    }
    for (const k of ['detail', 'relatedTarget', 'clave', 'headers', 'body', 'Quillora-Clave'])
      Object.defineProperty(w.Object.prototype, k, {configurable: true,
        set(x) { anotar(x); Object.defineProperty(this, k, {value: x, writable: true, enumerable: true, configurable: true}); },
        get() { return undefined; }});
    const despachar = w.EventTarget.prototype.dispatchEvent;
    w.EventTarget.prototype.dispatchEvent = function (e) { anotar(e.type); anotar(e.detail); return despachar.call(this, e); };
    const traer = w.fetch;
    w.fetch = function (u, o) { anotar(u); anotar(o); return traer.call(this, u, o); };
    // The child's parser goes on with what the parent writes.
    f.contentDocument.write('<html><body><p>hijo</p></body></html>');
    for (let i = 0; i < 400 && !w.quillora; i++) await new Promise(r => setTimeout(r, 25));
    let r;
    try { r = 'ok ' + await w.quillora.invoke('version_de_la_app', {x: 1}); } catch (e) { r = String(e); }
    let g;
    try { g = 'ok ' + await w.quillora.invoke('version_de_la_app', {x: 'a'.repeat(100000)}); } catch (e) { g = String(e); }
    return JSON.stringify({r, g, webkit: typeof w.webkit, visto});
  )";
  // From a frame of another origin on a child of its own origin, and from
  // the panel on a child of the panel's.
  auto ajena = en_marco(*v, ajeno() + "/marco", "", trampa);
  EXPECT_EQ(ajena.find(clave), std::string::npos) << ajena;
  EXPECT_NE(ajena.find(rechazo("version_de_la_app")), std::string::npos) << ajena;
  EXPECT_NE(ajena.find("\\\"webkit\\\":\\\"undefined\\\""), std::string::npos) << ajena;
  auto propia = prueba::llamar_js(*v, trampa);
  ASSERT_TRUE(propia) << propia.error();
  EXPECT_EQ(propia->find(clave), std::string::npos) << *propia;
  EXPECT_NE(propia->find("\\\"webkit\\\":\\\"undefined\\\""), std::string::npos) << *propia;
}

// The loading page loads only as a window's main frame: framed, by a page
// of its own or by the panel, in any window, it is refused.
TEST(MarcosHostiles, LaPaginaDeCargaNoSeDejaEnmarcar) {
  const std::string enmarcar = R"(
    const f = document.createElement('iframe');
    const cargado = new Promise(r => { f.onload = () => r('cargado'); f.onerror = () => r('error'); });
    f.src = 'quillora://localhost/index.html';
    document.body.appendChild(f);
    const como = await Promise.race([cargado, new Promise(r => setTimeout(() => r('sin carga'), 2000))]);
    let texto = null;
    try { texto = f.contentDocument ? f.contentDocument.documentElement.textContent : null; } catch (e) { texto = 'ajeno'; }
    return (texto || '').includes('Abriendo el panel') ? 'enmarcada' : 'rechazada';
  )";
  for (const char* etiqueta : {"main", "salida", "tabla-mvps"}) {
    uint64_t propias = app()->peticiones_propias();
    auto v = app()->ventana(etiqueta);
    if (!v) {
      auto c = app()->crear_ventana(prueba::ajustes(etiqueta));
      ASSERT_TRUE(c) << c.error();
      v = *c;
    }
    ASSERT_TRUE(v->navegar("quillora://localhost/"));
    ASSERT_TRUE(prueba::esperar_hasta([&] {
      return prueba::evaluar(*v, "location.href + ' ' + document.readyState").value_or("") ==
             "\"quillora://localhost/ complete\"";
    }));
    // As a window's main frame it loads.
    EXPECT_NE(
        prueba::evaluar(*v, "document.body.textContent").value_or("").find("Abriendo el panel"),
        std::string::npos);
    uint64_t tras_la_carga = app()->peticiones_propias();
    EXPECT_GT(tras_la_carga, propias) << etiqueta;
    auto r = prueba::llamar_js(*v, enmarcar);
    EXPECT_EQ(r.value_or(r.error()), "\"rechazada\"") << etiqueta;
    EXPECT_EQ(app()->peticiones_propias(), tras_la_carga)
        << etiqueta << ": the frame reached the scheme";
  }
  // From the panel (another origin), and from a frame of a third one, the
  // frame would be opaque: its request never reaches the program's scheme.
  auto v = en_la_portada("main");
  ASSERT_TRUE(v);
  const std::string otra = R"(
    const f = document.createElement('iframe');
    const cargado = new Promise(r => { f.onload = () => r('cargado'); f.onerror = () => r('error'); });
    f.src = 'quillora://localhost/';
    document.body.appendChild(f);
    return await Promise.race([cargado, new Promise(r => setTimeout(() => r('sin carga'), 2000))]);)";
  uint64_t propias = app()->peticiones_propias();
  auto r = prueba::llamar_js(*v, otra);
  EXPECT_TRUE(r) << r.error();
  (void)en_marco(*v, ajeno() + "/marco", "", otra);
  EXPECT_EQ(app()->peticiones_propias(), propias);
}

int main(int argc, char** argv) { return correr_con_el_servidor(argc, argv); }

// Updates driven by a real WebKit page in window "main": the program's own
// configuration and plug-ins, the updater settings pointed at a real HTTPS
// server on 127.0.0.1 and a test key, the facilities reached through
// window.quillora.invoke.
// con el programa
// con la red de prueba
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ayuda/firmas.hpp"
#include "ayuda/red_del_actualizador.hpp"
#include "ayuda/servidor_https.hpp"
#include "ayuda_gtk.hpp"
#include "con_el_programa.hpp"
#include "config/configuracion.hpp"
#include "config/seguridad.hpp"
#include "kit/actualizador/actualizador.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "src/main/arranque.hpp"

using prueba::app;
namespace fs = std::filesystem;

namespace {

// The address `principal()` waits for before a test talks to the page; `main` gives window 0 this
// same address, so the two must stay equal.
constexpr const char* pagina_propia = "quillora://localhost/";
// The only manifest path `servir` answers. The first test checks that the last request hit it, so
// the updater must ask for exactly this target, whose trailing 0.6.2 is the version the tests
// expect as current.
const std::string camino = "/api/escritorio/actualizacion/darwin/x86_64/0.6.2";

// Made once per process on first call. `main` hands its public half to the updater settings and
// `servir` signs with it, so every signature the server gives out is checked against the same key.
ayuda::ClaveDePrueba& clave() {
  static ayuda::ClaveDePrueba c = ayuda::nueva_clave();
  return c;
}
// One server for the whole run: `main` puts `base()` in the settings and `servir` builds the
// download URL from it, so both must see this single instance.
ayuda::ServidorHttps& servidor() {
  static ayuda::ServidorHttps s;
  return s;
}
// The bytes of /bin/true, read once. They are served as the update and expected verbatim in the
// installed program. The second test flips byte 300, so this must be longer than 300 bytes.
const std::string& paquete() {
  static const std::string p = [] {
    std::ifstream f("/bin/true", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();
  return p;
}

// Reads the whole file as raw bytes; the install check compares exact contents, so no text-mode
// translation is allowed.
std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The install goes to a folder of the test's, never over the test program.
struct Destino {
  fs::path carpeta, programa;
  Destino() {
    std::string plantilla = (fs::temp_directory_path() / "quillora-e2e-XXXXXX").string();
    carpeta = mkdtemp(plantilla.data());
    programa = carpeta / "quillora";
    std::ofstream(programa) << "viejo";
    app()->gestionar(std::make_shared<kit::actualizador::DestinoDeInstalacion>(
        kit::actualizador::DestinoDeInstalacion{programa}));
  }
  // Removes the folder and everything in it, downloaded or installed files included.
  ~Destino() { fs::remove_all(carpeta); }
};

// Returns null only when there is no "main" window. A page that never reaches its URL or never
// finishes loading is reported as a failed expectation, but the window is still returned.
std::shared_ptr<kit::Ventana> principal() {
  auto v = app()->ventana("main");
  if (!v) return nullptr;
  EXPECT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  EXPECT_TRUE(prueba::esperar_carga(*v));
  return v;
}

// The text is made in the page: what comes back from a page as a value may
// have its keys in another order than the page had them.
std::string invocar(kit::Ventana& v, const std::string& comando, const std::string& args = "{}") {
  // The page builds and stringifies `{ok: …}` or `{error: …}` itself, so the key order is fixed.
  // `llamar_js` then hands that string back JSON-encoded, so it is parsed once to unwrap it. For
  // example, an invoke resolving to null comes back as {"ok":null}.
  auto r = prueba::llamar_js(
      v, "let r; try { r = {ok: await window.quillora.invoke(" + kit::json::cadena(comando) + ", " +
             args + ")}; } catch (e) { r = {error: e}; } return JSON.stringify(r);");
  // The script itself failed to run or return; the error text is kept so the mismatch shows up in
  // the assertion message.
  if (!r) return "sin respuesta: " + r.error();
  auto texto = kit::json::analizar(*r);
  const auto* s = texto ? std::get_if<std::string>(&texto->v) : nullptr;
  return s ? *s : "sin respuesta: " + *r;
}

// Each call sets up both routes. The manifest always carries the signature of `paquete()`, not of
// `bytes`, so serving different bytes yields a package whose signature does not match. The url
// points back at /quillora on this same server.
void servir(std::string_view version, const std::string& bytes) {
  servidor().ruta(
      camino,
      ayuda::Ruta{200,
                  {{"Content-Type", "application/json"}},
                  kit::formatear(R"({"version":{},"notes":"Novedades","url":{},"signature":{}})",
                                 kit::json::cadena(version),
                                 kit::json::cadena(servidor().base() + "/quillora"),
                                 kit::json::cadena(ayuda::firmar(clave(), paquete(), true)))});
  // The package body itself, plain 200 with no headers.
  servidor().ruta("/quillora", ayuda::Ruta{200, {}, bytes});
}

}  // namespace

TEST(Actualizacion, LaPaginaCompruebaDescargaEInstala) {
  auto v = principal();
  ASSERT_TRUE(v);
  Destino destino;
  // 0.7.0 is above the current 0.6.2, so the check reports an update.
  servir("0.7.0", paquete());

  // The update object is reduced in the page to four fields. `recurso` is a numeric handle that
  // `descargar`, `instalar` and `liberar` take back.
  auto r = prueba::llamar_js(*v, R"(
    const u = await window.quillora.invoke('plataforma:actualizador|comprobar');
    return {version: u.version, actual: u.versionActual, notas: u.notas, recurso: u.recurso};)");
  ASSERT_TRUE(r) << r.error();
  auto valor = kit::json::analizar(*r);
  ASSERT_TRUE(valor) << *r;
  EXPECT_EQ(std::get<std::string>(valor->buscar("version")->v), "0.7.0");
  EXPECT_EQ(std::get<std::string>(valor->buscar("actual")->v), "0.6.2");
  EXPECT_EQ(std::get<std::string>(valor->buscar("notas")->v), "Novedades");
  auto id = std::get<kit::json::Numero>(valor->buscar("recurso")->v).sin_signo;
  EXPECT_EQ(servidor().peticiones().back().camino, camino);

  // The download reports to the page while it runs.
  ASSERT_EQ(prueba::llamar_js(*v,
                              "window.__pasos = []; await window.quillora.listen('act:progreso', "
                              "e => window.__pasos.push(e.carga.tipo)); return true;")
                .value_or(""),
            "true");
  // Resolves with null while the progress events are still queued, hence the polling below.
  EXPECT_EQ(invocar(*v, "plataforma:actualizador|descargar",
                    kit::formatear("{recurso: {}, evento: 'act:progreso'}", id)),
            R"({"ok":null})");
  EXPECT_EQ(leer(destino.programa), "viejo") << "a download alone replaces nothing";
  // `evaluar` returns the joined text JSON-encoded, which is why the quotes are part of the prefix
  // and suffix.
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    auto pasos = prueba::evaluar(*v, "window.__pasos.join(',')").value_or("");
    return pasos.starts_with("\"inicio,progreso") && pasos.ends_with(",fin\"");
  })) << prueba::evaluar(*v, "window.__pasos.join(',')").value_or("");
  EXPECT_EQ(invocar(*v, "plataforma:actualizador|instalar", kit::formatear("{recurso: {}}", id)),
            R"({"ok":null})");
  EXPECT_EQ(leer(destino.programa), paquete());
  // Releases the handle once install has used it.
  EXPECT_EQ(invocar(*v, "plataforma:recurso|liberar", kit::formatear("{recurso: {}}", id)),
            R"({"ok":null})");
  // The exit stays out of the pages' reach.
  EXPECT_EQ(invocar(*v, "plataforma:proceso|salir"),
            R"({"error":"Command plataforma:proceso|salir not allowed by ACL"})");
}

TEST(Actualizacion, SinNovedadAlteradaOSinHttps) {
  auto v = principal();
  ASSERT_TRUE(v);
  Destino destino;
  // Same version as the running one: the check resolves to null, meaning no update.
  servir("0.6.2", paquete());
  EXPECT_EQ(invocar(*v, "plataforma:actualizador|comprobar"), R"({"ok":null})");

  std::string alterado = paquete();
  // Flips the lowest bit of one byte. The manifest still signs the unaltered package, so
  // verification of the download must fail and the program must stay "viejo".
  alterado[300] ^= 1;
  servir("0.6.3", alterado);
  auto r = prueba::llamar_js(*v, R"(
    const u = await window.quillora.invoke('plataforma:actualizador|comprobar');
    try { await window.quillora.invoke('plataforma:actualizador|descargar_e_instalar', {recurso: u.recurso}); return 'instalada'; }
    catch (e) { return e; })");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("signature does not verify"), std::string::npos) << *r;
  EXPECT_EQ(leer(destino.programa), "viejo");

  // Settings whose endpoint is plain http: the page gets the exact text.
  auto* ajustes = app()->estado<kit::AjustesDelActualizador>();
  ASSERT_TRUE(ajustes);
  // A copy, so only the endpoint changes and the key and other fields stay as `main` built them.
  kit::AjustesDelActualizador llanos = *ajustes;
  // The {{target}} placeholder is left for the updater to fill; only the scheme matters here.
  llanos.puntos_de_consulta = {"http://127.0.0.1:" + std::to_string(servidor().puerto()) +
                               "/{{target}}"};
  // Kept apart to be handed back at the end, so later tests run with the https settings again.
  auto originales = std::make_shared<kit::AjustesDelActualizador>(*ajustes);
  app()->gestionar(std::make_shared<kit::AjustesDelActualizador>(llanos));
  EXPECT_EQ(
      invocar(*v, "plataforma:actualizador|comprobar"),
      R"({"error":"The configured updater endpoint must use a secure protocol like `https`."})");
  app()->gestionar(originales);
}

TEST(Actualizacion, OtrasInstalacionesDesdeLaPagina) {
  auto v = principal();
  ASSERT_TRUE(v);
  EXPECT_EQ(invocar(*v, "plataforma:aplicacion|version"), R"({"ok":"0.6.2"})");
  EXPECT_EQ(invocar(*v, "plataforma:ventana|titulo"), R"({"ok":"Quillora v0.6.2"})");
  EXPECT_EQ(invocar(*v, "plataforma:ventana|tamano_interior"),
            R"({"ok":{"ancho":1440,"alto":900}})");
  EXPECT_EQ(invocar(*v, "plataforma:ventana|visible"), R"({"ok":true})");
  // '/a', 'b', '../c' join to /a/b/../c, which is normalized to /a/c.
  EXPECT_EQ(invocar(*v, "plataforma:ruta|unir", "{rutas: ['/a', 'b', '../c']}"),
            R"({"ok":"/a/c"})");
  EXPECT_EQ(invocar(*v, "plataforma:menu|nuevo"),
            R"({"error":"menus are not supported on this system"})");
}

int main(int argc, char** argv) {
  // The test CA must be trusted before anything contacts the HTTPS server.
  ayuda::confiar_en_autoridad_del_actualizador(ayuda::certificados_de_prueba().ca_pem);
  auto contexto = quillora::generar_contexto(quillora::recursos_incrustados());
  // Exit code 2 tells a setup failure apart from failing tests.
  if (!contexto) return 2;
  contexto->ventanas.at(0).url = pagina_propia;
  // The updater's settings as the configuration builds them, for the test
  // server and the test key.
  contexto->ajustes_de_complementos["updater"] =
      quillora::ajustes_del_actualizador(servidor().base(), clave().publica_base64);
  // A separate unique folder for the run's guard, removed once the run returns.
  std::string plantilla = (fs::temp_directory_path() / "quillora-e2e-guardia-XXXXXX").string();
  fs::path carpeta = mkdtemp(plantilla.data());
  int estado = prueba::correr_con_guardia_propia(argc, argv, std::move(*contexto), carpeta);
  fs::remove_all(carpeta);
  return estado;
}

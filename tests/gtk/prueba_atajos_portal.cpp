// Global shortcuts on a Wayland session: a stand-in for the desktop portal
// (portal_sustituto.py) on the test's private session bus, or Debian's real
// frontend with a stand-in desktop behind it (backend_sustituto.py), the
// program's configurar_atajos called by its own page in window "main", and
// the effects call to a real HTTPS server on 127.0.0.1. The service decides
// once per run how to reach the desktop, so the program runs once per kind
// of session:
//   --portal completo        a frontend of 1.16's kind with GlobalShortcuts (the default)
//   --portal actual          a current frontend: the program must name itself first
//   --portal actual-sin-app  a current frontend that does not know the program
//   --portal real            Debian's xdg-desktop-portal, a stand-in desktop behind it
//   --portal sin-interfaz    a portal without GlobalShortcuts
//   --portal ninguno         no portal: a bus of its own, where none can be started
// con el programa
// con la red de prueba
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ayuda/servidor_https.hpp"
#include "ayuda_gtk.hpp"
#include "con_el_programa.hpp"
#include "config/configuracion.hpp"
#include "config/seguridad.hpp"
#include "kit/base/json.hpp"
#include "kit/gtk/gtk.hpp"
#include "src/main/arranque.hpp"

using prueba::app;

void reiniciar_portal();
namespace fs = std::filesystem;

namespace {

constexpr const char* pagina_propia = "quillora://localhost/";
constexpr std::string_view aviso =
    "los atajos solo funcionan mientras Quillora tiene el foco: the desktop portal offers no "
    "org.freedesktop.portal.GlobalShortcuts: ";
constexpr std::string_view quitados =
    "el escritorio quitó los atajos hasta la próxima configuración: ";

std::string modo = "completo";
fs::path carpeta;  // the stand-ins' record and ready files
fs::path conversacion_del_portal() { return carpeta / "portal.jsonl"; }
// Who answers org.quillora.Prueba: the stand-in portal, or the stand-in
// desktop behind the real frontend.
std::string destino_de_prueba = "org.freedesktop.portal.Desktop";

ayuda::ServidorHttps& servidor() {
  static ayuda::ServidorHttps s;
  return s;
}

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lineas(const std::string& texto) {
  std::vector<std::string> r;
  size_t i = 0;
  while (i < texto.size()) {
    size_t fin = texto.find('\n', i);
    if (fin == std::string::npos) fin = texto.size();
    r.push_back(texto.substr(i, fin - i));
    i = fin + 1;
  }
  return r;
}

std::string texto(const kit::json::Valor& v, std::string_view clave) {
  const auto* m = v.buscar(clave);
  if (!m) return "<" + std::string(clave) + " missing>";
  if (const auto* s = std::get_if<std::string>(&m->v)) return *s;
  return kit::json::escribir(*m);
}
// The calls the stand-in saw, one JSON object each; a current frontend's
// Register left out unless asked for.
std::vector<kit::json::Valor> conversacion(bool con_registro = false) {
  std::vector<kit::json::Valor> r;
  for (const auto& l : lineas(leer(conversacion_del_portal()))) {
    auto v = kit::json::analizar(l);
    EXPECT_TRUE(v) << l;
    if (v && (con_registro || texto(*v, "metodo") != "Register")) r.push_back(std::move(*v));
  }
  return r;
}

// The shortcut log's messages (stamp left out).
std::vector<std::string> registro() {
  auto carpeta = app()->carpeta_de_registros();
  if (!carpeta) return {};
  std::vector<std::string> r;
  for (auto& l : lineas(leer(*carpeta / "atajos.log"))) {
    auto i = l.find("] ");
    r.push_back(i == std::string::npos ? l : l.substr(i + 2));
  }
  return r;
}
size_t veces_en_el_registro(std::string_view prefijo) {
  size_t n = 0;
  for (const auto& l : registro()) n += l.starts_with(prefijo);
  return n;
}

// Activar or Desactivar of the stand-in: the session it signalled for.
kit::Resultado<std::string> al_portal(const char* metodo, const std::string& id) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return std::unexpected(std::string(e->message));
  GVariant* r = g_dbus_connection_call_sync(
      bus, destino_de_prueba.c_str(), "/org/quillora/Prueba", "org.quillora.Prueba", metodo,
      id.empty() ? nullptr : g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  g_object_unref(bus);
  if (!r) {
    std::string m = e->message;
    g_error_free(e);
    return std::unexpected(m);
  }
  const gchar* sesion = nullptr;
  g_variant_get(r, "(&o)", &sesion);
  std::string s = sesion;
  g_variant_unref(r);
  return s;
}

// Retener(si) or Responder() of the stand-in desktop; Responder's count.
kit::Resultado<unsigned> al_escritorio(const char* metodo, std::optional<bool> si = std::nullopt) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return std::unexpected(std::string(e->message));
  GVariant* r = g_dbus_connection_call_sync(
      bus, destino_de_prueba.c_str(), "/org/quillora/Prueba", "org.quillora.Prueba", metodo,
      si ? g_variant_new("(b)", *si) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  g_object_unref(bus);
  if (!r) {
    std::string m = e->message;
    g_error_free(e);
    return std::unexpected(m);
  }
  unsigned n = 0;
  if (g_variant_is_of_type(r, G_VARIANT_TYPE("(u)"))) g_variant_get(r, "(u)", &n);
  g_variant_unref(r);
  return n;
}

// The conversation's entries of one method, from entry `desde` on.
// `desde` counts every entry, Register included (see cuantas).
std::vector<kit::json::Valor> llamadas(std::string_view metodo, size_t desde = 0) {
  auto c = conversacion(true);
  std::vector<kit::json::Valor> r;
  for (size_t i = desde; i < c.size(); ++i)
    if (texto(c[i], "metodo") == metodo) r.push_back(c[i]);
  return r;
}

size_t cuantas() { return conversacion(true).size(); }

// Whether the conversation holds, from `desde` on, a call of `metodo` whose
// `clave` is `valor`.
bool hay(std::string_view metodo, std::string_view clave, const std::string& valor, size_t desde) {
  for (const auto& l : llamadas(metodo, desde))
    if (texto(l, clave) == valor) return true;
  return false;
}

std::shared_ptr<kit::Ventana> principal() {
  auto v = app()->ventana("main");
  if (!v) return nullptr;
  EXPECT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  EXPECT_TRUE(prueba::esperar_carga(*v));
  return v;
}

std::string texto_de_js(const kit::Resultado<std::string>& r) {
  if (!r) return "sin respuesta: " + r.error();
  auto t = kit::json::analizar(*r);
  const std::string* s = t ? std::get_if<std::string>(&t->v) : nullptr;
  return s ? *s : *r;
}

// The page's call of configurar_atajos, written in one fixed order:
// fallidos as [atajo, motivo].
std::string js_de_configurar(const std::string& lista) {
  std::string args = R"({"lista":)" + lista + R"(,"token":"ficha-secreta","baseUrl":)" +
                     kit::json::cadena(servidor().base()) + "}";
  return "window.quillora.invoke('configurar_atajos', " + args +
         ").then(r => JSON.stringify([r.puestos, r.fallidos.map(f => [f.atajo, f.motivo]), "
         "r.conToken]), e => String(e))";
}

// configurar_atajos from the program's own page: its answer as JSON text.
std::string configurar(const std::string& lista) {
  auto v = principal();
  if (!v) return "no window";
  return texto_de_js(prueba::llamar_js(*v, "return await " + js_de_configurar(lista) + ";"));
}

// Another command from the page, awaited: its answer as JSON text.
std::string invocar(const std::string& comando) {
  auto v = principal();
  if (!v) return "no window";
  return texto_de_js(
      prueba::llamar_js(*v, "try { return JSON.stringify(await window.quillora.invoke('" + comando +
                                "')); } catch (e) { return String(e); }"));
}

std::vector<ayuda::PeticionRecibida> efectos_pedidos() {
  std::vector<ayuda::PeticionRecibida> r;
  for (auto& p : servidor().peticiones())
    if (p.camino == "/api/efectos/disparar") r.push_back(p);
  return r;
}

// Whether another X client can grab the key: no X11 grab of ours holds it.
bool libre_en_x11(unsigned codigo, unsigned mascara) {
  Display* d = XOpenDisplay(nullptr);
  static bool fallo;
  fallo = false;
  XSync(d, False);
  auto anterior = XSetErrorHandler([](Display*, XErrorEvent*) {
    fallo = true;
    return 0;
  });
  XGrabKey(d, static_cast<int>(codigo), mascara, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  XSync(d, False);
  XSetErrorHandler(anterior);
  XCloseDisplay(d);
  return !fallo;
}
constexpr unsigned tecla_k = 45;  // KeyK's X key code

}  // namespace

// ------------------------------------------------ a desktop with the portal

TEST(PortalCompleto, ElEscritorioVinculaLaListaYUnAtajoDisparaSuEfecto) {
  servidor().ruta("/api/efectos/disparar", {200, {}, "ok"});
  std::string respuesta = configurar(R"([
    {"atajo":"Ctrl+Shift+K","efectoId":"aplausos","nombre":"Aplausos"},
    {"atajo":"Super+F12","efectoId":"confeti","nombre":"Confeti"},
    {"atajo":"Alt+A","efectoId":"a","nombre":"Escribe"},
    {"atajo":"Ctrl+F21","efectoId":"f21","nombre":"Sin código"},
    {"atajo":"Ctrl+F13","efectoId":"sirena","nombre":"Sirena"},
    {"atajo":"shift + ctrl + k","efectoId":"otra","nombre":"Repetida"}])");
  EXPECT_EQ(
      respuesta,
      R"([["Ctrl+Shift+K","Ctrl+F13","shift + ctrl + k"],[)"
      R"(["Super+F12","Unable to register hotkey: the desktop did not bind super+F12"],)"
      R"(["Alt+A","escribe símbolos: se desactivó para que se pueda teclear. Vuelve a grabarlo con Ctrl o Cmd."],)"
      R"(["Ctrl+F21","Unable to register hotkey: Unknown scancode for F21"]],true])");

  // The conversation: a session, then one bind of every distinct
  // combination that reached the service, each with its name and the
  // trigger of its physical key (F13 carries XF86Tools on the stock keymap).
  auto c = conversacion();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(texto(c[0], "metodo"), "CreateSession");
  const auto* opciones = c[0].buscar("opciones");
  ASSERT_TRUE(opciones);
  EXPECT_TRUE(opciones->buscar("handle_token"));
  EXPECT_TRUE(opciones->buscar("session_handle_token"));
  EXPECT_EQ(texto(c[1], "metodo"), "BindShortcuts");
  EXPECT_EQ(texto(c[1], "sesion"), texto(c[0], "sesion"));
  EXPECT_EQ(
      texto(c[1], "atajos"),
      R"([["control+F13",{"description":"Sirena","preferred_trigger":"CTRL+XF86Tools"}],)"
      R"(["shift+control+KeyK",{"description":"Aplausos","preferred_trigger":"CTRL+SHIFT+k"}],)"
      R"(["super+F12",{"description":"Confeti","preferred_trigger":"LOGO+F12"}]])");
  EXPECT_TRUE(texto(c[1], "ventana").starts_with("x11:")) << texto(c[1], "ventana");
  EXPECT_TRUE(c[1].buscar("opciones") && c[1].buscar("opciones")->buscar("handle_token"));
  // Nothing was grabbed on X11.
  EXPECT_TRUE(libre_en_x11(tecla_k, ControlMask | ShiftMask));

  // The desktop's Activated reaches the press handler: the effect is posted.
  ASSERT_TRUE(al_portal("Activar", "shift+control+KeyK"));
  ASSERT_TRUE(servidor().esperar_peticiones(1));
  auto p = efectos_pedidos();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].metodo, "POST");
  EXPECT_EQ(p[0].cuerpo, R"({"efectoId":"aplausos"})");
  EXPECT_EQ(p[0].encabezado("authorization"), "Bearer ficha-secreta");

  // Every Activated is a press, with a Deactivated between or not (a
  // desktop may report a tap as one event); a Deactivated fires nothing.
  ASSERT_TRUE(al_portal("Activar", "shift+control+KeyK"));
  ASSERT_TRUE(al_portal("Desactivar", "shift+control+KeyK"));
  ASSERT_TRUE(al_portal("Activar", "shift+control+KeyK"));
  ASSERT_TRUE(al_portal("Activar", "control+F13"));
  ASSERT_TRUE(prueba::esperar_hasta([] { return veces_en_el_registro("PULSADO → Sirena") == 1; }));
  EXPECT_EQ(veces_en_el_registro("PULSADO → Aplausos"), 3u);
  ASSERT_TRUE(servidor().esperar_peticiones(4));
  EXPECT_EQ(efectos_pedidos().size(), 4u);
  EXPECT_TRUE(prueba::esperar_hasta([] { return veces_en_el_registro("respuesta 200 en ") == 4; }));

  auto log = registro();
  auto tiene = [&](const std::string& l) { return std::ranges::find(log, l) != log.end(); };
  EXPECT_TRUE(tiene("puesto Ctrl+Shift+K → Aplausos"));
  EXPECT_TRUE(
      tiene("FALLÓ Super+F12 → Unable to register hotkey: the desktop did not bind super+F12"));
  EXPECT_EQ(veces_en_el_registro("los atajos solo funcionan"), 0u);
}

TEST(PortalCompleto, OtraConfiguracionCierraLaSesionAnterior) {
  configurar(R"([{"atajo":"Ctrl+Shift+K","efectoId":"aplausos","nombre":"Aplausos"}])");
  auto antes = conversacion();
  ASSERT_GE(antes.size(), 2u);
  std::string vieja = texto(antes.back(), "sesion");

  std::string respuesta =
      configurar(R"([{"atajo":"Ctrl+Alt+J","efectoId":"jota","nombre":"Jota"}])");
  EXPECT_EQ(respuesta, R"([["Ctrl+Alt+J"],[],true])");
  auto c = conversacion();
  ASSERT_EQ(c.size(), antes.size() + 3);
  EXPECT_EQ(texto(c[antes.size()], "metodo"), "Session.Close");
  EXPECT_EQ(texto(c[antes.size()], "sesion"), vieja);
  EXPECT_EQ(texto(c[antes.size() + 1], "metodo"), "CreateSession");
  EXPECT_EQ(texto(c[antes.size() + 2], "metodo"), "BindShortcuts");
  EXPECT_EQ(texto(c[antes.size() + 2], "atajos"),
            R"([["control+alt+KeyJ",{"description":"Jota","preferred_trigger":"CTRL+ALT+j"}]])");

  // The old shortcut is gone with its session; the new one fires.
  EXPECT_FALSE(al_portal("Activar", "shift+control+KeyK"));
  size_t antes_de_pulsar = veces_en_el_registro("PULSADO → Jota");
  auto sesion = al_portal("Activar", "control+alt+KeyJ");
  ASSERT_TRUE(sesion);
  EXPECT_EQ(*sesion, texto(c.back(), "sesion"));
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return veces_en_el_registro("PULSADO → Jota") == antes_de_pulsar + 1; }));
  // The call ends before the test does: the process must not exit under it.
  EXPECT_TRUE(prueba::esperar_hasta([] {
    auto p = efectos_pedidos();
    return !p.empty() && p.back().cuerpo == R"({"efectoId":"jota"})";
  }));
  EXPECT_TRUE(prueba::esperar_hasta(
      [&] { return veces_en_el_registro("respuesta ") == veces_en_el_registro("PULSADO → "); }));

  // An empty list closes the session and asks the desktop for nothing.
  EXPECT_EQ(configurar("[]"), R"([[],[],true])");
  auto despues = conversacion();
  ASSERT_EQ(despues.size(), c.size() + 1);
  EXPECT_EQ(texto(despues.back(), "metodo"), "Session.Close");
  EXPECT_TRUE(app()->atajos_globales().registradas().empty());
}

// ------------------------------------------- a current frontend (1.19 and later)

TEST(PortalActual, SeNombraUnaVezAntesDeSuPrimeraLlamada) {
  ASSERT_EQ(configurar(R"([{"atajo":"Ctrl+Alt+R","efectoId":"r","nombre":"Erre"}])"),
            R"([["Ctrl+Alt+R"],[],true])");
  auto c = conversacion(true);
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(texto(c[0], "metodo"), "Register");
  EXPECT_EQ(texto(c[0], "app_id"), "com.brenwick.quillora");
  EXPECT_EQ(llamadas("Register").size(), 1u) << "once per connection";
  for (const auto& s : llamadas("CreateSession")) {
    EXPECT_EQ(texto(s, "remitente"), texto(c[0], "remitente"));
    EXPECT_FALSE(s.buscar("rehusada")) << "no session was refused";
  }
}

// ------------------------- what a desktop does on its own, whatever the frontend

// The desktop asks its user: meanwhile the loop answers other calls, and
// configurar_atajos answers when the desktop has.
TEST(PortalEscritorio, ElBucleSigueMientrasElEscritorioPregunta) {
  auto v = principal();
  ASSERT_TRUE(v);
  ASSERT_TRUE(al_escritorio("Retener", true));
  size_t vinculos = llamadas("BindShortcuts").size();
  ASSERT_EQ(
      texto_de_js(prueba::llamar_js(
          *v, "window.__configurado = undefined; " +
                  js_de_configurar(R"([{"atajo":"Ctrl+Alt+P","efectoId":"p","nombre":"Pe"}])") +
                  ".then(r => { window.__configurado = r; }); return 'pedido';")),
      "pedido");
  ASSERT_TRUE(
      prueba::esperar_hasta([&] { return llamadas("BindShortcuts").size() == vinculos + 1; }));

  // The desktop has not answered: other commands are answered meanwhile.
  EXPECT_EQ(invocar("version_de_la_app"), R"("0.6.2")");
  EXPECT_TRUE(invocar("estado_de_atajos").starts_with(R"({"puestos":)"));
  EXPECT_EQ(texto_de_js(prueba::llamar_js(*v, "return String(window.__configurado);")),
            "undefined");

  auto respondidas = al_escritorio("Responder");
  ASSERT_TRUE(respondidas) << respondidas.error();
  EXPECT_EQ(*respondidas, 1u);
  ASSERT_TRUE(prueba::esperar_hasta([&] {
    return texto_de_js(prueba::llamar_js(*v, "return String(window.__configurado);")) !=
           "undefined";
  }));
  EXPECT_EQ(texto_de_js(prueba::llamar_js(*v, "return window.__configurado;")),
            R"([["Ctrl+Alt+P"],[],true])");
  ASSERT_TRUE(al_escritorio("Retener", false));
  size_t antes = veces_en_el_registro("PULSADO → Pe");
  ASSERT_TRUE(al_portal("Activar", "control+alt+KeyP"));
  EXPECT_TRUE(
      prueba::esperar_hasta([&] { return veces_en_el_registro("PULSADO → Pe") == antes + 1; }));
}

// A desktop that never answers: the request is closed (its dialog goes) and
// so is the session, so that a late bind fires nothing.
TEST(PortalEscritorio, SinRespuestaSeCierranLaPeticionYLaSesion) {
  ASSERT_TRUE(al_escritorio("Retener", true));
  kit::gtk::fijar_limite_de_respuesta_del_portal(std::chrono::seconds(10));
  size_t desde = cuantas();
  EXPECT_EQ(configurar(R"([{"atajo":"Ctrl+Alt+L","efectoId":"l","nombre":"Ele"}])"),
            R"([[],[["Ctrl+Alt+L","Unable to register hotkey: the desktop did not bind )"
            R"(control+alt+KeyL: no answer within 10 s"]],true])");
  kit::gtk::fijar_limite_de_respuesta_del_portal(std::chrono::seconds(60));
  auto vinculos = llamadas("BindShortcuts", desde);
  ASSERT_EQ(vinculos.size(), 1u);
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    return hay("Request.Close", "peticion", texto(vinculos[0], "peticion"), desde);
  })) << texto(vinculos[0], "peticion");
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    return hay("Session.Close", "sesion", texto(vinculos[0], "sesion"), desde);
  })) << texto(vinculos[0], "sesion");
  // The user answers after all: nothing is left to bind.
  EXPECT_EQ(al_escritorio("Responder").value_or(99), 0u);
  ASSERT_TRUE(al_escritorio("Retener", false));
  EXPECT_FALSE(al_portal("Activar", "control+alt+KeyL"));
  EXPECT_EQ(invocar("estado_de_atajos"),
            R"({"puestos":[],"fallidos":[{"atajo":"Ctrl+Alt+L","motivo":"Unable to register )"
            R"(hotkey: the desktop did not bind control+alt+KeyL: no answer within 10 s"}],)"
            R"("conToken":true})");
}

// The desktop closes the session: one line says so, the status stays, and
// the next apply has nothing to remove.
TEST(PortalEscritorio, UnaSesionQueElEscritorioCierraSeAnotaUnaVez) {
  ASSERT_EQ(configurar(R"([{"atajo":"Ctrl+Alt+M","efectoId":"m","nombre":"Eme"}])"),
            R"([["Ctrl+Alt+M"],[],true])");
  std::string linea = std::string(quitados) + "the desktop closed the shortcuts' session";
  size_t lineas_antes = veces_en_el_registro(linea);
  auto cerrada = al_portal("CerrarSesion", "");
  ASSERT_TRUE(cerrada) << cerrada.error();
  ASSERT_TRUE(
      prueba::esperar_hasta([&] { return veces_en_el_registro(linea) == lineas_antes + 1; }));
  EXPECT_EQ(invocar("estado_de_atajos"),
            R"({"puestos":["Ctrl+Alt+M"],"fallidos":[],"conToken":true})");

  size_t desde = cuantas();
  ASSERT_EQ(configurar(R"([{"atajo":"Ctrl+Alt+M","efectoId":"m","nombre":"Eme"}])"),
            R"([["Ctrl+Alt+M"],[],true])");
  EXPECT_TRUE(llamadas("Session.Close", desde).empty());
  EXPECT_EQ(llamadas("CreateSession", desde).size(), 1u);
  EXPECT_EQ(veces_en_el_registro("no se pudieron quitar"), 0u);
  EXPECT_EQ(veces_en_el_registro(linea), lineas_antes + 1);
  size_t antes = veces_en_el_registro("PULSADO → Eme");
  ASSERT_TRUE(al_portal("Activar", "control+alt+KeyM"));
  EXPECT_TRUE(
      prueba::esperar_hasta([&] { return veces_en_el_registro("PULSADO → Eme") == antes + 1; }));
}

// The frontend restarts: one line, and the next apply starts afresh (a
// current frontend is told the program's name again).
TEST(PortalEscritorio, UnPortalQueSeReiniciaSeAnotaYSeEmpiezaDeNuevo) {
  ASSERT_EQ(configurar(R"([{"atajo":"Ctrl+Alt+N","efectoId":"n","nombre":"Ene"}])"),
            R"([["Ctrl+Alt+N"],[],true])");
  std::string linea = std::string(quitados) + "the desktop portal went away";
  size_t lineas_antes = veces_en_el_registro(linea);
  size_t registros = llamadas("Register").size();
  reiniciar_portal();
  ASSERT_TRUE(
      prueba::esperar_hasta([&] { return veces_en_el_registro(linea) == lineas_antes + 1; }));

  size_t desde = cuantas();
  ASSERT_EQ(configurar(R"([{"atajo":"Ctrl+Alt+N","efectoId":"n","nombre":"Ene"}])"),
            R"([["Ctrl+Alt+N"],[],true])");
  auto c = conversacion(true);
  EXPECT_TRUE(llamadas("Session.Close", desde).empty());
  EXPECT_EQ(veces_en_el_registro("no se pudieron quitar"), 0u);
  if (modo == "actual") {
    ASSERT_GT(c.size(), desde);
    EXPECT_EQ(texto(c[desde], "metodo"), "Register");
    EXPECT_EQ(llamadas("Register").size(), registros + 1);
  }
  size_t antes = veces_en_el_registro("PULSADO → Ene");
  ASSERT_TRUE(al_portal("Activar", "control+alt+KeyN"));
  EXPECT_TRUE(
      prueba::esperar_hasta([&] { return veces_en_el_registro("PULSADO → Ene") == antes + 1; }));
}

// --------------------------------------- Debian's real frontend, a desktop behind it

TEST(PortalReal, ElFrontalDeDebianLlevaLaConversacionAlEscritorio) {
  servidor().ruta("/api/efectos/disparar", {200, {}, "ok"});
  size_t desde = cuantas();
  EXPECT_EQ(
      configurar(R"([
    {"atajo":"Ctrl+Shift+K","efectoId":"aplausos","nombre":"Aplausos"},
    {"atajo":"Super+F12","efectoId":"confeti","nombre":"Confeti"},
    {"atajo":"Ctrl+F13","efectoId":"sirena","nombre":"Sirena"}])"),
      R"([["Ctrl+Shift+K","Ctrl+F13"],[)"
      R"(["Super+F12","Unable to register hotkey: the desktop did not bind super+F12"]],true])");
  // The frontend passed the program's session and shortcuts on to the
  // desktop (as a program on the host, with no app id of its own on 1.16).
  auto sesiones = llamadas("CreateSession", desde);
  auto vinculos = llamadas("BindShortcuts", desde);
  ASSERT_EQ(sesiones.size(), 1u);
  ASSERT_EQ(vinculos.size(), 1u);
  EXPECT_EQ(texto(sesiones[0], "app_id"), "");
  EXPECT_TRUE(texto(sesiones[0], "sesion").starts_with("/org/freedesktop/portal/desktop/session/"));
  EXPECT_EQ(texto(vinculos[0], "sesion"), texto(sesiones[0], "sesion"));
  EXPECT_TRUE(texto(vinculos[0], "ventana").starts_with("x11:"));
  EXPECT_NE(texto(vinculos[0], "atajos").find(R"(["shift+control+KeyK",{)"), std::string::npos)
      << texto(vinculos[0], "atajos");
  EXPECT_NE(texto(vinculos[0], "atajos").find(R"("preferred_trigger":"CTRL+XF86Tools")"),
            std::string::npos);

  // The desktop's Activated, relayed by the frontend: twice without a
  // Deactivated between, two presses.
  size_t pedidas = efectos_pedidos().size();
  ASSERT_TRUE(al_portal("Activar", "shift+control+KeyK"));
  ASSERT_TRUE(al_portal("Activar", "shift+control+KeyK"));
  EXPECT_TRUE(
      prueba::esperar_hasta([] { return veces_en_el_registro("PULSADO → Aplausos") == 2; }));
  EXPECT_TRUE(prueba::esperar_hasta([&] { return efectos_pedidos().size() == pedidas + 2; }));
  EXPECT_EQ(efectos_pedidos().back().encabezado("authorization"), "Bearer ficha-secreta");

  // Another apply closes the session, through the frontend, on the desktop.
  desde = cuantas();
  EXPECT_EQ(configurar(R"([{"atajo":"Ctrl+Alt+J","efectoId":"jota","nombre":"Jota"}])"),
            R"([["Ctrl+Alt+J"],[],true])");
  EXPECT_TRUE(hay("Session.Close", "sesion", texto(sesiones[0], "sesion"), desde));
  EXPECT_FALSE(al_portal("Activar", "shift+control+KeyK"));
}

// ------------------------------------- a desktop without the portal's shortcuts

TEST(SinPortal, LosAtajosVanPorX11YSeAvisaUnaVez) {
  servidor().ruta("/api/efectos/disparar", {200, {}, "ok"});
  std::string lista = R"([{"atajo":"Ctrl+Shift+K","efectoId":"aplausos","nombre":"Aplausos"}])";
  EXPECT_EQ(configurar(lista), R"([["Ctrl+Shift+K"],[],true])");
  EXPECT_EQ(configurar(lista), R"([["Ctrl+Shift+K"],[],true])");

  // The X11 grab holds it, and a press on the X server fires the effect.
  EXPECT_FALSE(libre_en_x11(tecla_k, ControlMask | ShiftMask));
  ASSERT_EQ(prueba::orden("xdotool key ctrl+shift+k"), 0);
  ASSERT_TRUE(servidor().esperar_peticiones(1));
  EXPECT_EQ(efectos_pedidos().at(0).cuerpo, R"({"efectoId":"aplausos"})");
  EXPECT_TRUE(prueba::esperar_hasta([] { return veces_en_el_registro("respuesta 200 en ") == 1; }));

  // One line says why, however many applies there are.
  std::string por_que(aviso);
  if (modo == "actual-sin-app")
    por_que =
        "los atajos solo funcionan mientras Quillora tiene el foco: the desktop portal refused "
        "the session: An app id is required (com.brenwick.quillora: App info not found for "
        "'com.brenwick.quillora')";
  EXPECT_EQ(veces_en_el_registro(por_que), 1u);
  auto log = registro();
  auto linea =
      std::ranges::find_if(log, [&](const std::string& l) { return l.starts_with(por_que); });
  ASSERT_NE(linea, log.end());
  if (modo != "actual-sin-app") {
    EXPECT_GT(linea->size(), aviso.size()) << "with the bus's own reason";
  }
  // It comes before the first apply's entries.
  auto puesto = std::ranges::find(log, "puesto Ctrl+Shift+K → Aplausos");
  EXPECT_LT(linea, puesto);
  if (modo == "actual-sin-app") {
    // The frontend was asked once, refused, and never asked again.
    auto c = conversacion(true);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(texto(c[0], "metodo"), "Register");
    EXPECT_EQ(texto(c[1], "metodo"), "CreateSession");
    EXPECT_EQ(texto(c[1], "rehusada"), "true");
  } else {
    EXPECT_TRUE(conversacion().empty()) << "the portal was never asked for shortcuts";
  }
}

namespace {

std::vector<std::string> argumentos_del_portal;   // the stand-in's, or the backend's
std::vector<std::string> argumentos_del_frontal;  // the real frontend's (real)
pid_t sustituto = 0;
pid_t frontal = 0;
pid_t bus_propio = 0;

pid_t lanzar(const std::vector<std::string>& args, const std::vector<std::string>& entorno = {},
             const fs::path& salida = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : entorno) putenv(const_cast<char*>(e.c_str()));
    if (!salida.empty()) {
      int fd = ::open(salida.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
    }
    std::vector<char*> a;
    for (auto& s : const_cast<std::vector<std::string>&>(args)) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    std::_Exit(127);
  }
  return pid;
}

void terminar(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

std::string dueno_del_portal() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return {};
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return {};
  const gchar* d = nullptr;
  g_variant_get(r, "(&s)", &d);
  std::string s = d;
  g_variant_unref(r);
  return s;
}

bool arrancar_sustituto() {
  fs::path listo = carpeta / "listo";
  fs::remove(listo);
  sustituto = lanzar(argumentos_del_portal);
  return prueba::esperar_hasta([&] { return fs::exists(listo) && fs::file_size(listo) > 0; },
                               std::chrono::seconds(15));
}

// The real frontend on this bus, with the stand-in desktop as its backend.
// On a loaded machine Debian's frontend may give up probing the stand-in
// desktop and come up with nothing to offer: it is started again then.
bool arrancar_frontal(const std::string& antes) {
  for (int intento = 0; intento < 3; ++intento) {
    if (intento > 0) terminar(frontal);
    frontal = lanzar(
        argumentos_del_frontal,
        {"XDG_DESKTOP_PORTAL_DIR=" + (carpeta / "portales").string(), "XDG_CURRENT_DESKTOP=prueba"},
        carpeta / "frontal.log");
    if (prueba::esperar_hasta(
            [&] {
              auto d = dueno_del_portal();
              return !d.empty() && d != antes;
            },
            std::chrono::seconds(30)))
      return true;
  }
  return false;
}

}  // namespace

void reiniciar_portal() {
  std::string antes = dueno_del_portal();
  if (modo == "real") {
    terminar(frontal);
    ASSERT_TRUE(arrancar_frontal(antes)) << leer(carpeta / "frontal.log");
    return;
  }
  terminar(sustituto);
  ASSERT_TRUE(arrancar_sustituto());
}

// A bus of its own with nothing to start on demand: Debian's portal, when
// installed, would otherwise be started for the first call.
bool bus_sin_servicios() {
  fs::path conf = carpeta / "bus.conf";
  std::ofstream(conf)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
         "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
         "<busconfig><type>session</type><listen>unix:dir="
      << carpeta.string()
      << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
         "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
         "</policy></busconfig>";
  fs::path direccion = carpeta / "bus.direccion";
  bus_propio = lanzar(
      {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + conf.string(), "--print-address=1"},
      {}, direccion);
  if (!prueba::esperar_hasta([&] { return leer(direccion).find('\n') != std::string::npos; },
                             std::chrono::seconds(15)))
    return false;
  std::string d = leer(direccion);
  setenv("DBUS_SESSION_BUS_ADDRESS", d.substr(0, d.find('\n')).c_str(), 1);
  return true;
}

int main(int argc, char** argv) {
  std::vector<char*> resto;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--portal" && i + 1 < argc) {
      modo = argv[++i];
      continue;
    }
    resto.push_back(argv[i]);
  }
  int n = static_cast<int>(resto.size());
  resto.push_back(nullptr);

  const char* tmp = std::getenv("QUILLORA_TMP_PRUEBA");
  std::string plantilla = (fs::path(tmp ? tmp : "/tmp") / "portal-XXXXXX").string();
  carpeta = mkdtemp(plantilla.data());
  // A Wayland session as far as the program can tell; GTK itself stays on X11.
  setenv("WAYLAND_DISPLAY", "wayland-quillora-prueba", 1);

  std::string filtro;
  if (modo == "completo") {
    filtro = "PortalCompleto.*:PortalEscritorio.*";
  } else if (modo == "actual") {
    filtro = "PortalCompleto.*:PortalActual.*:PortalEscritorio.*";
  } else if (modo == "real") {
    filtro = "PortalReal.*:PortalEscritorio.*";
  } else if (modo == "actual-sin-app" || modo == "sin-interfaz" || modo == "ninguno") {
    filtro = "SinPortal.*";
  } else {
    std::fprintf(stderr, "unknown --portal %s\n", modo.c_str());
    return 2;
  }

  if (modo == "ninguno" && !bus_sin_servicios()) {
    std::fprintf(stderr, "the private bus did not start\n");
    return 2;
  }
  if (modo == "real") {
    if (!fs::exists(QUILLORA_FRONTAL_DEL_PORTAL)) {
      std::fprintf(stderr, "%s is not installed: run scripts/instalar-dependencias\n",
                   QUILLORA_FRONTAL_DEL_PORTAL);
      return 2;
    }
    fs::create_directories(carpeta / "portales");
    std::ofstream(carpeta / "portales" / "prueba.portal")
        << "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.prueba\n"
           "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=prueba\n";
    destino_de_prueba = "org.freedesktop.impl.portal.desktop.prueba";
    argumentos_del_portal = {QUILLORA_PYTHON_DEL_SISTEMA,
                             QUILLORA_BACKEND_SUSTITUTO,
                             "--registro",
                             conversacion_del_portal().string(),
                             "--listo",
                             (carpeta / "listo").string(),
                             "--sin-vincular",
                             "LOGO+F12"};
    argumentos_del_frontal = {QUILLORA_FRONTAL_DEL_PORTAL, "--replace"};
  } else if (modo != "ninguno") {
    argumentos_del_portal = {QUILLORA_PYTHON_DEL_SISTEMA,
                             QUILLORA_PORTAL_SUSTITUTO,
                             "--registro",
                             conversacion_del_portal().string(),
                             "--listo",
                             (carpeta / "listo").string(),
                             "--sin-vincular",
                             "LOGO+F12"};
    if (modo == "sin-interfaz") argumentos_del_portal.push_back("--sin-interfaz");
    if (modo == "actual" || modo == "actual-sin-app")
      argumentos_del_portal.push_back("--registro-de-apps");
    if (modo == "actual-sin-app") {
      argumentos_del_portal.push_back("--app-instalada");
      argumentos_del_portal.push_back("org.otra.aplicacion");
    }
  }
  if (!argumentos_del_portal.empty() && !arrancar_sustituto()) {
    std::fprintf(stderr, "the stand-in portal did not start\n");
    terminar(sustituto);
    return 2;
  }
  if (modo == "real" && !arrancar_frontal("")) {
    std::fprintf(stderr, "the portal frontend did not start:\n%s\n",
                 leer(carpeta / "frontal.log").c_str());
    terminar(frontal);
    terminar(sustituto);
    return 2;
  }
  GTEST_FLAG_SET(filter, filtro);

  auto contexto = quillora::generar_contexto(quillora::recursos_incrustados());
  if (!contexto) return 2;
  contexto->ventanas.at(0).url = pagina_propia;
  int estado = prueba::correr_con_guardia_propia(n, resto.data(), std::move(*contexto), carpeta);
  terminar(frontal);
  terminar(sustituto);
  terminar(bus_propio);
  fs::remove_all(carpeta);
  return estado;
}

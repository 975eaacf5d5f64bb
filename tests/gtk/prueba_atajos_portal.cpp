// Global shortcuts on a Wayland session: a stand-in for the desktop portal
// (portal_sustituto.py) on the test's private session bus, the program's
// configurar_atajos called by its own page in window "main", and the effects
// call to a real HTTPS server on 127.0.0.1. The service decides once per run
// how to reach the desktop, so the program runs once per kind of session:
//   --portal completo      the portal with GlobalShortcuts (the default)
//   --portal sin-interfaz  a portal without it
//   --portal ninguno       no portal on the bus
// con el programa
// con la red de prueba
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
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
#include "config/configuracion.hpp"
#include "config/seguridad.hpp"
#include "kit/base/json.hpp"
#include "src/main/arranque.hpp"

using prueba::app;
namespace fs = std::filesystem;

namespace {

constexpr const char* pagina_propia = "quillora://localhost/";
constexpr std::string_view aviso =
    "los atajos solo funcionan mientras Quillora tiene el foco: the desktop portal offers no "
    "org.freedesktop.portal.GlobalShortcuts: ";

fs::path carpeta;  // the stand-in's record and ready files
fs::path conversacion_del_portal() { return carpeta / "portal.jsonl"; }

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

// The calls the stand-in saw, one JSON object each.
std::vector<kit::json::Valor> conversacion() {
  std::vector<kit::json::Valor> r;
  for (const auto& l : lineas(leer(conversacion_del_portal()))) {
    auto v = kit::json::analizar(l);
    EXPECT_TRUE(v) << l;
    if (v) r.push_back(std::move(*v));
  }
  return r;
}
std::string texto(const kit::json::Valor& v, std::string_view clave) {
  const auto* m = v.buscar(clave);
  if (!m) return "<" + std::string(clave) + " missing>";
  if (const auto* s = std::get_if<std::string>(&m->v)) return *s;
  return kit::json::escribir(*m);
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
  GVariant* r =
      g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/quillora/Prueba",
                                  "org.quillora.Prueba", metodo, g_variant_new("(s)", id.c_str()),
                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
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

std::shared_ptr<kit::Ventana> principal() {
  auto v = app()->ventana("main");
  if (!v) return nullptr;
  EXPECT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  EXPECT_TRUE(prueba::esperar_carga(*v));
  return v;
}

// configurar_atajos from the program's own page: its answer as JSON text.
std::string configurar(const std::string& lista) {
  auto v = principal();
  if (!v) return "no window";
  std::string args = R"({"lista":)" + lista + R"(,"token":"ficha-secreta","baseUrl":)" +
                     kit::json::cadena(servidor().base()) + "}";
  // Written in the page in one fixed order: fallidos as [atajo, motivo].
  auto r = prueba::llamar_js(
      *v, "try { const r = await window.quillora.invoke('configurar_atajos', " + args +
              "); return JSON.stringify([r.puestos, r.fallidos.map(f => [f.atajo, f.motivo]), "
              "r.conToken]); } catch (e) { return String(e); }");
  if (!r) return "sin respuesta: " + r.error();
  auto t = kit::json::analizar(*r);
  const std::string* s = t ? std::get_if<std::string>(&t->v) : nullptr;
  return s ? *s : *r;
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

  // Held down (a second Activated before the Deactivated) it counts once;
  // released, it fires again.
  ASSERT_TRUE(al_portal("Activar", "shift+control+KeyK"));
  ASSERT_TRUE(al_portal("Desactivar", "shift+control+KeyK"));
  ASSERT_TRUE(al_portal("Activar", "shift+control+KeyK"));
  ASSERT_TRUE(al_portal("Activar", "control+F13"));
  ASSERT_TRUE(prueba::esperar_hasta([] { return veces_en_el_registro("PULSADO → Sirena") == 1; }));
  EXPECT_EQ(veces_en_el_registro("PULSADO → Aplausos"), 2u);
  ASSERT_TRUE(servidor().esperar_peticiones(3));
  EXPECT_EQ(efectos_pedidos().size(), 3u);
  EXPECT_TRUE(prueba::esperar_hasta([] { return veces_en_el_registro("respuesta 200 en ") == 3; }));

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
  EXPECT_EQ(texto(c[antes.size()], "metodo"), "Close");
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
  EXPECT_EQ(texto(despues.back(), "metodo"), "Close");
  EXPECT_TRUE(app()->atajos_globales().registradas().empty());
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
  EXPECT_EQ(veces_en_el_registro(aviso), 1u);
  auto log = registro();
  auto linea = std::ranges::find_if(log, [](const std::string& l) { return l.starts_with(aviso); });
  ASSERT_NE(linea, log.end());
  EXPECT_GT(linea->size(), aviso.size()) << "with the bus's own reason";
  // It comes before the first apply's entries.
  auto puesto = std::ranges::find(log, "puesto Ctrl+Shift+K → Aplausos");
  EXPECT_LT(linea, puesto);
  EXPECT_TRUE(conversacion().empty()) << "the portal was never asked for shortcuts";
}

int main(int argc, char** argv) {
  std::string modo = "completo";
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

  pid_t sustituto = 0;
  if (modo != "ninguno") {
    fs::path listo = carpeta / "listo";
    std::vector<std::string> args = {QUILLORA_PYTHON_DEL_SISTEMA,
                                     QUILLORA_PORTAL_SUSTITUTO,
                                     "--registro",
                                     conversacion_del_portal().string(),
                                     "--listo",
                                     listo.string(),
                                     "--sin-vincular",
                                     "LOGO+F12"};
    if (modo == "sin-interfaz") args.push_back("--sin-interfaz");
    sustituto = fork();
    if (sustituto == 0) {
      std::vector<char*> a;
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      std::_Exit(127);
    }
    bool preparado = prueba::esperar_hasta(
        [&] { return fs::exists(listo) && fs::file_size(listo) > 0; }, std::chrono::seconds(15));
    if (!preparado) {
      std::fprintf(stderr, "the stand-in portal did not start\n");
      kill(sustituto, SIGTERM);
      return 2;
    }
  }
  GTEST_FLAG_SET(filter, modo == "completo" ? "PortalCompleto.*" : "SinPortal.*");

  auto contexto = quillora::generar_contexto(quillora::recursos_incrustados());
  if (!contexto) return 2;
  contexto->ventanas.at(0).url = pagina_propia;
  kit::OpcionesDeInstanciaUnica instancia;
  instancia.carpeta = carpeta;
  instancia.al_entregar = [] {
    std::fprintf(stderr, "another instance answered this test's guard\n");
    std::_Exit(3);
  };
  int estado = prueba::correr_en_aplicacion(n, resto.data(), std::move(*contexto),
                                            quillora::montar_constructor(instancia));
  if (sustituto > 0) {
    kill(sustituto, SIGTERM);
    waitpid(sustituto, nullptr, 0);
  }
  fs::remove_all(carpeta);
  return estado;
}

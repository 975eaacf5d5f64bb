// The keychain commands against a stand-in Secret Service
// (secreto_sustituto.py) on the test's private session bus: a locked
// keychain whose prompt waits for the user, is dismissed or is accepted,
// and a service that stops answering. The commands are called by the
// program's own page in window "main".
// con el programa
// sin llavero
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "ayuda_gtk.hpp"
#include "con_el_programa.hpp"
#include "config/configuracion.hpp"
#include "config/seguridad.hpp"
#include "kit/base/json.hpp"
#include "src/main/arranque.hpp"

using prueba::app;
namespace fs = std::filesystem;

namespace {

constexpr const char* pagina_propia = "quillora://localhost/";
const std::string SIN_ABRIR =
    "Couldn't access platform secure storage: the keychain was not unlocked";

fs::path carpeta;

// A method of the stand-in's test interface; its answer, or the error.
kit::Resultado<GVariant*> al_sustituto(const char* metodo, GVariant* parametros = nullptr) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) return std::unexpected(std::string(e->message));
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/quillora/Prueba",
                                            "org.quillora.Prueba", metodo, parametros, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  g_object_unref(bus);
  if (!r) {
    std::string m = e->message;
    g_error_free(e);
    return std::unexpected(m);
  }
  return r;
}

void ordenar(const char* metodo, GVariant* parametros = nullptr) {
  auto r = al_sustituto(metodo, parametros);
  ASSERT_TRUE(r) << metodo << ": " << r.error();
  g_variant_unref(*r);
}

unsigned avisados() {
  auto r = al_sustituto("Avisados");
  if (!r) return 0;
  guint32 n = 0;
  g_variant_get(*r, "(u)", &n);
  g_variant_unref(*r);
  return n;
}

// The stand-in's items: account, secret, locked.
std::vector<std::tuple<std::string, std::string, bool>> items() {
  std::vector<std::tuple<std::string, std::string, bool>> lista;
  auto r = al_sustituto("Items");
  if (!r) return lista;
  GVariantIter* it = nullptr;
  g_variant_get(*r, "(a(ssb))", &it);
  const gchar *cuenta, *secreto;
  gboolean cerrado;
  while (g_variant_iter_loop(it, "(&s&sb)", &cuenta, &secreto, &cerrado))
    lista.emplace_back(cuenta, secreto, cerrado != 0);
  g_variant_iter_free(it);
  g_variant_unref(*r);
  return lista;
}

std::shared_ptr<kit::Ventana> principal() {
  auto v = app()->ventana("main");
  if (!v) return nullptr;
  EXPECT_TRUE(prueba::esperar_hasta([&] { return v->url_actual().value_or("") == pagina_propia; }));
  EXPECT_TRUE(prueba::esperar_carga(*v));
  return v;
}

// A command started by the page and not waited for; its outcome is read later.
void empezar(const std::string& comando, const std::string& args = "{}") {
  auto v = principal();
  ASSERT_TRUE(v);
  auto r =
      prueba::llamar_js(*v, "window.fin = null; window.quillora.invoke('" + comando + "', " + args +
                                ").then(x => window.fin = 'ok ' + JSON.stringify(x), "
                                "e => window.fin = 'error ' + String(e)); return 1;");
  ASSERT_TRUE(r) << r.error();
}

// The started command's outcome: "ok <json>", "error <text>", or "" while pending.
std::string fin() {
  auto v = app()->ventana("main");
  auto r = prueba::evaluar(*v, "window.fin");
  if (!r || *r == "null") return "";
  auto t = kit::json::analizar(*r);
  const std::string* s = t ? std::get_if<std::string>(&t->v) : nullptr;
  return s ? *s : *r;
}

std::string esperar_fin(std::chrono::milliseconds limite = std::chrono::seconds(30)) {
  prueba::esperar_hasta([] { return !fin().empty(); }, limite);
  return fin();
}

// A command awaited by the page: "ok <json>" or "error <text>".
std::string llamar(const std::string& comando, const std::string& args = "{}") {
  auto v = principal();
  if (!v) return "no window";
  auto r = prueba::llamar_js(
      *v, "try { return 'ok ' + JSON.stringify(await window.quillora.invoke('" + comando + "', " +
              args + ")); } catch (e) { return 'error ' + String(e); }");
  if (!r) return "sin respuesta: " + r.error();
  auto t = kit::json::analizar(*r);
  const std::string* s = t ? std::get_if<std::string>(&t->v) : nullptr;
  return s ? *s : *r;
}

const std::string ANA = R"({"email":"ana@correo.es","clave":"pw"})";
const std::string ARGS_ANA = R"({"email":"ana@correo.es","clave":"pw"})";

}  // namespace

// While the keychain's prompt waits for the user, the page's other commands
// are answered; the prompt's end answers the command: dismissed, it is
// reported and the entry stays; accepted, the command goes on.
TEST(LlaveroSustituto, ElAvisoEsperaSinDetenerLosComandosYSuFinResponde) {
  ASSERT_EQ(llamar("guardar_clave", ARGS_ANA), "ok null");
  ordenar("Cerrar");

  struct Caso {
    std::string comando, args;
    bool descartado;
    std::string esperado;
  };
  const Caso casos[] = {
      {"olvidar_clave", "{}", true, "error el llavero no la soltó: " + SIN_ABRIR},
      {"guardar_clave", R"({"email":"luis@correo.es","clave":"otra"})", true,
       "error el llavero no lo aceptó: " + SIN_ABRIR},
      {"leer_clave", "{}", true, "ok null"},
      {"olvidar_clave", "{}", false, "ok null"},
  };
  for (const auto& c : casos) {
    unsigned antes = avisados();
    empezar(c.comando, c.args);
    ASSERT_TRUE(prueba::esperar_hasta([&] { return avisados() == antes + 1; })) << c.comando;
    // The prompt waits; a command sent meanwhile is answered.
    EXPECT_EQ(llamar("version_de_la_app"), "ok \"0.6.2\"") << c.comando;
    EXPECT_EQ(fin(), "") << c.comando;
    ordenar("Terminar", g_variant_new("(b)", c.descartado));
    EXPECT_EQ(esperar_fin(), c.esperado) << c.comando;
    if (c.descartado) {
      // Reported, never taken for empty: the entry is kept as it was.
      ASSERT_EQ(items().size(), 1u);
      EXPECT_EQ(std::get<1>(items()[0]), ANA);
    }
  }
  EXPECT_TRUE(items().empty());
}

// The wait for a prompt is no call to the service: the limit that gives up a
// service that does not answer never cuts it.
TEST(LlaveroSustituto, ElLimiteNoCortaElAviso) {
  kit::gtk::LlaveroSecret l(std::chrono::milliseconds(500));
  ASSERT_TRUE(l.fijar("Quillora", "acceso", "dato"));
  ordenar("Cerrar");
  unsigned antes = avisados();
  std::atomic<bool> acabado = false;
  std::expected<void, kit::FalloDeLlavero> r;
  std::thread hilo([&] {
    r = l.borrar("Quillora", "acceso");
    acabado = true;
  });
  ASSERT_TRUE(prueba::esperar_hasta([&] { return avisados() == antes + 1; }));
  // Six times the limit, and still waiting for the user.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(acabado);
  ordenar("Terminar", g_variant_new("(b)", FALSE));
  hilo.join();
  EXPECT_TRUE(r) << r.error().descripcion;
  EXPECT_TRUE(items().empty());
}

// Last: the stand-in stays silent from here on. The call it never answers
// is given up after 10 s as no access, and the page is answered meanwhile.
TEST(LlaveroSustituto, UnServicioQueNoContestaSeDejaComoSinAcceso) {
  ASSERT_EQ(llamar("guardar_clave", ARGS_ANA), "ok null");
  ordenar("Callar");
  empezar("olvidar_clave");
  EXPECT_EQ(llamar("version_de_la_app"), "ok \"0.6.2\"");
  EXPECT_EQ(esperar_fin(std::chrono::seconds(60)),
            "error el llavero no la soltó: Couldn't access platform secure storage: Timeout was "
            "reached");
}

// ------------------------------------------------ start-up (--arranque)

// The shortcut log's messages (stamp left out).
std::vector<std::string> registro() {
  std::vector<std::string> r;
  auto carpeta = app()->carpeta_de_registros();
  if (!carpeta) return r;
  std::ifstream f(*carpeta / "atajos.log");
  for (std::string l; std::getline(f, l);) {
    auto i = l.find("] ");
    r.push_back(i == std::string::npos ? l : l.substr(i + 2));
  }
  return r;
}

// Saved shortcuts and a locked keychain holding their token, as on an
// auto-login desktop: window "main" is shown and its page loads while the
// keychain asks the user; the hook goes on (log, apply, title) when the
// prompt ends.
TEST(LlaveroSustitutoAlArrancar, LaVentanaSeMuestraYCargaMientrasElLlaveroPregunta) {
  ASSERT_TRUE(prueba::esperar_hasta([] { return avisados() == 1; }));
  auto v = principal();
  ASSERT_TRUE(v);
  ASSERT_TRUE(prueba::esperar_hasta([&] {
    auto g = prueba::geometria_x(prueba::xid_de(*v));
    return g && g->visible;
  }));
  EXPECT_EQ(llamar("version_de_la_app"), "ok \"0.6.2\"");
  EXPECT_EQ(v->titulo().value_or(""), "Quillora");
  EXPECT_TRUE(registro().empty());

  ordenar("Terminar", g_variant_new("(b)", FALSE));
  ASSERT_TRUE(prueba::esperar_hasta([&] { return v->titulo().value_or("") == "Quillora v0.6.2"; }));
  auto lineas = registro();
  ASSERT_FALSE(lineas.empty());
  EXPECT_EQ(lineas[0], "al arrancar, 1 atajos guardados");
  EXPECT_EQ(llamar("estado_de_atajos"),
            R"(ok {"puestos":["Ctrl+Shift+K"],"fallidos":[],"conToken":true})");
}

int main(int argc, char** argv) {
  bool al_arrancar = false;
  std::vector<char*> resto;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--arranque") {
      al_arrancar = true;
      continue;
    }
    resto.push_back(argv[i]);
  }
  int n = static_cast<int>(resto.size());
  resto.push_back(nullptr);

  const char* tmp = std::getenv("QUILLORA_TMP_PRUEBA");
  std::string plantilla = (fs::path(tmp ? tmp : "/tmp") / "secreto-XXXXXX").string();
  carpeta = mkdtemp(plantilla.data());

  fs::path listo = carpeta / "listo";
  std::vector<std::string> args = {QUILLORA_PYTHON_DEL_SISTEMA, QUILLORA_SECRETO_SUSTITUTO,
                                   "--listo", listo.string()};
  pid_t sustituto = fork();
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
    std::fprintf(stderr, "the stand-in Secret Service did not start\n");
    kill(sustituto, SIGTERM);
    return 2;
  }

  if (al_arrancar) {
    const char* casa = std::getenv("HOME");
    fs::path datos = fs::path(casa ? casa : "/nonexistent") / ".local/share/com.brenwick.quillora";
    fs::create_directories(datos);
    std::ofstream(datos / "atajos.json")
        << R"({"lista":[["Ctrl+Shift+K","e1","Uno"]],"baseUrl":"https://127.0.0.1:9"})";
    int guardado = prueba::orden(
        "printf ficha | secret-tool store --label=t service Quillora account token-de-atajos");
    auto cerrado = al_sustituto("Cerrar");
    if (cerrado) g_variant_unref(*cerrado);
    if (guardado != 0 || !cerrado) {
      std::fprintf(stderr, "the stand-in Secret Service was not set up\n");
      kill(sustituto, SIGTERM);
      return 2;
    }
  }
  GTEST_FLAG_SET(filter, al_arrancar ? "LlaveroSustitutoAlArrancar.*" : "LlaveroSustituto.*");

  auto contexto = quillora::generar_contexto(quillora::recursos_incrustados());
  if (!contexto) return 2;
  contexto->ventanas.at(0).url = pagina_propia;
  int estado = prueba::correr_con_guardia_propia(n, resto.data(), std::move(*contexto), carpeta);
  kill(sustituto, SIGTERM);
  waitpid(sustituto, nullptr, 0);
  std::error_code ec;
  fs::remove_all(carpeta, ec);
  return estado;
}

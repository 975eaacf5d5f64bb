// con un bus privado
//
// The desktop's proxy settings (GNOME's, read by GLib's resolver) carry the
// effects calls through a proxy stand-in; tests/con-bus-privado gives each
// run a session bus and settings of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "ayuda/intermediario_de_prueba.hpp"
#include "ayuda/servidor_https.hpp"
#include "kit/red/http.hpp"
#include "kit/red/intermediario.hpp"

using namespace std::chrono_literals;
using kit::http::intermediario_en_curl;
using kit::http::intermediario_para;

namespace {

bool en_memoria() {
  const char* b = std::getenv("GSETTINGS_BACKEND");
  return b && std::string_view(b) == "memory";
}

// Sets one key as the desktop's own tools do: `gsettings set` on the session
// bus for dconf; in this process for GLib's in-memory settings.
void poner(const char* esquema, const char* clave, const char* valor) {
  if (en_memoria()) {
    GSettings* s = g_settings_new(esquema);
    GSettingsSchema* e = nullptr;
    g_object_get(s, "settings-schema", &e, nullptr);
    GSettingsSchemaKey* k = g_settings_schema_get_key(e, clave);
    GError* error = nullptr;
    GVariant* v =
        g_variant_parse(g_settings_schema_key_get_value_type(k), valor, nullptr, nullptr, &error);
    ASSERT_NE(v, nullptr) << error->message;
    EXPECT_TRUE(g_settings_set_value(s, clave, v));
    g_settings_sync();
    g_settings_schema_key_unref(k);
    g_settings_schema_unref(e);
    g_object_unref(s);
    return;
  }
  pid_t hijo = fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    execlp("gsettings", "gsettings", "set", esquema, clave, valor, static_cast<char*>(nullptr));
    _exit(127);
  }
  int estado = 0;
  ASSERT_EQ(waitpid(hijo, &estado, 0), hijo);
  ASSERT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0)
      << "gsettings set " << esquema << " " << clave << " " << valor;
}

// The resolver learns of a change through the default main context, which
// the real toolkit's loop runs; here the test runs it while it waits.
bool esperar_intermediario(const std::string& url, const std::optional<std::string>& esperado) {
  for (int i = 0; i < 500; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (intermediario_para(url) == esperado) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::expected<kit::http::Respuesta, kit::http::Fallo> disparar(const std::string& url) {
  kit::http::Peticion p;
  p.url = url;
  p.token_portador = "tok-secreto";
  p.encabezados = {{"Content-Type", "application/json"}};
  p.cuerpo = R"({"efectoId":"abc"})";
  auto c = kit::http::Cliente::crear();
  if (!c) return std::unexpected(kit::http::Fallo{c.error(), 0});
  return c->enviar(p, std::chrono::steady_clock::now());
}

}  // namespace

TEST(Intermediario, LasRespuestasDelResolvedorEnLaFormaDeCurl) {
  struct Caso {
    std::string uri;
    std::optional<std::string> curl;
  };
  const Caso casos[] = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"https://proxy.example:443", "https://proxy.example:443"},
      {"http://ana:clave@proxy.example:8080", "http://ana:clave@proxy.example:8080"},
      // curl has no plain "socks"; GLib's SOCKS 5 lets the proxy resolve names.
      {"socks://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"socks4a://127.0.0.1:1080", "socks4a://127.0.0.1:1080"},
      {"socks4://127.0.0.1:1080", "socks4://127.0.0.1:1080"},
      {"direct://", std::nullopt},
      {"ftp://proxy.example:21", std::nullopt},
      {"sin esquema", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(intermediario_en_curl(c.uri), c.curl) << c.uri;
}

TEST(Intermediario, LosAjustesDelEscritorioLlevanLasLlamadas) {
  // GLib reads GNOME's settings only on a GNOME desktop (con-bus-privado's
  // CTest entries say so); elsewhere it asks libproxy.
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()), "GProxyResolverGnome")
      << "glib-networking's GNOME resolver is missing (./scripts/instalar-dependencias)";

  ayuda::ServidorHttps servidor;
  servidor.ruta("/api/efectos/disparar", {.estado = 200, .cuerpo = "hecho"});
  // The server keeps the environment's proxies away from itself; here only
  // the desktop's settings (and, at the end, https_proxy) choose.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  const std::string url = servidor.base() + "/api/efectos/disparar";
  const std::string destino = "127.0.0.1:" + std::to_string(servidor.puerto());
  ayuda::IntermediarioDePrueba http, socks;
  const std::string http_px = "http://127.0.0.1:" + std::to_string(http.puerto());
  const std::string socks_px = "socks5h://127.0.0.1:" + std::to_string(socks.puerto());
  const auto ip = std::string("'127.0.0.1'");
  size_t llegadas = 0;
  auto llega = [&](const char* caso) {
    auto r = disparar(url);
    ASSERT_TRUE(r.has_value()) << caso << ": " << r.error().descripcion;
    EXPECT_EQ(r->estado, 200) << caso;
    EXPECT_EQ(r->cuerpo, "hecho") << caso;
    ASSERT_EQ(servidor.peticiones().size(), ++llegadas) << caso;
    EXPECT_EQ(servidor.peticiones().back().encabezado("Authorization"), "Bearer tok-secreto");
  };

  // The HTTPS proxy of the settings, a plain HTTP proxy that tunnels.
  poner("org.gnome.system.proxy", "ignore-hosts", "@as []");
  poner("org.gnome.system.proxy.https", "host", ip.c_str());
  poner("org.gnome.system.proxy.https", "port", std::to_string(http.puerto()).c_str());
  poner("org.gnome.system.proxy", "mode", "'manual'");
  ASSERT_TRUE(esperar_intermediario(url, http_px));
  llega("https proxy");
  ASSERT_EQ(http.tuneles().size(), 1u);
  EXPECT_EQ(http.tuneles()[0].protocolo, "connect");
  EXPECT_EQ(http.tuneles()[0].destino, destino);

  // With no HTTPS proxy but a SOCKS host, GLib offers SOCKS 5 first.
  poner("org.gnome.system.proxy.https", "host", "''");
  poner("org.gnome.system.proxy.socks", "host", ip.c_str());
  poner("org.gnome.system.proxy.socks", "port", std::to_string(socks.puerto()).c_str());
  ASSERT_TRUE(esperar_intermediario(url, socks_px));
  llega("socks");
  ASSERT_EQ(socks.tuneles().size(), 1u);
  EXPECT_EQ(socks.tuneles()[0].protocolo, "socks5");
  EXPECT_EQ(socks.tuneles()[0].destino, destino);

  // A host the settings leave out goes directly.
  poner("org.gnome.system.proxy", "ignore-hosts", "['127.0.0.0/8']");
  ASSERT_TRUE(esperar_intermediario(url, std::nullopt));
  llega("ignored host");

  // No proxy in the settings: the usual variables still hold.
  poner("org.gnome.system.proxy", "ignore-hosts", "@as []");
  ASSERT_TRUE(esperar_intermediario(url, socks_px));
  poner("org.gnome.system.proxy", "mode", "'none'");
  ASSERT_TRUE(esperar_intermediario(url, std::nullopt));
  llega("direct");
  setenv("https_proxy", http_px.c_str(), 1);
  llega("environment");
  unsetenv("https_proxy");
  EXPECT_EQ(http.tuneles().size(), 2u);
  EXPECT_EQ(socks.tuneles().size(), 1u);
}

/*
 * Tests the HTTPS client in kit against a local test server from ayuda. The cases cover status
 * codes and bodies, the exact headers that reach the wire, redirect limits, dropping the bearer
 * token when a redirect changes host name, stalled bodies, a time limit counted from a given start
 * instant, refusal of a server from another authority, URL preparation, environment proxies and
 * lossy UTF-8 decoding. Two helpers build a JSON request and send it with a fresh client. The test
 * server records every request it receives, so the tests check both what the client returns and
 * what actually arrived.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ayuda/servidor_https.hpp"
#include "kit/red/http.hpp"

using namespace std::chrono_literals;
using kit::http::Cliente;
using kit::http::Peticion;

namespace {

// Every header check compares against this value, and every error-text check makes sure it never
// appears.
constexpr const char* token = "tok-secreto-123";

// Builds the request every test sends: URL, bearer token, one Content-Type header and a JSON body.
// The default body is 18 bytes long, so the header test expects a Content-Length of 18.
Peticion peticion_de_efecto(const std::string& url, std::string cuerpo = R"({"efectoId":"abc"})") {
  Peticion p;
  p.url = url;
  p.token_portador = token;
  p.encabezados = {{"Content-Type", "application/json"}};
  p.cuerpo = std::move(cuerpo);
  return p;
}

// Takes the start instant before creating the client, so client creation counts against the time
// limit and the reported milliseconds. If creation fails, the test is marked failed and the
// creation error comes back wrapped in a Fallo whose second field is 0.
std::expected<kit::http::Respuesta, kit::http::Fallo> enviar(const Peticion& p) {
  auto inicio = std::chrono::steady_clock::now();
  auto c = Cliente::crear();
  EXPECT_TRUE(c.has_value());
  if (!c) return std::unexpected(kit::http::Fallo{c.error(), 0});
  return c->enviar(p, inicio);
}

}  // namespace

// Every status comes back as a response rather than an error, including 300, 401 and 500, and each
// body arrives byte for byte.
TEST(Http, EstadosCuerposYLaPeticionEnElCable) {
  ayuda::ServidorHttps s;
  struct Caso {
    uint16_t estado;
    std::string cuerpo;
  };
  // 204 checks an empty body and 299 checks raw non-UTF-8 bytes. 300 has no Location header, so it
  // must be returned as-is and not followed.
  std::vector<Caso> casos = {{200, "hecho"},
                             {204, ""},
                             {299, "\xff\xfe raro"},
                             {300, "varias"},
                             {401, "{\"error\":\"token\"}"},
                             {500, "caído"}};
  for (auto& c : casos) {
    // Each status gets its own path, for example 204 maps to "/e204", so the routes do not
    // overwrite one another.
    std::string camino = "/e" + std::to_string(c.estado);
    // Both trailing flags are false here. The hanging test turns the first one on and the
    // stalled-body test turns the second one on.
    s.ruta(camino, ayuda::Ruta{c.estado, {{"X-Prueba", "1"}}, c.cuerpo, {}, false, false});
    auto r = enviar(peticion_de_efecto(s.base() + camino));
    ASSERT_TRUE(r.has_value()) << c.estado << " " << r.error().descripcion;
    EXPECT_EQ(r->estado, c.estado);
    EXPECT_EQ(r->cuerpo, c.cuerpo);
    // Contrasts with the stalled-body test, where this flag is false.
    EXPECT_TRUE(r->cuerpo_completo);
    EXPECT_LT(r->milisegundos, 5000u);
  }
  // The server keeps one entry per received request, in arrival order, so there is exactly one per
  // case.
  auto ps = s.peticiones();
  ASSERT_EQ(ps.size(), casos.size());
  // The header set must be exact: Host includes the port, no User-Agent or Expect is added, and no
  // header is duplicated.
  for (const auto& p : ps) {
    EXPECT_EQ(p.metodo, "POST");
    EXPECT_EQ(p.cuerpo, R"({"efectoId":"abc"})");
    EXPECT_EQ(p.encabezado("Authorization"), std::string("Bearer ") + token);
    EXPECT_EQ(p.encabezado("Content-Type"), "application/json");
    EXPECT_EQ(p.encabezado("Accept"), "*/*");
    EXPECT_EQ(p.encabezado("Content-Length"), "18");
    EXPECT_EQ(p.encabezado("Host"), "127.0.0.1:" + std::to_string(s.puerto()));
    EXPECT_EQ(p.veces("Accept"), 1u);
    EXPECT_EQ(p.veces("Authorization"), 1u);
    EXPECT_EQ(p.veces("User-Agent"), 0u);
    EXPECT_EQ(p.veces("Expect"), 0u);
    EXPECT_EQ(p.encabezados.size(),
              5u);  // Host, Authorization, Content-Type, Accept, Content-Length
  }
  // The body stays as raw bytes. Only decodificar_utf8 turns it into text, and it replaces each of
  // the two invalid bytes with its own U+FFFD.
  EXPECT_EQ(kit::http::decodificar_utf8("\xff\xfe raro"), "\uFFFD\uFFFD raro");
}

// The failure message names the URL the client was about to follow, here "/fin" as the eleventh
// hop, and never contains the token.
TEST(Http, DiezRedireccionesSeSiguenYLaOnceFalla) {
  ayuda::ServidorHttps s;
  s.ruta("/fin", ayuda::Ruta{200, {}, "llegó", {}, false, false});
  s.redirecciones("/diez", 10, "/fin");
  s.redirecciones("/once", 11, "/fin");

  auto r = enviar(peticion_de_efecto(s.base() + "/diez/0"));
  ASSERT_TRUE(r.has_value()) << r.error().descripcion;
  EXPECT_EQ(r->estado, 200);
  EXPECT_EQ(r->cuerpo, "llegó");

  auto f = enviar(peticion_de_efecto(s.base() + "/once/0"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().descripcion, "error following redirect for url (" + s.base() + "/fin)");
  EXPECT_EQ(f.error().descripcion.find(token), std::string::npos);
}

// Both requests reach the same server, so the first carries Authorization and the second does not.
TEST(Http, UnaRedireccionAOtroNombreNoLlevaElToken) {
  ayuda::ServidorHttps s;
  // "localhost" differs from the address used in base(), but it reaches the same listening port,
  // so this hop counts as a change of host name.
  std::string otro = "https://localhost:" + std::to_string(s.puerto());
  s.ruta("/salto", ayuda::Ruta{307, {{"Location", otro + "/destino"}}, "", {}, false, false});
  s.ruta("/destino", ayuda::Ruta{200, {}, "ok", {}, false, false});
  auto r = enviar(peticion_de_efecto(s.base() + "/salto"));
  ASSERT_TRUE(r.has_value()) << r.error().descripcion;
  EXPECT_EQ(r->estado, 200);
  auto ps = s.peticiones();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_TRUE(ps[0].encabezado("Authorization").has_value());
  EXPECT_FALSE(ps[1].encabezado("Authorization").has_value());
  EXPECT_EQ(ps[1].cuerpo, R"({"efectoId":"abc"})");  // 307 keeps method and body
}

// The server sends headers and then stops sending the body. The client still returns the status,
// with an empty body and cuerpo_completo set to false.
TEST(Http, EncabezadosYLuegoUnCuerpoDetenido) {
  ayuda::ServidorHttps s;
  s.ruta("/lento", ayuda::Ruta{200, {}, "parte", {}, false, true});
  auto r = enviar(peticion_de_efecto(s.base() + "/lento"));
  ASSERT_TRUE(r.has_value()) << r.error().descripcion;
  EXPECT_EQ(r->estado, 200);
  EXPECT_FALSE(r->cuerpo_completo);
  EXPECT_EQ(r->cuerpo, "");
  EXPECT_LT(r->milisegundos, 4000u);  // taken when the headers arrived, not at the end
}

// The limit is counted from the given instant, not from when enviar is called.
TEST(Http, ElLimiteCuentaDesdeLaPulsacion) {
  ayuda::ServidorHttps s;
  s.ruta("/colgada", ayuda::Ruta{200, {}, "", {}, true, false});
  auto c = Cliente::crear();
  ASSERT_TRUE(c.has_value());
  // A call whose press was 4 s ago has one second left, not five.
  auto inicio = std::chrono::steady_clock::now() - 4s;
  auto r = c->enviar(peticion_de_efecto(s.base() + "/colgada"), inicio);
  ASSERT_FALSE(r.has_value());
  // The milliseconds are counted from inicio. That is 4 s already gone plus about 1 s of waiting,
  // so at least 5000.
  EXPECT_GE(r.error().milisegundos, 5000u);
  EXPECT_LT(r.error().milisegundos, 8000u);
  // Already past the limit: it ends at once.
  auto tarde =
      c->enviar(peticion_de_efecto(s.base() + "/colgada"), std::chrono::steady_clock::now() - 6s);
  ASSERT_FALSE(tarde.has_value());
  EXPECT_LT(tarde.error().milisegundos, 9000u);
}

// The folder name includes the process id so that concurrent test runs do not share it.
TEST(Http, UnServidorDeOtraAutoridadNoSeAcepta) {
  // The system store is never read: pointing OpenSSL's own variables at the
  // foreign authority changes nothing.
  auto carpeta = std::filesystem::temp_directory_path() / ("raices-" + std::to_string(getpid()));
  std::filesystem::create_directories(carpeta);
  std::ofstream(carpeta / "ajena.pem") << ayuda::certificados_ajenos().ca_pem;
  setenv("SSL_CERT_FILE", (carpeta / "ajena.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", carpeta.c_str(), 1);
  setenv("CURL_CA_BUNDLE", (carpeta / "ajena.pem").c_str(), 1);

  // The server built with false is the one named ajeno in the root tests, which the client must
  // reject.
  ayuda::ServidorHttps ajeno(false);
  ajeno.ruta("/x", ayuda::Ruta{200, {}, "no", {}, false, false});
  auto r = enviar(peticion_de_efecto(ajeno.base() + "/x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().descripcion, "error sending request for url (" + ajeno.base() + "/x)");
  // No request was recorded, so the connection failed before any HTTP was sent.
  EXPECT_TRUE(ajeno.peticiones().empty());
  std::filesystem::remove_all(carpeta);
}

// Each case must fail before any request reaches the server, as the final check on peticiones
// confirms. The last case fails at connection time, because nothing listens on port 1.
TEST(Http, ErroresAntesDeConectar) {
  ayuda::ServidorHttps s;
  s.ruta("/x", ayuda::Ruta{200, {}, "", {}, false, false});
  struct Caso {
    std::string url, token, error;
  };
  std::vector<Caso> casos = {
      {"", token, "builder error"},
      {"   /api/efectos/disparar", token, "builder error"},
      {"ftp://127.0.0.1/x", token, "builder error for url (ftp://127.0.0.1/x)"},
      {"file:///etc/passwd", token, "builder error for url (file:///etc/passwd)"},
      {"https://", token, "builder error"},
      {"mailto:efectos@brenwick.com", token, "builder error for url (mailto:efectos@brenwick.com)"},
      {s.base() + "/x", "con\nsalto", "builder error"},
      {s.base() + "/x", std::string("con\0nulo", 8), "builder error"},
      {"https://127.0.0.1:1/x", token, "error sending request for url (https://127.0.0.1:1/x)"},
  };
  for (auto& c : casos) {
    auto p = peticion_de_efecto(c.url);
    p.token_portador = c.token;
    auto r = enviar(p);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().descripcion, c.error) << c.url;
  }
  EXPECT_TRUE(s.peticiones().empty());
}

TEST(Http, ComoQuedaLaUrl) {
  struct Caso {
    std::string entrada, salida;
  };
  std::vector<Caso> casos = {
      {"https://h.example/ /api", "https://h.example/%20/api"},
      {"  https://h.example/a\tb\n ", "https://h.example/ab"},
      {"HTTPS://h.example/a#frag", "https://h.example/a"},
      {"https://h.example/ñ?q=ü", "https://h.example/%C3%B1?q=%C3%BC"},
      {"http:h.example", "http://h.example/"},
      {"https://H.Example:443\\a", "https://h.example/a"},
  };
  for (auto& c : casos) {
    auto u = kit::http::preparar_url(c.entrada);
    ASSERT_TRUE(u.has_value()) << c.entrada << " " << u.error();
    EXPECT_EQ(*u, c.salida);
  }
}

TEST(Http, LosProxiesDelEntornoSeUsan) {
  // A stand-in proxy that records the first line and turns the tunnel down.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind receives a free port chosen by the system.
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t largo = sizeof dir;
  // Reads back the port that bind chose, so https_proxy can point at it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&dir), &largo);
  std::string primera;
  // Accepts one connection, keeps the first read, which holds the request line, and answers with a
  // 502.
  std::thread proxy([&] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char b[2048];
    ssize_t n = read(c, b, sizeof b);
    if (n > 0) primera.assign(b, static_cast<size_t>(n));
    // Refusing the tunnel means the client never sends the HTTPS request, so the call fails with a
    // send error.
    const char* no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)!write(c, no, strlen(no));
    close(c);
  });
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(ntohs(dir.sin_port))).c_str(), 1);
  // Both spellings are removed so that no exemption list bypasses the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // The ".invalid" host never resolves. The CONNECT line can only appear if the client went
  // through the proxy.
  auto r = enviar(peticion_de_efecto("https://efectos.quillora.invalid/api/efectos/disparar"));
  // Joined before primera is read, because the thread writes that string.
  proxy.join();
  close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().descripcion,
      "error sending request for url (https://efectos.quillora.invalid/api/efectos/disparar)");
  EXPECT_TRUE(primera.starts_with("CONNECT efectos.quillora.invalid:443 HTTP/1.1\r\n")) << primera;
  EXPECT_EQ(primera.find(token), std::string::npos);  // the tunnel request never carries it
}

TEST(Http, Utf8ConReemplazo) {
  struct Caso {
    std::string entrada, salida;
  };
  // A truncated but valid prefix collapses into one U+FFFD. Bytes that can never form a valid
  // sequence each get their own replacement.
  std::vector<Caso> casos = {
      {"", ""},
      {"año €𝄞", "año €𝄞"},
      {"a\x80z", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD"},  // a cut sequence is one replacement
      {"\xe2\x82z", "\uFFFDz"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogates are not UTF-8
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98", "\uFFFD"},
  };
  for (auto& c : casos) EXPECT_EQ(kit::http::decodificar_utf8(c.entrada), c.salida) << c.entrada;
  // Pins the value cantidad_de_raices reports, so any change to it makes this test fail.
  EXPECT_EQ(kit::http::cantidad_de_raices(), 142u);
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "ayuda/entorno_de_atajos.hpp"
#include "ayuda/servidor_https.hpp"
#include "kit/nucleo/combinacion.hpp"
#include "src/atajos/atajos.hpp"

using namespace quillora;
using namespace std::chrono_literals;

namespace {

constexpr const char* token = "tok-9f8e7d-secreto";

kit::Combinacion combinacion(std::string_view t) { return *kit::analizar_combinacion(t); }

class Pulsar : public ::testing::Test {
 protected:
  ayuda::EntornoDeAtajos e;
  ayuda::ServidorHttps s;
  ayuda::SalidaCapturada salida;

  void configurar(std::vector<AtajoDeEfecto> lista, std::string base, std::string tok = token) {
    e.aplicar(Configuracion{std::move(lista), std::move(tok), std::move(base)});
  }

  // Presses, waits for the event, and gives it with the log lines the press
  // left. A call that ran out of its own 5 s limit before the server took
  // its request tells nothing but the machine's load (a TLS handshake under
  // a sanitizer on a busy machine): it is pressed again, a few times at
  // most, unless the test waits for that limit itself.
  std::pair<std::pair<std::string, std::string>, std::vector<std::string>> pulsar(
      std::string_view atajo, bool el_limite_es_la_prueba = false) {
    for (int intento = 0;; ++intento) {
      size_t eventos = e.app->eventos().size();
      size_t lineas = e.lineas().size();
      size_t peticiones = s.peticiones().size();
      EXPECT_TRUE(e.app->atajos_simulados().pulsar(combinacion(atajo)));
      EXPECT_TRUE(e.esperar_eventos(eventos + 1)) << atajo;
      auto todas = e.lineas();
      auto ev = e.app->eventos();
      std::vector<std::string> suyas(todas.begin() + static_cast<long>(lineas), todas.end());
      bool agotada = suyas.size() == 2 && suyas[1].starts_with("sin respuesta tras ") &&
                     std::stoul(suyas[1].substr(19)) >= 5000 && s.peticiones().size() == peticiones;
      if (agotada && !el_limite_es_la_prueba && intento < 3) continue;
      return {ev.size() > eventos ? ev[eventos] : std::pair<std::string, std::string>{}, suyas};
    }
  }

  void TearDown() override {
    // The token never reaches the log, the echo or the events.
    EXPECT_EQ(e.log_entero().find(token), std::string::npos);
    EXPECT_EQ(salida.texto().find(token), std::string::npos);
    for (auto& [n, c] : e.app->eventos()) EXPECT_EQ(c.find(token), std::string::npos) << n;
  }
};

// A port on 127.0.0.1 that takes every connection at once and never sends
// a byte: a call to it hangs in its TLS greeting until its own limit.
class Retenedor {
 public:
  Retenedor() {
    escucha_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t largo = sizeof d;
    if (::bind(escucha_, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0 ||
        ::listen(escucha_, SOMAXCONN) != 0 ||
        ::getsockname(escucha_, reinterpret_cast<sockaddr*>(&d), &largo) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    }
    puerto_ = ntohs(d.sin_port);
    if (::pipe2(parada_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    hilo_ = std::thread([this] { aceptar(); });
  }
  ~Retenedor() {
    char c = 0;
    [[maybe_unused]] auto n = ::write(parada_[1], &c, 1);
    hilo_.join();
    for (int fd : conexiones_) ::close(fd);
    ::close(escucha_);
    ::close(parada_[0]);
    ::close(parada_[1]);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(puerto_); }

  bool esperar_conexiones(size_t n, std::chrono::milliseconds limite) {
    std::unique_lock l(m_);
    return cambio_.wait_for(l, limite, [&] { return conexiones_.size() >= n; });
  }
  // Connections taken whose client has not hung up.
  size_t abiertas() {
    std::lock_guard l(m_);
    size_t n = 0;
    for (int fd : conexiones_) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0) ++n;
    }
    return n;
  }

 private:
  void aceptar() {
    for (;;) {
      pollfd p[2] = {{escucha_, POLLIN, 0}, {parada_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(escucha_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard l(m_);
      conexiones_.push_back(fd);
      cambio_.notify_all();
    }
  }

  int escucha_ = -1;
  int parada_[2] = {-1, -1};
  uint16_t puerto_ = 0;
  std::mutex m_;
  std::condition_variable cambio_;
  std::vector<int> conexiones_;
  std::thread hilo_;
};

// "respuesta 200 en 12 ms → ok" with the milliseconds made "N".
std::string sin_ms(const std::string& l) {
  return std::regex_replace(l, std::regex(" [0-9]+ ms"), " N ms");
}

}  // namespace

TEST_F(Pulsar, ElEstadoDecideElEvento) {
  configurar({{"Ctrl+K", "abc", "Confeti"}}, s.base());
  struct Caso {
    uint16_t estado;
    std::string cuerpo, en_el_registro, evento, carga;
  };
  std::vector<Caso> casos = {
      {200, " \n hecho \t\n", "hecho", "atajo:disparado", R"("Confeti")"},
      {201, "", "", "atajo:disparado", R"("Confeti")"},
      {204, "", "", "atajo:disparado", R"("Confeti")"},
      {299, "ok\xff", "ok\uFFFD", "atajo:disparado", R"("Confeti")"},
      {300, "varias", "varias", "atajo:fallo", R"("«Confeti»: el servidor contestó 300.")"},
      {401, "{\"error\":\"token\"}", "{\"error\":\"token\"}", "atajo:fallo",
       R"("«Confeti»: el servidor contestó 401.")"},
      {404, "", "", "atajo:fallo", R"("«Confeti»: el servidor contestó 404.")"},
      {500, "caído\n", "caído", "atajo:fallo", R"("«Confeti»: el servidor contestó 500.")"},
  };
  for (auto& c : casos) {
    s.ruta("/api/efectos/disparar", ayuda::Ruta{c.estado, {}, c.cuerpo, {}, false, false});
    auto [ev, lineas] = pulsar("Ctrl+K");
    EXPECT_EQ(ev.first, c.evento) << c.estado;
    EXPECT_EQ(ev.second, c.carga) << c.estado;
    ASSERT_EQ(lineas.size(), 2u);
    EXPECT_EQ(lineas[0], "PULSADO → Confeti");
    EXPECT_EQ(sin_ms(lineas[1]),
              "respuesta " + std::to_string(c.estado) + " en N ms → " + c.en_el_registro);
  }
  auto ps = s.peticiones();
  ASSERT_EQ(ps.size(), casos.size());
  EXPECT_EQ(ps[0].metodo, "POST");
  EXPECT_EQ(ps[0].camino, "/api/efectos/disparar");
  EXPECT_EQ(ps[0].cuerpo, R"({"efectoId":"abc"})");
  EXPECT_EQ(ps[0].encabezado("Authorization"), std::string("Bearer ") + token);
  EXPECT_EQ(ps[0].encabezado("Content-Type"), "application/json");
  EXPECT_EQ(ps[0].encabezado("Accept"), "*/*");
  EXPECT_EQ(ps[0].veces("User-Agent"), 0u);
}

TEST_F(Pulsar, DetenerTodoSoloConElTextoExacto) {
  s.ruta("/api/efectos/disparar", ayuda::Ruta{200, {}, "", {}, false, false});
  s.ruta("/api/efectos/detener", ayuda::Ruta{200, {}, "", {}, false, false});
  configurar({{"Ctrl+1", "__detener_todo__", "Parar"},
              {"Ctrl+2", "__DETENER_TODO__", "Mayúsculas"},
              {"Ctrl+3", " __detener_todo__", "Blanco"},
              {"Ctrl+4", "", "Vacío"},
              {"Ctrl+5", "comillas \" y \\", "Raro"}},
             s.base());
  for (auto t : {"Ctrl+1", "Ctrl+2", "Ctrl+3", "Ctrl+4", "Ctrl+5"})
    EXPECT_EQ(pulsar(t).first.first, "atajo:disparado");
  auto ps = s.peticiones();
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[0].camino, "/api/efectos/detener");
  EXPECT_EQ(ps[0].cuerpo, "{}");
  EXPECT_EQ(ps[1].camino, "/api/efectos/disparar");
  EXPECT_EQ(ps[1].cuerpo, R"({"efectoId":"__DETENER_TODO__"})");
  EXPECT_EQ(ps[2].cuerpo, R"({"efectoId":" __detener_todo__"})");
  EXPECT_EQ(ps[3].cuerpo, R"({"efectoId":""})");
  EXPECT_EQ(ps[4].cuerpo, R"({"efectoId":"comillas \" y \\"})");
}

TEST_F(Pulsar, BarrasAlFinalDeLaDireccion) {
  s.ruta("/api/efectos/disparar", ayuda::Ruta{200, {}, "", {}, false, false});
  std::vector<std::string> bases = {s.base(), s.base() + "/", s.base() + "//", s.base() + "///",
                                    s.base() + "/ "};
  for (auto& b : bases) {
    configurar({{"Ctrl+K", "abc", "N"}}, b);
    pulsar("Ctrl+K");
  }
  auto ps = s.peticiones();
  ASSERT_EQ(ps.size(), bases.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ps[i].camino, "/api/efectos/disparar") << bases[i];
  EXPECT_EQ(ps[4].camino, "/%20/api/efectos/disparar");  // a slash then a blank keeps both
  EXPECT_EQ(e.app->eventos().back().second, R"("«N»: el servidor contestó 404.")");
}

TEST_F(Pulsar, OnceRedireccionesNoLlegan) {
  s.ruta("/api/efectos/disparar", ayuda::Ruta{302, {{"Location", "/r/0"}}, "", {}, false, false});
  s.redirecciones("/r", 10, "/fin");
  s.ruta("/fin", ayuda::Ruta{200, {}, "", {}, false, false});
  configurar({{"Ctrl+K", "abc", "Confeti"}}, s.base());
  auto [ev, lineas] = pulsar("Ctrl+K");
  EXPECT_EQ(ev, (std::pair<std::string, std::string>{
                    "atajo:fallo", R"("«Confeti»: no se pudo hablar con Quillora.")"}));
  ASSERT_EQ(lineas.size(), 2u);
  EXPECT_EQ(sin_ms(lineas[1]),
            "sin respuesta tras N ms: error following redirect for url (" + s.base() + "/fin)");
}

TEST_F(Pulsar, UnServidorQueNuncaContesta) {
  s.ruta("/api/efectos/disparar", ayuda::Ruta{200, {}, "", {}, true, false});
  configurar({{"Ctrl+K", "abc", "Confeti"}}, s.base());
  auto [ev, lineas] = pulsar("Ctrl+K", true);
  EXPECT_EQ(ev, (std::pair<std::string, std::string>{
                    "atajo:fallo", R"("«Confeti»: no se pudo hablar con Quillora.")"}));
  ASSERT_EQ(lineas.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lineas[1], m, std::regex("sin respuesta tras ([0-9]+) ms: (.*)")))
      << lineas[1];
  EXPECT_GE(std::stoul(m[1]), 5000u);
  EXPECT_EQ(m[2], "error sending request for url (" + s.base() + "/api/efectos/disparar)");
}

TEST_F(Pulsar, SinTokenOSinDireccionNoHayLlamada) {
  struct Caso {
    std::string tok, base;
  };
  for (auto& c : std::vector<Caso>{{"", s.base()}, {token, ""}, {"", ""}}) {
    configurar({{"Ctrl+K", "abc", "«Dúo» \"x\""}}, c.base, c.tok);
    auto [ev, lineas] = pulsar("Ctrl+K");
    EXPECT_EQ(ev.first, "atajo:fallo");
    EXPECT_EQ(
        ev.second,
        R"("««Dúo» \"x\"»: este equipo no está vinculado. Abre Quillora y entra en tu cuenta.")");
    EXPECT_EQ(lineas,
              (std::vector<std::string>{"PULSADO → «Dúo» \"x\"",
                                        "sin token o sin dirección: no se puede disparar"}));
  }
  EXPECT_TRUE(s.peticiones().empty());

  configurar({{"Ctrl+K", "abc", "N"}}, "   ");  // blanks are an address, and not a valid one
  auto [ev, lineas] = pulsar("Ctrl+K");
  EXPECT_EQ(ev.second, R"("«N»: no se pudo hablar con Quillora.")");
  EXPECT_EQ(sin_ms(lineas[1]), "sin respuesta tras N ms: builder error");
  EXPECT_EQ(sin_ms(pulsar("Ctrl+K").second[1]), "sin respuesta tras N ms: builder error");

  configurar({{"Ctrl+K", "abc", "N"}}, s.base(), "con\r\nsalto");  // no header can carry it
  EXPECT_EQ(sin_ms(pulsar("Ctrl+K").second[1]), "sin respuesta tras N ms: builder error");
  EXPECT_TRUE(s.peticiones().empty());
}

TEST_F(Pulsar, LaPrimeraEntradaIgualGana) {
  s.ruta("/api/efectos/disparar", ayuda::Ruta{200, {}, "", {}, false, false});
  configurar({{"Ctrl+A+B", "roto", "Roto"},
              {"CmdOrCtrl+K", "primero", "Primero"},
              {"Cmd+K", "segundo", "Segundo"},
              {"super+KeyK", "tercero", "Tercero"}},
             s.base());
  // The unparsable entry is skipped; CmdOrCtrl+K was refused by the typing
  // rule (it stands in fallidos) and still is the first equal entry.
  ASSERT_EQ(atajos_de(*e.app).bloquear()->fallidos.size(), 2u);
  auto [ev, lineas] = pulsar("Cmd+K");
  EXPECT_EQ(ev.second, R"("Primero")");
  EXPECT_EQ(s.peticiones().at(0).cuerpo, R"({"efectoId":"primero"})");
}

TEST_F(Pulsar, SinEntradaOSoltarNoEnvianNada) {
  configurar({}, s.base());
  size_t antes = e.lineas().size();
  atender_pulsacion(*e.app, combinacion("Shift+Cmd+K"), kit::EstadoDePulsacion::pulsada);
  atender_pulsacion(*e.app, combinacion("Ctrl+Option+1"), kit::EstadoDePulsacion::pulsada);
  atender_pulsacion(*e.app, combinacion("F13"), kit::EstadoDePulsacion::pulsada);
  atender_pulsacion(*e.app, combinacion("F13"), kit::EstadoDePulsacion::soltada);
  auto lineas = e.lineas();
  EXPECT_EQ(std::vector<std::string>(lineas.begin() + static_cast<long>(antes), lineas.end()),
            (std::vector<std::string>{"pulsado shift+super+KeyK pero no es de ningún efecto",
                                      "pulsado control+alt+Digit1 pero no es de ningún efecto",
                                      "pulsado F13 pero no es de ningún efecto"}));

  configurar({{"Ctrl+K", "abc", "N"}}, s.base());
  e.app->limpiar_registro();
  antes = e.lineas().size();
  EXPECT_TRUE(
      e.app->atajos_simulados().pulsar(combinacion("Ctrl+K"), kit::EstadoDePulsacion::soltada));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(e.lineas().size(), antes);
  EXPECT_TRUE(e.app->eventos().empty());
  EXPECT_TRUE(s.peticiones().empty());
}

TEST_F(Pulsar, DosPulsacionesSonDosLlamadas) {
  s.ruta("/api/efectos/disparar",
         ayuda::Ruta{200, {}, "", std::chrono::milliseconds(300), false, false});
  configurar({{"Ctrl+K", "abc", "N"}}, s.base());
  EXPECT_TRUE(e.app->atajos_simulados().pulsar(combinacion("Ctrl+K")));
  EXPECT_TRUE(e.app->atajos_simulados().pulsar(combinacion("Ctrl+K")));
  ASSERT_TRUE(e.esperar_eventos(2));
  EXPECT_EQ(s.peticiones().size(), 2u);
  EXPECT_EQ(e.app->eventos()[1],
            (std::pair<std::string, std::string>{"atajo:disparado", R"("N")"}));
}

TEST_F(Pulsar, UnaRespuestaEnormeNoLlenaNiLaMemoriaNiElRegistro) {
  constexpr uint64_t enorme = 300'000'000;
  auto pico = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_maxrss) * 1024;
  };
  configurar({{"Ctrl+K", "abc", "Confeti"}}, s.base());
  struct Caso {
    uint16_t estado;
    std::string evento, carga;
  };
  const Caso casos[] = {
      {200, "atajo:disparado", R"("Confeti")"},
      {500, "atajo:fallo", R"("«Confeti»: el servidor contestó 500.")"},
  };
  uint64_t antes = pico();
  for (const auto& c : casos) {
    ayuda::Ruta r{c.estado, {}, "inicio ", {}, false, false};
    r.bytes_generados = enorme;
    s.ruta("/api/efectos/disparar", r);
    size_t largo_antes = e.log_entero().size();
    auto [ev, lineas] = pulsar("Ctrl+K");
    // The event follows the status; the body was never needed for it.
    EXPECT_EQ(ev.first, c.evento);
    EXPECT_EQ(ev.second, c.carga);
    ASSERT_EQ(lineas.size(), 2u);
    // The log got the first 64 KiB of the body, in one line.
    std::string esperada = "respuesta " + std::to_string(c.estado) + " en N ms → inicio " +
                           std::string(LIMITE_DEL_CUERPO_DE_EFECTO - 7, 'x');
    EXPECT_TRUE(sin_ms(lineas[1]) == esperada) << sin_ms(lineas[1]).size();
    EXPECT_LT(e.log_entero().size() - largo_antes, LIMITE_DEL_CUERPO_DE_EFECTO + 200);
  }
  // The call ended the exchange: far less than the answer ever left the server.
  EXPECT_LT(s.enviados("/api/efectos/disparar"), 2 * 32'000'000u);
  EXPECT_LT(pico() - antes, 64u * 1024 * 1024);
}

TEST_F(Pulsar, UnaRespuestaNoFalsificaLineasNiLlegaAlTerminal) {
  s.ruta("/api/efectos/disparar",
         ayuda::Ruta{200,
                     {},
                     "ok\n[día 1 00:00:00] puesto ctrl+KeyZ → FALSO\x1b[31m\r\x7f\xc2\x9b"
                     "\xe2\x80\xa8"
                     "fin\n",
                     {},
                     false,
                     false});
  configurar({{"Ctrl+K", "abc", "Confeti"}}, s.base());
  auto [ev, lineas] = pulsar("Ctrl+K");
  EXPECT_EQ(ev.first, "atajo:disparado");
  ASSERT_EQ(lineas.size(), 2u) << e.log_entero();
  EXPECT_EQ(sin_ms(lineas[1]),
            "respuesta 200 en N ms → ok\\n[día 1 00:00:00] puesto ctrl+KeyZ → "
            "FALSO\\u001b[31m\\r\\u007f\\u009b\\u2028fin");
  std::string eco = salida.texto();
  EXPECT_EQ(eco.find('\x1b'), std::string::npos);
  EXPECT_EQ(eco.find("\xc2\x9b"), std::string::npos);
  // The echo of the answer is one whole line.
  EXPECT_NE(eco.find("\n[atajos] respuesta 200 en "), std::string::npos) << eco;
  EXPECT_NE(eco.find("FALSO\\u001b[31m\\r\\u007f\\u009b\\u2028fin\n"), std::string::npos) << eco;
}

// Calls in flight hold nothing: with a hundred calls hanging, one more press
// still reaches the server while all of them wait, and none has ended by
// then (no log line, no event). The hundred hang on a port that takes each
// connection at once and never answers, not even the TLS greeting, so
// holding them costs no handshakes; the count of those still open is taken
// when the next call has arrived.
TEST_F(Pulsar, CienLlamadasColgadasNoDetienenLaSiguiente) {
  Retenedor r;
  s.ruta("/api/efectos/detener", ayuda::Ruta{204, {}, "", {}, false, false});
  configurar({{"Ctrl+K", "abc", "Colgada"}}, r.base());
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer slows each call's own set-up many times over: on a
  // loaded machine a hundred would not all be under way within the first
  // one's limit. The threads meet the same way with fewer.
  constexpr size_t colgadas = 25;
#else
  constexpr size_t colgadas = 100;
#endif
  for (size_t i = 0; i < colgadas; ++i)
    ASSERT_TRUE(e.app->atajos_simulados().pulsar(combinacion("Ctrl+K")));
  ASSERT_TRUE(r.esperar_conexiones(colgadas, 60s)) << r.abiertas();
  // The calls took their address when pressed: a new one goes elsewhere.
  configurar({{"Ctrl+K", "abc", "Colgada"}, {"Ctrl+D", "__detener_todo__", "Parar"}}, s.base());
  ASSERT_TRUE(e.app->atajos_simulados().pulsar(combinacion("Ctrl+D")));
  ASSERT_TRUE(s.esperar_peticiones(1, 60s));
  EXPECT_EQ(r.abiertas(), colgadas) << "calls ended before the next one arrived";
  EXPECT_EQ(s.peticiones().back().camino, "/api/efectos/detener");
  auto lineas = e.lineas();
  EXPECT_EQ(std::count_if(lineas.begin(), lineas.end(),
                          [](const std::string& l) { return l.starts_with("sin respuesta"); }),
            0);
  ASSERT_TRUE(e.esperar_eventos(1));
  EXPECT_EQ(e.app->eventos()[0],
            (std::pair<std::string, std::string>{"atajo:disparado", R"("Parar")"}));
}

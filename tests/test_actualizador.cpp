#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "ayuda/firmas.hpp"
#include "ayuda/red_del_actualizador.hpp"
#include "ayuda/servidor_https.hpp"
#include "kit/actualizador/actualizador.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"

namespace fs = std::filesystem;
namespace act = kit::actualizador;

extern char** environ;

namespace {

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void escribir(const fs::path& p, std::string_view datos) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(datos.data(), static_cast<std::streamsize>(datos.size()));
}

// A real executable of this machine, small enough to sign in memory.
const std::string& ejecutable_real() {
  static const std::string bytes = leer("/bin/true");
  return bytes;
}

int correr(const fs::path& programa) {
  pid_t pid = 0;
  std::string ruta = programa.string();
  char* argv[] = {ruta.data(), nullptr};
  if (posix_spawn(&pid, ruta.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int estado = 0;
  waitpid(pid, &estado, 0);
  return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
}

// A temporary install folder holding the "installed" program.
struct Instalacion {
  fs::path carpeta;
  fs::path programa;
  std::string viejo = "#!/bin/sh\nexit 7\n";
  Instalacion() {
    std::string plantilla = (fs::temp_directory_path() / "quillora-act-XXXXXX").string();
    carpeta = mkdtemp(plantilla.data());
    programa = carpeta / "quillora";
    escribir(programa, viejo);
    fs::permissions(programa, fs::perms(0750));
  }
  ~Instalacion() { fs::remove_all(carpeta); }
  // The old program is there as it was, and nothing else is in the folder.
  void intacta() const {
    EXPECT_EQ(leer(programa), viejo);
    EXPECT_EQ(fs::status(programa).permissions(), fs::perms(0750));
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(carpeta)) ++n;
    EXPECT_EQ(n, 1u) << "a temporary file was left behind";
  }
};

kit::AjustesDelActualizador ajustes(const ayuda::ClaveDePrueba& clave,
                                    std::vector<std::string> puntos) {
  kit::AjustesDelActualizador a;
  a.puntos_de_consulta = std::move(puntos);
  a.clave_publica = clave.publica_base64;
  return a;
}

std::string registro(std::string_view version, std::string_view url, std::string_view firma) {
  return kit::formatear(
      R"({"version":{},"notes":"Arreglos","pub_date":"2026-05-01T10:00:00Z","url":{},"signature":{}})",
      kit::json::cadena(version), kit::json::cadena(url), kit::json::cadena(firma));
}

act::Lanzamiento lanzamiento(std::string firma) {
  act::Lanzamiento lz;
  lz.version = "0.7.0";
  lz.url = "https://127.0.0.1/paquete";
  lz.firma = std::move(firma);
  return lz;
}

class ActualizadorEnRed : public ::testing::Test {
 protected:
  void SetUp() override {
    ayuda::confiar_en_autoridad_del_actualizador(ayuda::certificados_de_prueba().ca_pem);
  }
  void TearDown() override { ayuda::olvidar_red_del_actualizador(); }
};

}  // namespace

TEST(Actualizador, MarcasDelPuntoDeConsulta) {
  struct Caso {
    std::string plantilla, esperada;
  } casos[] = {
      {"https://s/api/escritorio/actualizacion/{{target}}/{{arch}}/{{current_version}}",
       "https://s/api/escritorio/actualizacion/darwin/x86_64/0.6.2"},
      {"https://s/a/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
       "https://s/a/darwin/x86_64/0.6.2"},
      {"https://s/a/%7b%7btarget%7d%7d?v={{current_version}}", "https://s/a/darwin?v=0.6.2"},
      {"https://s/a/{%7Barch%7D}/{{target}}{{target}}", "https://s/a/x86_64/darwindarwin"},
      // Not placeholders: left as they are.
      {"https://s/{{objetivo}}/{target}/{{ target }}/%7B%7Btarget%7D",
       "https://s/{{objetivo}}/{target}/{{ target }}/%7B%7Btarget%7D"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(act::formar_direccion(c.plantilla, act::OBJETIVO, act::ARQUITECTURA, "0.6.2"),
              c.esperada)
        << c.plantilla;
}

TEST(Actualizador, VersionesSemanticas) {
  // Ascending precedence.
  const char* orden[] = {"0.6.1",      "0.6.2-alpha",  "0.6.2-alpha.1", "0.6.2-alpha.beta",
                         "0.6.2-beta", "0.6.2-beta.2", "0.6.2-beta.11", "0.6.2-rc.1",
                         "0.6.2",      "0.6.10",       "0.7.0",         "1.0.0",
                         "10.0.0"};
  for (size_t i = 0; i < std::size(orden); ++i) {
    for (size_t j = 0; j < std::size(orden); ++j) {
      auto a = act::leer_version(orden[i]), b = act::leer_version(orden[j]);
      ASSERT_TRUE(a && b) << orden[i] << " " << orden[j];
      int esperado = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(act::comparar(*a, *b), esperado) << orden[i] << " vs " << orden[j];
    }
  }
  auto con_compilacion = act::leer_version("0.6.2+build.5");
  ASSERT_TRUE(con_compilacion);
  EXPECT_EQ(act::comparar(*con_compilacion, *act::leer_version("0.6.2")), 0);
  EXPECT_EQ(act::escribir_version(*act::leer_version("1.2.3-rc.1+x")), "1.2.3-rc.1+x");
  for (const char* malo : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                           "a.b.c", "1.2.3-al_fa", "99999999999999999999.0.0"})
    EXPECT_FALSE(act::leer_version(malo)) << malo;
}

TEST(Actualizador, RegistroDeLanzamiento) {
  auto clave = ayuda::nueva_clave();
  std::string firma = ayuda::firmar(clave, "x", false);
  auto lz = act::leer_lanzamiento(registro("v0.7.0", "https://s/p", firma));
  ASSERT_TRUE(lz) << lz.error();
  EXPECT_EQ(lz->version, "0.7.0");
  EXPECT_EQ(lz->notas, "Arreglos");
  EXPECT_EQ(lz->fecha, "2026-05-01T10:00:00Z");
  EXPECT_EQ(lz->url, "https://s/p");
  EXPECT_EQ(lz->firma, firma);

  // The signature in base64, optional keys absent or null, unknown keys skipped.
  auto b64 = act::leer_lanzamiento(kit::formatear(
      R"({"version":"1.0.0","url":"https://s/p","signature":{},"notes":null,"platforms":{"x":[1]}})",
      kit::json::cadena(ayuda::base64(firma))));
  ASSERT_TRUE(b64) << b64.error();
  EXPECT_EQ(b64->firma, firma);
  EXPECT_FALSE(b64->fecha);

  struct Malo {
    std::string json, contiene;
  } malos[] = {
      {R"({"url":"https://s/p","signature":"x"})", "missing field `version`"},
      {R"({"version":"1.0.0","signature":"x"})", "missing field `url`"},
      {registro("1.0", "https://s/p", firma), "not a semantic version"},
      {registro("1.0.0", "http://s/p", firma), "not https"},
      {registro("1.0.0", "https://s/p", "no es una firma"), "signature"},
      {R"({"version":"1.0.0","version":"2.0.0","url":"https://s/p","signature":"x"})",
       "duplicate field `version`"},
      {R"({"version":1,"url":"https://s/p","signature":"x"})", "expected a string"},
      {R"([1,2])", "expected a map"},
  };
  for (const auto& m : malos) {
    auto r = act::leer_lanzamiento(m.json);
    ASSERT_FALSE(r) << m.json;
    EXPECT_NE(r.error().find(m.contiene), std::string::npos) << r.error();
  }
}

// Every form of signature through the install path: only a good one
// replaces the program; every other leaves it as it was.
TEST(Actualizador, InstalaSoloLoQueVerifica) {
  auto clave = ayuda::nueva_clave();
  auto otra = ayuda::nueva_clave();
  auto misma_id = ayuda::nueva_clave();
  misma_id.id = clave.id;  // another key that claims the same id
  const std::string& paquete = ejecutable_real();

  for (bool prehash : {false, true}) {
    Instalacion inst;
    act::Actualizador a(ajustes(clave, {"https://s/{{target}}"}), "0.6.2", inst.programa);
    auto r = a.instalar(lanzamiento(ayuda::firmar(clave, paquete, prehash)), paquete);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(leer(inst.programa), paquete);
    EXPECT_EQ(fs::status(inst.programa).permissions(), fs::perms(0750)) << "permissions kept";
    EXPECT_EQ(correr(inst.programa), 0) << "the installed program runs";
  }

  std::string alterado = paquete;
  alterado[alterado.size() / 2] ^= 0x01;
  std::string firma_buena = ayuda::firmar(clave, paquete, false);
  std::string comentario_cambiado = firma_buena;
  comentario_cambiado.replace(comentario_cambiado.find("timestamp:"), 10, "timestamq:");
  struct Caso {
    std::string nombre, firma, paquete, contiene;
  } casos[] = {
      {"alterado legado", firma_buena, alterado, "signature"},
      {"alterado prehash", ayuda::firmar(clave, paquete, true), alterado, "signature"},
      {"truncado", firma_buena, paquete.substr(0, paquete.size() - 1), "signature"},
      {"otra clave", ayuda::firmar(otra, paquete, false), paquete, "another key"},
      {"misma id, otra clave", ayuda::firmar(misma_id, paquete, true), paquete, "signature"},
      {"comentario de confianza cambiado", comentario_cambiado, paquete, "signature"},
      {"firma ilegible", "untrusted comment: x\nnada\n", paquete, "signature"},
      {"firmado pero no ejecutable", ayuda::firmar(clave, "#!/bin/sh\nexit 0\n", false),
       "#!/bin/sh\nexit 0\n", "not an executable"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Instalacion inst;
    act::Actualizador a(ajustes(clave, {"https://s/"}), "0.6.2", inst.programa);
    auto r = a.instalar(lanzamiento(c.firma), c.paquete);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.contiene), std::string::npos) << r.error();
    inst.intacta();
  }
}

TEST(Actualizador, LugarDeInstalacionImposible) {
  Instalacion inst;
  EXPECT_FALSE(
      act::reemplazar_programa(inst.carpeta / "no-existe" / "quillora", ejecutable_real()));
  EXPECT_FALSE(act::reemplazar_programa("", ejecutable_real()));
  // A folder where the program should be is left alone.
  fs::create_directory(inst.carpeta / "carpeta");
  escribir(inst.carpeta / "carpeta" / "dentro", "x");
  auto r = act::reemplazar_programa(inst.carpeta / "carpeta", ejecutable_real());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is not a file"), std::string::npos) << r.error();
  EXPECT_EQ(leer(inst.carpeta / "carpeta" / "dentro"), "x");
  fs::remove_all(inst.carpeta / "carpeta");
  inst.intacta();
}

TEST(Actualizador, PuntoDeConsultaSinHttps) {
  auto clave = ayuda::nueva_clave();
  for (std::string punto :
       {"http://127.0.0.1:9/{{target}}", "HTTP://s/x", "ftp://s/x", "file:///tmp/x"}) {
    act::Actualizador a(ajustes(clave, {punto}), "0.6.2", "/nonexistent/quillora");
    auto r = a.comprobar();
    ASSERT_FALSE(r) << punto;
    EXPECT_EQ(r.error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
  }
}

TEST_F(ActualizadorEnRed, ComprobarAnteUnServidorReal) {
  auto clave = ayuda::nueva_clave();
  ayuda::ServidorHttps srv;
  const std::string camino = "/api/escritorio/actualizacion/darwin/x86_64/0.6.2";
  std::string firma = ayuda::firmar(clave, ejecutable_real(), true);
  auto responder = [&](uint16_t estado, std::string cuerpo) {
    srv.ruta(camino,
             ayuda::Ruta{estado, {{"Content-Type", "application/json"}}, std::move(cuerpo)});
  };
  const std::string plano =
      srv.base() + "/api/escritorio/actualizacion/{{target}}/{{arch}}/{{current_version}}";
  const std::string codificado = srv.base() +
                                 "/api/escritorio/actualizacion/%7B%7Btarget%7D%7D/"
                                 "%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";

  for (const auto& punto : {plano, codificado}) {
    responder(200, registro("0.7.0", srv.base() + "/p", firma));
    act::Actualizador a(ajustes(clave, {punto}), "0.6.2", "/nonexistent/quillora");
    auto r = a.comprobar();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, "0.7.0");
    EXPECT_EQ((*r)->notas, "Arreglos");
    EXPECT_EQ(srv.peticiones().back().camino, camino);
  }
  auto pet = srv.peticiones().back();
  EXPECT_EQ(pet.metodo, "GET");
  EXPECT_EQ(pet.encabezado("Accept"), "application/json");

  act::Actualizador a(ajustes(clave, {plano}), "0.6.2", "/nonexistent/quillora");
  // "No update" is an answer, not a failure.
  responder(204, "");
  auto r = a.comprobar();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  for (const char* version : {"0.6.2", "0.6.1", "0.6.2-rc.1", "0.6.2+otra"}) {
    responder(200, registro(version, srv.base() + "/p", firma));
    r = a.comprobar();
    ASSERT_TRUE(r) << version << ": " << r.error();
    EXPECT_FALSE(*r) << version;
  }
  // Failures are failures.
  for (auto [estado, cuerpo] : {std::pair<uint16_t, std::string>{500, ""},
                                {404, ""},
                                {200, "{no es json"},
                                {200, R"({"version":"0.7.0"})"}}) {
    responder(estado, cuerpo);
    r = a.comprobar();
    ASSERT_FALSE(r) << estado << " " << cuerpo;
    EXPECT_NE(r.error().find(camino), std::string::npos) << r.error();
  }

  // A failing endpoint gives way to the next.
  responder(200, registro("1.0.0", srv.base() + "/p", firma));
  act::Actualizador dos(ajustes(clave, {srv.base() + "/caido/{{target}}", plano}), "0.6.2",
                        "/nonexistent/quillora");
  r = dos.comprobar();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.0.0");
}

TEST_F(ActualizadorEnRed, ConfianzaDelSistemaYNombreDelServidor) {
  auto clave = ayuda::nueva_clave();
  {
    // Without the test hook only the system's store is trusted, and it does
    // not hold the test authority.
    ayuda::olvidar_red_del_actualizador();
    ayuda::ServidorHttps srv;
    srv.ruta("/a", ayuda::Ruta{204});
    act::Actualizador a(ajustes(clave, {srv.base() + "/a"}), "0.6.2", "/nonexistent/quillora");
    auto r = a.comprobar();
    ASSERT_FALSE(r);
    EXPECT_TRUE(srv.peticiones().empty());
    ayuda::confiar_en_autoridad_del_actualizador(ayuda::certificados_de_prueba().ca_pem);
    r = a.comprobar();
    EXPECT_TRUE(r) << r.error();
  }
  {
    // A certificate of an authority nobody trusts.
    ayuda::ServidorHttps ajeno(false);
    ajeno.ruta("/a", ayuda::Ruta{204});
    act::Actualizador a(ajustes(clave, {ajeno.base() + "/a"}), "0.6.2", "/nonexistent/quillora");
    EXPECT_FALSE(a.comprobar());
    EXPECT_TRUE(ajeno.peticiones().empty());
  }
  {
    // A trusted certificate, but not for the host name asked.
    ayuda::ServidorHttps srv;
    srv.ruta("/a", ayuda::Ruta{204});
    std::string puerto = std::to_string(srv.puerto());
    ayuda::resolver_para_el_actualizador({"actualizaciones.invalid:" + puerto + ":127.0.0.1"});
    act::Actualizador a(ajustes(clave, {"https://actualizaciones.invalid:" + puerto + "/a"}),
                        "0.6.2", "/nonexistent/quillora");
    auto r = a.comprobar();
    ASSERT_FALSE(r);
    EXPECT_TRUE(srv.peticiones().empty());
    // The same server under a name its certificate holds.
    ayuda::resolver_para_el_actualizador({"localhost:" + puerto + ":127.0.0.1"});
    act::Actualizador b(ajustes(clave, {"https://localhost:" + puerto + "/a"}), "0.6.2",
                        "/nonexistent/quillora");
    r = b.comprobar();
    EXPECT_TRUE(r) << r.error();
  }
}

TEST_F(ActualizadorEnRed, DescargaEInstalaDesdeUnServidorReal) {
  auto clave = ayuda::nueva_clave();
  ayuda::ServidorHttps srv;
  const std::string& paquete = ejecutable_real();
  std::string firma = ayuda::firmar(clave, paquete, false);
  srv.ruta("/u/darwin/x86_64/0.6.2",
           ayuda::Ruta{200, {}, registro("0.7.0", srv.base() + "/paquete", firma)});
  srv.ruta("/paquete", ayuda::Ruta{200, {{"Content-Type", "application/octet-stream"}}, paquete});

  Instalacion inst;
  act::Actualizador a(ajustes(clave, {srv.base() + "/u/{{target}}/{{arch}}/{{current_version}}"}),
                      "0.6.2", inst.programa);
  auto lz = a.comprobar();
  ASSERT_TRUE(lz && *lz) << (lz ? "no update" : lz.error());
  std::vector<act::Progreso> pasos;
  auto r = a.descargar_e_instalar(**lz, [&](const act::Progreso& p) { pasos.push_back(p); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(leer(inst.programa), paquete);
  EXPECT_EQ(correr(inst.programa), 0);
  ASSERT_FALSE(pasos.empty());
  for (size_t i = 1; i < pasos.size(); ++i) EXPECT_GT(pasos[i].recibidos, pasos[i - 1].recibidos);
  EXPECT_EQ(pasos.back().recibidos, paquete.size());
  EXPECT_EQ(pasos.back().total, paquete.size());

  // A package that is not https, or a redirect to plain http, is not fetched.
  auto llano = **lz;
  llano.url = "http://127.0.0.1:" + std::to_string(srv.puerto()) + "/paquete";
  EXPECT_FALSE(a.descargar(llano));
  srv.ruta("/redirige", ayuda::Ruta{302, {{"Location", llano.url}}});
  auto redirigido = **lz;
  redirigido.url = srv.base() + "/redirige";
  EXPECT_FALSE(a.descargar(redirigido));
}

TEST_F(ActualizadorEnRed, DescargaAlteradaOCortadaNoInstalaNada) {
  auto clave = ayuda::nueva_clave();
  const std::string& paquete = ejecutable_real();
  auto lz = lanzamiento(ayuda::firmar(clave, paquete, true));
  {
    ayuda::ServidorHttps srv;
    std::string alterado = paquete;
    alterado[10] ^= 0x20;
    srv.ruta("/p", ayuda::Ruta{200, {}, alterado});
    lz.url = srv.base() + "/p";
    Instalacion inst;
    act::Actualizador a(ajustes(clave, {"https://s/"}), "0.6.2", inst.programa);
    auto r = a.descargar_e_instalar(lz);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("signature does not verify"), std::string::npos) << r.error();
    inst.intacta();
  }
  {
    // The server sends half of the announced body and then goes away.
    auto srv = std::make_unique<ayuda::ServidorHttps>();
    ayuda::Ruta ruta{200, {}, paquete.substr(0, paquete.size() / 2)};
    ruta.cuerpo_detenido = true;
    srv->ruta("/p", ruta);
    lz.url = srv->base() + "/p";
    Instalacion inst;
    act::Actualizador a(ajustes(clave, {"https://s/"}), "0.6.2", inst.programa);
    std::mutex m;
    std::condition_variable cv;
    bool mitad = false;
    kit::Resultado<void> r;
    std::thread descarga([&] {
      r = a.descargar_e_instalar(lz, [&](const act::Progreso& p) {
        if (p.recibidos >= paquete.size() / 2) {
          std::lock_guard l(m);
          mitad = true;
          cv.notify_all();
        }
      });
    });
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return mitad; });
    }
    srv.reset();
    descarga.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("cut short"), std::string::npos) << r.error();
    inst.intacta();
  }
}

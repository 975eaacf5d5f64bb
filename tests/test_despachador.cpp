#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ayuda/paginas.hpp"
#include "kit/canal/argumentos.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/main/comandos.hpp"
#include "src/main/despachador.hpp"

namespace {

// Records every answer that reaches the page.
class Anotador : public kit::Respondedor {
 public:
  struct Respuesta {
    bool exito;
    std::string contenido;
  };
  std::vector<Respuesta> respuestas() {
    std::lock_guard l(m_);
    return r_;
  }

 protected:
  void enviar(bool exito, std::string contenido) override {
    std::lock_guard l(m_);
    r_.push_back({exito, std::move(contenido)});
  }

 private:
  std::mutex m_;
  std::vector<Respuesta> r_;
};

struct Llamada {
  kit::Llamada llamada;
  std::shared_ptr<Anotador> anotador = std::make_shared<Anotador>();
  Llamada(std::string comando, kit::Carga carga = kit::CargaJson{"{}"}) {
    llamada.comando = std::move(comando);
    llamada.carga = std::move(carga);
    llamada.etiqueta_de_ventana = "main";
    llamada.etiqueta_de_vista = "main";
    llamada.respuesta = anotador;
  }
};

TEST(Version, ContestaLaVersionSeaCualSeaLaCarga) {
  const kit::Carga cargas[] = {kit::CargaJson{"{}"}, kit::CargaJson{"[1,2]"},
                               kit::CargaJson{"null"}, kit::CargaJson{"{\"x\":\"y\"}"},
                               kit::CargaBytes{{0xFF, 0x00, 0x7B}}};
  for (const auto& carga : cargas) {
    Llamada c("version_de_la_app", carga);
    ASSERT_TRUE(quillora::despachar_comando(std::move(c.llamada)));
    auto r = c.anotador->respuestas();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].exito);
    EXPECT_EQ(r[0].contenido, "\"0.6.2\"");
  }
}

TEST(Despacho, LosNombresSeComparanExactamente) {
  // Case, blanks, prefixes, and every length that holds no command.
  const char* declinados[] = {
      "Version_de_la_app",
      "VERSION_DE_LA_APP",
      "version_de_la_app ",
      " version_de_la_app",
      "version_de_la_ap",
      "version_de_la_appx",
      "version-de-la-app",
      "version_de_la_app\n",
      "abcdefghi",
      "abcdefghijk",
      "abcdefghijklmnopqr",
      "abcdefghijklmnopqrstuv",
      "",
      "leer_clavex",
      "version_de_la_app_e",
      "salida_siempre_encim",
  };
  for (const char* nombre : declinados) {
    Llamada c(nombre);
    EXPECT_FALSE(quillora::despachar_comando(std::move(c.llamada))) << '"' << nombre << '"';
    EXPECT_TRUE(c.anotador->respuestas().empty()) << nombre;
  }
}

// A page of the program's own: with an empty rule set its calls reach the
// dispatcher unchecked, so a name it declines meets the channel's answer.
const kit::simulado::PaginaSimulada propia{"quillora://localhost/", "main", "main"};

TEST(Entrega, LaLlamadaDeclinadaSeRechazaConElNombreTalCual) {
  using kit::canal::Desenlace;
  using kit::simulado::Respuesta;
  auto app = kit::simulado::AplicacionSimulada::crear(std::nullopt, nullptr,
                                                      quillora::manejador_de_comandos);
  {
    auto l = app->llamar(propia, "Version_de_la_app ");
    EXPECT_EQ(l.desenlace(), Desenlace::no_encontrada);
    EXPECT_EQ(l.respuesta(), (Respuesta{false, "Command Version_de_la_app  not found"}));
    EXPECT_EQ(l.veces_respondida(), 1);
  }
  {
    auto l = app->llamar(propia, "version_de_la_app");
    EXPECT_EQ(l.desenlace(), Desenlace::al_programa);
    EXPECT_EQ(l.veces_respondida(), 1);  // answered by the command only
    EXPECT_EQ(l.respuesta(), (Respuesta{true, "\"0.6.2\""}));
  }
  {
    auto sin_programa = kit::simulado::AplicacionSimulada::crear(std::nullopt);
    auto l = sin_programa->llamar(propia, "version_de_la_app");
    EXPECT_EQ(l.desenlace(), Desenlace::no_encontrada);
    EXPECT_EQ(l.respuesta()->contenido, "Command version_de_la_app not found");
  }
}

// ------------------------------------------------- through the runtime

using kit::simulado::AplicacionSimulada;

// Holds every worker of the application's runtime until soltar(), so a test
// can see that a command's work waits for its task.
class Tapon {
 public:
  explicit Tapon(kit::Ejecutor& e) {
    for (int i = 0; i < 64; ++i) {
      // The workers outlive the stopper: they hold its state themselves.
      e.lanzar([estado = estado_] {
        std::unique_lock l(estado->m);
        estado->cv.wait(l, [&] { return estado->suelto; });
      });
    }
  }
  ~Tapon() { soltar(); }
  void soltar() {
    {
      std::lock_guard l(estado_->m);
      estado_->suelto = true;
    }
    estado_->cv.notify_all();
  }

 private:
  struct Estado {
    std::mutex m;
    std::condition_variable cv;
    bool suelto = false;
  };
  std::shared_ptr<Estado> estado_ = std::make_shared<Estado>();
};

std::thread::id hilo_del_cuerpo;
void cuerpo_de_prueba(kit::Llamada&& llamada) {
  hilo_del_cuerpo = std::this_thread::get_id();
  auto url = kit::leer_texto(llamada, "url");
  if (!url) {
    llamada.respuesta->error(url.error());
    return;
  }
  llamada.respuesta->exito(kit::json::cadena(*url));
}

TEST(Tarea, LaLlamadaEnteraPasaALaTareaYSeContestaDesdeAlli) {
  auto app = AplicacionSimulada::crear(std::nullopt, nullptr, [](kit::Llamada&& l) {
    if (l.comando != "prueba") return false;
    quillora::lanzar_en_tarea(std::move(l), cuerpo_de_prueba);
    return true;
  });
  for (auto [carga, esperado] :
       {std::pair{"{\"url\":\"https://x/\"}", kit::simulado::Respuesta{true, "\"https://x/\""}},
        std::pair{"{}", kit::simulado::Respuesta{false,
                                                 "invalid args `url` for command `prueba`: command "
                                                 "prueba missing required key url"}}}) {
    hilo_del_cuerpo = {};
    Tapon tapon(app->ejecutor());
    auto l = app->llamar(propia, "prueba", carga);
    ASSERT_EQ(l.desenlace(), kit::canal::Desenlace::al_programa);
    EXPECT_FALSE(l.respuesta());  // nothing read or answered before the task runs
    tapon.soltar();
    EXPECT_EQ(l.esperar(), esperado);
    EXPECT_NE(hilo_del_cuerpo, std::this_thread::get_id());
    EXPECT_EQ(l.veces_respondida(), 1);
  }
}

// The five asynchronous commands read their arguments inside their task.
TEST(Tarea, LosAsincronosContestanSuErrorDeArgumentosDesdeLaTarea) {
  struct Caso {
    const char* comando;
    quillora::CuerpoDeComando cuerpo;
    const char* carga;
    const char* error;  // null: any answer, as long as it comes from the task
  };
  const Caso casos[] = {
      {"abrir_salida", &quillora::abrir_salida, "{\"siempreEncima\":true}",
       "invalid args `url` for command `abrir_salida`: command abrir_salida missing required key "
       "url"},
      {"abrir_tabla_mvps", &quillora::abrir_tabla_mvps, "{\"token\":1}",
       "invalid args `token` for command `abrir_tabla_mvps`: invalid type: integer `1`, expected a "
       "string"},
      {"abrir_ver_live", &quillora::abrir_ver_live, "{\"token\":\"t\"}",
       "invalid args `live` for command `abrir_ver_live`: command abrir_ver_live missing required "
       "key live"},
      {"guardar_en_descargas", &quillora::guardar_en_descargas, "[\"a.csv\",[1]]",
       "invalid args `nombre` for command `guardar_en_descargas`: command guardar_en_descargas "
       "missing required key nombre"},
      {"datos_de_la_maquina", &quillora::datos_de_la_maquina, "null", nullptr},
  };
  int probados = 0;
  for (const auto& c : casos) {
    ++probados;
    auto app = ayuda::con_el_programa(std::nullopt);
    std::optional<kit::simulado::LlamadaSimulada> l;
    {
      Tapon tapon(app->ejecutor());
      l = app->llamar(ayuda::panel(), c.comando, c.carga);
      EXPECT_EQ(l->desenlace(), kit::canal::Desenlace::al_programa) << c.comando;
      EXPECT_FALSE(l->respuesta()) << c.comando;
    }
    auto r = l->esperar(std::chrono::seconds(30));
    ASSERT_TRUE(r) << c.comando;
    if (c.error) {
      EXPECT_FALSE(r->exito) << c.comando;
      EXPECT_EQ(r->contenido, c.error);
    }
    EXPECT_EQ(l->veces_respondida(), 1) << c.comando;
  }
  EXPECT_GT(probados, 0);
}

// Argument reading as the pages meet it, through the dispatcher, on
// synchronous and asynchronous commands whose bodies are present.
TEST(Argumentos, LaTablaDeErroresPorElDespachador) {
  struct Caso {
    const char* comando;
    quillora::CuerpoDeComando cuerpo;
    kit::Carga carga;
    const char* error;
  };
  using B = kit::CargaBytes;
  using J = kit::CargaJson;
  const Caso casos[] = {
      // a payload that is no object has no keys
      {"guardar_en_descargas", &quillora::guardar_en_descargas, J{"null"},
       "invalid args `nombre` for command `guardar_en_descargas`: command guardar_en_descargas "
       "missing required key nombre"},
      {"guardar_en_descargas", &quillora::guardar_en_descargas, J{"\"x\""},
       "invalid args `nombre` for command `guardar_en_descargas`: command guardar_en_descargas "
       "missing required key nombre"},
      // the first key in the table's order is the one reported, extra keys change nothing
      {"guardar_en_descargas", &quillora::guardar_en_descargas,
       J{"{\"otra\":[{}],\"contenido\":[300]}"},
       "invalid args `nombre` for command `guardar_en_descargas`: command guardar_en_descargas "
       "missing required key nombre"},
      {"guardar_en_descargas", &quillora::guardar_en_descargas,
       J{"{\"contenido\":7,\"nombre\":\"a.csv\",\"z\":null}"},
       "invalid args `contenido` for command `guardar_en_descargas`: invalid type: integer `7`, "
       "expected a sequence"},
      {"guardar_en_descargas", &quillora::guardar_en_descargas, B{{1, 2, 3}},
       "invalid args `nombre` for command `guardar_en_descargas`: command guardar_en_descargas "
       "expected a value for key nombre but the IPC call used a bytes payload"},
      {"guardar_clave", &quillora::guardar_clave, J{"{}"},
       "invalid args `email` for command `guardar_clave`: command guardar_clave missing required "
       "key email"},
      {"guardar_clave", &quillora::guardar_clave, J{"{\"email\":\"a@b.c\"}"},
       "invalid args `clave` for command `guardar_clave`: command guardar_clave missing required "
       "key clave"},
      {"guardar_clave", &quillora::guardar_clave, J{"{\"email\":null,\"clave\":\"x\"}"},
       "invalid args `email` for command `guardar_clave`: invalid type: null, expected a string"},
      {"salida_al_fondo", &quillora::salida_al_fondo, J{"{\"fondo\":1}"},
       "invalid args `fondo` for command `salida_al_fondo`: invalid type: integer `1`, expected a "
       "boolean"},
      {"salida_siempre_encima", &quillora::salida_siempre_encima, J{"{\"encima\":\"true\"}"},
       "invalid args `encima` for command `salida_siempre_encima`: invalid type: string \"true\", "
       "expected a boolean"},
      {"salida_siempre_encima", &quillora::salida_siempre_encima, B{{}},
       "invalid args `encima` for command `salida_siempre_encima`: command salida_siempre_encima "
       "expected a value for key encima but the IPC call used a bytes payload"},
      {"configurar_atajos", &quillora::configurar_atajos,
       J{"{\"lista\":{},\"token\":\"\",\"baseUrl\":\"\"}"},
       "invalid args `lista` for command `configurar_atajos`: invalid type: map, expected a "
       "sequence"},
  };
  int probados = 0;
  for (const auto& c : casos) {
    ++probados;
    auto app = ayuda::con_el_programa(std::nullopt);
    kit::simulado::LlamadaSimulada l =
        std::holds_alternative<B>(c.carga)
            ? app->llamar_con_bytes(ayuda::panel(), c.comando, std::get<B>(c.carga).bytes)
            : app->llamar(ayuda::panel(), c.comando, std::get<J>(c.carga).texto);
    EXPECT_EQ(l.desenlace(), kit::canal::Desenlace::al_programa) << c.comando;
    auto r = l.esperar(std::chrono::seconds(30));
    ASSERT_TRUE(r) << c.comando;
    EXPECT_FALSE(r->exito);
    EXPECT_EQ(r->contenido, c.error);
    EXPECT_EQ(l.veces_respondida(), 1) << c.comando;
    EXPECT_TRUE(app->cambios().empty()) << c.comando;  // no step of the body ran
  }
  EXPECT_GT(probados, 0);
}

TEST(Version, UnaSolaRespuestaAntesDeVolver) {
  auto app = ayuda::con_el_programa(std::nullopt);
  auto l = app->llamar_con_bytes(ayuda::panel(), "version_de_la_app", {1, 2});
  EXPECT_EQ(l.desenlace(), kit::canal::Desenlace::al_programa);
  EXPECT_EQ(l.respuesta(), (kit::simulado::Respuesta{true, "\"0.6.2\""}));
  EXPECT_EQ(l.veces_respondida(), 1);
}

}  // namespace

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kit/entrega.hpp"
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
  const kit::Carga cargas[] = {kit::CargaJson{"{}"}, kit::CargaJson{"[1,2]"}, kit::CargaJson{"null"},
                               kit::CargaJson{"{\"x\":\"y\"}"}, kit::CargaBytes{{0xFF, 0x00, 0x7B}}};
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
      "Version_de_la_app", "VERSION_DE_LA_APP", "version_de_la_app ", " version_de_la_app",
      "version_de_la_ap",  "version_de_la_appx", "version-de-la-app", "version_de_la_app\n",
      "abcdefghi",         "abcdefghijk",        "abcdefghijklmnopqr",  "abcdefghijklmnopqrstuv",
      "",                  "leer_clavex",        "version_de_la_app_e", "salida_siempre_encim",
  };
  for (const char* nombre : declinados) {
    Llamada c(nombre);
    EXPECT_FALSE(quillora::despachar_comando(std::move(c.llamada))) << '"' << nombre << '"';
    EXPECT_TRUE(c.anotador->respuestas().empty()) << nombre;
  }
}

TEST(Despacho, UnCuerpoAusenteDejaSuNombreDeclinado) {
  using quillora::CuerpoDeComando;
  const std::pair<const char*, CuerpoDeComando> nombres[] = {
      {"leer_clave", &quillora::leer_clave},
      {"guardar_clave", &quillora::guardar_clave},
      {"olvidar_clave", &quillora::olvidar_clave},
      {"configurar_atajos", &quillora::configurar_atajos},
      {"estado_de_atajos", &quillora::estado_de_atajos},
      {"abrir_salida", &quillora::abrir_salida},
      {"cerrar_salida", &quillora::cerrar_salida},
      {"estado_de_salida", &quillora::estado_de_salida},
      {"colocar_salida", &quillora::colocar_salida},
      {"salida_al_fondo", &quillora::salida_al_fondo},
      {"salida_siempre_encima", &quillora::salida_siempre_encima},
      {"abrir_tabla_mvps", &quillora::abrir_tabla_mvps},
      {"cerrar_tabla_mvps", &quillora::cerrar_tabla_mvps},
      {"abrir_ver_live", &quillora::abrir_ver_live},
      {"id_del_equipo", &quillora::id_del_equipo},
      {"datos_de_la_maquina", &quillora::datos_de_la_maquina},
      {"guardar_en_descargas", &quillora::guardar_en_descargas},
  };
  ASSERT_NE(&quillora::version_de_la_app, nullptr);
  for (const auto& [nombre, cuerpo] : nombres) {
    if (cuerpo != nullptr) continue;  // present: its module tests it
    Llamada c(nombre);
    EXPECT_FALSE(quillora::despachar_comando(std::move(c.llamada))) << nombre;
    EXPECT_TRUE(c.anotador->respuestas().empty()) << nombre;
  }
}

TEST(Entrega, LaLlamadaDeclinadaSeRechazaConElNombreTalCual) {
  const kit::ManejadorDeComandos manejador = quillora::manejador_de_comandos;
  {
    Llamada c("Version_de_la_app ");
    EXPECT_FALSE(kit::entregar_llamada(manejador, std::move(c.llamada)));
    auto r = c.anotador->respuestas();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].exito);
    EXPECT_EQ(r[0].contenido, "Command Version_de_la_app  not found");
  }
  {
    Llamada c("version_de_la_app");
    EXPECT_TRUE(kit::entregar_llamada(manejador, std::move(c.llamada)));
    auto r = c.anotador->respuestas();
    ASSERT_EQ(r.size(), 1u);  // answered by the command only
    EXPECT_EQ(r[0].contenido, "\"0.6.2\"");
  }
  {
    Llamada c("version_de_la_app");
    EXPECT_FALSE(kit::entregar_llamada(nullptr, std::move(c.llamada)));
    EXPECT_EQ(c.anotador->respuestas().at(0).contenido, "Command version_de_la_app not found");
  }
}

}  // namespace

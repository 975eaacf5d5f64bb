#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ajustes.hpp"
#include "ayuda/entorno_de_atajos.hpp"
#include "ayuda/paginas.hpp"
#include "config/configuracion.hpp"
#include "kit/plataforma.hpp"
#include "src/atajos/atajos.hpp"
#include "src/main/arranque.hpp"

namespace fs = std::filesystem;
using kit::simulado::AplicacionSimulada;

namespace {

// Pumps the loop until `condicion` holds: the hook goes on from the keychain's
// answer, which comes from the blocking pool.
bool bombear_hasta(AplicacionSimulada& app, const std::function<bool()>& condicion) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < fin) {
    app.bombear();
    if (condicion()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::shared_ptr<AplicacionSimulada> arrancar(const ayuda::EntornoDeAtajos& datos) {
  auto contexto = quillora::generar_contexto(nullptr);
  EXPECT_TRUE(contexto) << contexto.error();
  auto app = kit::construir_aplicacion(quillora::montar_constructor({datos.casa, {}, {}}),
                                       std::move(*contexto));
  EXPECT_TRUE(app) << app.error();
  return std::dynamic_pointer_cast<AplicacionSimulada>(*app);
}

}  // namespace

// The whole start-up with a saved configuration: the shortcut state is there
// from the build, the hook applies the three saved entries before the title,
// and presses reach the shortcut feature's handler.
TEST(ArranqueConAtajos, LosGuardadosSeAplicanAntesDelTitulo) {
  ayuda::EntornoDeAtajos datos;  // only for its temporary home folder and paths
  datos.escribir_json(
      R"({"lista":[["Ctrl+K","e1","Uno"],["Alt+A","e2","Dos"],["Ctrl+Shift+L","e3","Tres"]],"baseUrl":""})");
  setenv("QUILLORA_CASA_SIMULADA", datos.casa.c_str(), 1);
  ayuda::SalidaCapturada salida;

  auto contexto = quillora::generar_contexto(nullptr);
  ASSERT_TRUE(contexto) << contexto.error();
  auto app = kit::construir_aplicacion(quillora::montar_constructor({datos.casa, {}, {}}),
                                       std::move(*contexto));
  ASSERT_TRUE(app) << app.error();
  auto sim = std::dynamic_pointer_cast<AplicacionSimulada>(*app);
  ASSERT_NE(sim->estado<quillora::Atajos>(), nullptr);
  EXPECT_TRUE(sim->atajos_simulados().registradas().empty());

  EXPECT_EQ(kit::ejecutar(*app), 0);
  ASSERT_TRUE(bombear_hasta(
      *sim, [&] { return sim->ventana_simulada("main")->titulo_actual() != "Quillora"; }));
  EXPECT_EQ(datos.lineas(),
            (std::vector<std::string>{
                "al arrancar, 3 atajos guardados",
                "puesto Ctrl+K → Uno",
                "NO PUESTO Alt+A → " + std::string(quillora::MOTIVO_ESCRIBE_SIMBOLOS),
                "puesto Ctrl+Shift+L → Tres",
            }));
  EXPECT_EQ(sim->cambios(), (std::vector<std::string>{
                                "crear_ventana(main)",
                                "atajos.desregistrar_todo()",
                                "atajos.registrar(control+KeyK)",
                                "atajos.registrar(shift+control+KeyL)",
                                "main.fijar_titulo(Quillora v0.6.2)",
                            }));

  // A press goes to the shortcut handler: no token and no address here.
  EXPECT_TRUE(sim->atajos_simulados().pulsar(*kit::analizar_combinacion("Ctrl+Shift+L")));
  EXPECT_EQ(
      sim->eventos().back(),
      (std::pair<std::string, std::string>{
          "atajo:fallo",
          R"("«Tres»: este equipo no está vinculado. Abre Quillora y entra en tu cuenta.")"}));
  unsetenv("QUILLORA_CASA_SIMULADA");
}

// A keychain that waits for its prompt at start (an auto-login desktop's
// locked keyring): window "main" is there with its page while it waits; the
// log, the apply and the title follow its answer, in that order.
TEST(ArranqueConAtajos, ElLlaveroQueEsperaNoRetieneLaVentana) {
  ayuda::EntornoDeAtajos datos;
  datos.escribir_json(R"({"lista":[["Ctrl+K","e1","Uno"]],"baseUrl":"https://x.example"})");
  setenv("QUILLORA_CASA_SIMULADA", datos.casa.c_str(), 1);
  ayuda::SalidaCapturada salida;
  auto sim = arrancar(datos);
  ASSERT_TRUE(sim);
  sim->llavero_simulado().poner_bytes("Quillora", "token-de-atajos", "ficha");
  sim->llavero_simulado().retener(true);

  EXPECT_EQ(kit::ejecutar(sim), 0);
  ASSERT_TRUE(sim->llavero_simulado().esperar_retenidas(1));
  auto main = sim->ventana_simulada("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible());
  EXPECT_EQ(main->url(), std::string(ajustes::origen_principal) + "/");
  EXPECT_EQ(main->titulo_actual(), "Quillora");
  EXPECT_TRUE(datos.lineas().empty());
  // The page's calls are answered meanwhile.
  auto version = sim->llamar(ayuda::panel(), "version_de_la_app");
  EXPECT_EQ(version.respuesta(), (kit::simulado::Respuesta{true, "\"0.6.2\""}));
  EXPECT_TRUE(sim->atajos_simulados().registradas().empty());

  sim->llavero_simulado().retener(false);
  ASSERT_TRUE(bombear_hasta(*sim, [&] { return main->titulo_actual() == "Quillora v0.6.2"; }));
  EXPECT_EQ(datos.lineas(),
            (std::vector<std::string>{"al arrancar, 1 atajos guardados", "puesto Ctrl+K → Uno"}));
  EXPECT_EQ(sim->cambios(), (std::vector<std::string>{
                                "crear_ventana(main)",
                                "atajos.desregistrar_todo()",
                                "atajos.registrar(control+KeyK)",
                                "llavero.fijar(Quillora,token-de-atajos)",
                                "main.fijar_titulo(Quillora v0.6.2)",
                            }));
  EXPECT_EQ(quillora::atajos_de(*sim).bloquear()->configuracion.token, "ficha");
  unsetenv("QUILLORA_CASA_SIMULADA");
}

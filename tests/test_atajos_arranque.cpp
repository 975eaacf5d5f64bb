#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ayuda/entorno_de_atajos.hpp"
#include "config/configuracion.hpp"
#include "kit/plataforma.hpp"
#include "src/atajos/atajos.hpp"
#include "src/main/arranque.hpp"

namespace fs = std::filesystem;
using kit::simulado::AplicacionSimulada;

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

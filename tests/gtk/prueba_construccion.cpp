// Building the application on GTK: a plug-in's failure stops the build where
// it happens and reaches the caller exactly as the plug-in wrote it, as on the
// in-memory toolkit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kit/contexto.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/plataforma.hpp"

namespace {

enum class Falla { nunca, antes_de_la_pantalla, al_preparar };

class Anotador : public kit::Complemento {
 public:
  Anotador(std::string nombre, std::vector<std::string>& orden, Falla falla = Falla::nunca)
      : nombre_(std::move(nombre)), orden_(orden), falla_(falla) {}
  std::string nombre() const override { return nombre_; }
  kit::Resultado<void> antes_de_la_pantalla(const kit::Contexto&) override {
    orden_.push_back(nombre_ + " antes");
    if (falla_ == Falla::antes_de_la_pantalla)
      return std::unexpected(nombre_ + ": no se pudo mirar la otra instancia");
    return {};
  }
  kit::Resultado<void> preparar(kit::Aplicacion& app, const kit::Contexto&) override {
    // Set up after the platform started: the loop's thread is known.
    orden_.push_back(nombre_ + (app.en_hilo_del_bucle() ? " preparado" : " fuera del bucle"));
    if (falla_ == Falla::al_preparar) return std::unexpected(nombre_ + ": sin ajustes válidos");
    return {};
  }

 private:
  std::string nombre_;
  std::vector<std::string>& orden_;
  Falla falla_;
};

kit::Contexto contexto() {
  kit::Contexto c;
  c.identidad = {"Quillora", "0.6.2", "com.brenwick.quillora"};
  return c;
}

TEST(Construccion, ElErrorDeUnComplementoLlegaTalCual) {
  struct Caso {
    Falla falla;
    bool con_pantalla;
    std::string error;
    std::vector<std::string> orden;
  };
  const std::vector<Caso> casos{
      // Before the display: with none to open, only the plug-in's own error
      // can come back, and the later plug-ins are not reached.
      {Falla::antes_de_la_pantalla,
       false,
       "segundo: no se pudo mirar la otra instancia",
       {"primero antes", "segundo antes"}},
      {Falla::al_preparar,
       true,
       "segundo: sin ajustes válidos",
       {"primero antes", "segundo antes", "tercero antes", "primero preparado",
        "segundo preparado"}},
  };
  const std::string pantalla = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.error);
    if (caso.con_pantalla)
      setenv("DISPLAY", pantalla.c_str(), 1);
    else
      unsetenv("DISPLAY");
    std::vector<std::string> orden;
    kit::Constructor c;
    c.complemento(std::make_unique<Anotador>("primero", orden))
        .complemento(std::make_unique<Anotador>("segundo", orden, caso.falla))
        .complemento(std::make_unique<Anotador>("tercero", orden));
    auto app = kit::construir_aplicacion(std::move(c), contexto());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), caso.error);
    EXPECT_EQ(orden, caso.orden);
  }
  setenv("DISPLAY", pantalla.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

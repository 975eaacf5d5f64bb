// A certificate nobody vouches for is refused: the web views trust no
// stand-in certificate but the one a stand-in build is made with.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "ajustes.hpp"
#include "ayuda_gtk.hpp"

using prueba::app;
namespace fs = std::filesystem;

extern char** environ;

namespace {

std::atomic<int> fallos_tls{0};

gboolean al_fallar_tls(WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer) {
  ++fallos_tls;
  return FALSE;
}

}  // namespace

TEST(Tls, UnCertificadoPropioDelSustitutoNoSeAcepta) {
  fs::path tmp = std::getenv("QUILLORA_TMP_PRUEBA") ? std::getenv("QUILLORA_TMP_PRUEBA") : "/tmp";
  fs::path listo = tmp / "tls-listo", certificado = tmp / "tls" / "certificado.pem";
  std::string guion = std::string(ajustes::carpeta_de_fuentes) + "/tools/sustituto/sustituto.py";
  std::vector<std::string> args = {
      "python3", guion,           "--puerto",           "0",       "--puerto-http",
      "0",       "--certificado", certificado.string(), "--listo", listo.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ), 0);
  std::string origen;
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    std::ifstream f(listo);
    return static_cast<bool>(std::getline(f, origen)) && !origen.empty();
  }));

  auto v = app()->crear_ventana(prueba::ajustes("main"));
  ASSERT_TRUE(v);
  auto* gv = dynamic_cast<kit::gtk::VentanaGtk*>(v->get());
  app()->en_el_bucle_y_esperar([&] {
    g_signal_connect(gv->vista(), "load-failed-with-tls-errors", G_CALLBACK(al_fallar_tls),
                     nullptr);
  });
  ASSERT_TRUE((*v)->navegar(origen + "/"));
  EXPECT_TRUE(prueba::esperar_hasta([] { return fallos_tls.load() > 0; }));
  EXPECT_EQ(
      prueba::evaluar(**v, "typeof window.quillora === 'object' && document.title").value_or(""),
      "\"\"")
      << "the stand-in's panel never loaded";
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

int main(int argc, char** argv) {
  return prueba::correr_en_aplicacion(argc, argv, kit::Contexto{});
}

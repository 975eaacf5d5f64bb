// No page makes the web view write or remove a file: the stand-in's page in
// window "main" holds cross-origin frames that each try one kind of
// download (an attachment, an <a download>, a navigation to a type the view
// cannot show, a blob, a data address, an inner frame, a new window).
// Afterwards Downloads and the home folder hold exactly what they held.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "ajustes.hpp"
#include "ayuda_gtk.hpp"
#include "kit/red/http.hpp"

using prueba::app;
namespace fs = std::filesystem;

extern char** environ;

namespace {

std::atomic<int> descargas_empezadas{0};

void al_empezar(WebKitWebContext*, WebKitDownload*, gpointer) { ++descargas_empezadas; }

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every entry of the home folder's top level (but the hidden folders the
// toolkit keeps its own data in) and of Downloads: names, and the bytes of
// each regular file.
std::map<std::string, std::string> foto(const fs::path& casa) {
  std::map<std::string, std::string> r;
  for (const auto& e : fs::directory_iterator(casa)) {
    if (e.is_directory() && e.path().filename().string().starts_with(".")) continue;
    r["casa/" + e.path().filename().string()] =
        e.is_regular_file() ? leer(e.path()) : std::string("<carpeta>");
  }
  for (const auto& e : fs::recursive_directory_iterator(casa / "Downloads"))
    r["descargas/" + fs::relative(e.path(), casa / "Downloads").string()] =
        e.is_regular_file() ? leer(e.path()) : std::string("<carpeta>");
  return r;
}

// How many /descarga requests the stand-in has answered.
size_t pedidas(const std::string& base) {
  auto c = kit::http::Cliente::crear();
  if (!c) return 0;
  kit::http::Peticion p;
  p.metodo = "GET";
  p.url = base + "/api/prueba/descargas";
  auto r = c->enviar(p, std::chrono::steady_clock::now());
  if (!r || r->estado != 200) return 0;
  size_t n = 0;
  for (size_t i = r->cuerpo.find("\"nombre\""); i != std::string::npos;
       i = r->cuerpo.find("\"nombre\"", i + 1))
    ++n;
  return n;
}

}  // namespace

TEST(DescargasWeb, NingunMarcoEscribeNiBorraArchivos) {
  fs::path tmp = std::getenv("QUILLORA_TMP_PRUEBA") ? std::getenv("QUILLORA_TMP_PRUEBA") : "/tmp";
  fs::path casa = std::getenv("HOME");
  // A report saved earlier, and files of the names the frames ask for, in
  // Downloads and in the home folder (where WebKit saves with no Downloads
  // folder configured).
  fs::create_directories(casa / "Downloads");
  std::ofstream(casa / "Downloads" / "ventas-diciembre.csv") << "mes,ventas\ndiciembre,41\n";
  std::ofstream(casa / "Downloads" / "abrir.desktop") << "[Desktop Entry]\nName=propio\n";
  std::ofstream(casa / "ventas-diciembre.csv") << "en casa\n";
  std::ofstream(casa / "instalar.sh") << "#!/bin/sh\necho propio\n";

  fs::path listo = tmp / "descargas-listo", certificado = tmp / "tls" / "certificado.pem";
  std::string guion = std::string(ajustes::carpeta_de_fuentes) + "/tools/sustituto/sustituto.py";
  std::vector<std::string> args = {
      "python3", guion,           "--puerto",           "0",       "--puerto-http",
      "0",       "--certificado", certificado.string(), "--listo", listo.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ), 0);
  std::string seguro, llano;
  EXPECT_TRUE(prueba::esperar_hasta([&] {
    std::ifstream f(listo);
    return std::getline(f, seguro) && std::getline(f, llano) && !llano.empty();
  }));

  auto antes = foto(casa);
  auto v = app()->crear_ventana(prueba::ajustes("main"));
  ASSERT_TRUE(v);
  auto* gv = dynamic_cast<kit::gtk::VentanaGtk*>(v->get());
  app()->en_el_bucle_y_esperar([&] {
    g_signal_connect(webkit_web_view_get_context(gv->vista()), "download-started",
                     G_CALLBACK(al_empezar), nullptr);
  });
  // Plain HTTP: this build's web views trust no stand-in certificate.
  std::string pagina = llano + "/descargas";
  ASSERT_TRUE((*v)->navegar(pagina));
  // The attachment, the navigation and the inner frame always ask the
  // stand-in (an <a download> may be cancelled before it asks); then give
  // whatever started a moment to write.
  EXPECT_TRUE(prueba::esperar_hasta([&] { return pedidas(llano) >= 3; }))
      << "the frames never asked for their files";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  EXPECT_EQ(foto(casa), antes);
  EXPECT_EQ((*v)->url_actual().value_or(""), pagina);
  EXPECT_EQ(prueba::evaluar(**v, "document.title").value_or(""), "\"Descargas\"");
  EXPECT_EQ(prueba::evaluar(**v, "document.querySelectorAll('iframe').length").value_or(""), "7");
  std::printf("downloads started and cancelled: %d\n", descargas_empezadas.load());

  // The window stays: closing the last one ends the program under the tests.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

TEST(DescargasWeb, LasCarpetasDeLaVistaWebSonDelDuenoSolo) {
  fs::path casa = std::getenv("HOME");
  const std::string id = "com.brenwick.quillora";
  for (const fs::path& p : {casa / ".local/share" / id, casa / ".local/share" / id / "webview",
                            casa / ".cache" / id, casa / ".cache" / id / "webview"}) {
    std::error_code ec;
    auto permisos = fs::status(p, ec).permissions();
    ASSERT_FALSE(ec) << p;
    EXPECT_EQ(static_cast<unsigned>(permisos), 0700u) << p;
  }
}

int main(int argc, char** argv) {
  return prueba::correr_en_aplicacion(argc, argv, kit::Contexto{});
}

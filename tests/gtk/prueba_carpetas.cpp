// The data, log and Downloads folders by the XDG rules, in a home folder of
// the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kit/gtk/gtk.hpp"

namespace fs = std::filesystem;

namespace {

// Each test gets its own home folder under the temp directory, with HOME pointing there and the
// three XDG variables unset, so each lookup falls back to HOME unless a test sets a variable
// itself; TearDown deletes the whole tree.
class Carpetas : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing one
    // home folder.
    casa_ = fs::temp_directory_path() / ("quillora-carpetas-" + std::to_string(getpid()));
    // The .config folder is made up front so that user_dirs can write its file without creating
    // folders.
    fs::create_directories(casa_ / ".config");
    setenv("HOME", casa_.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) unsetenv(v);
  }
  void TearDown() override { fs::remove_all(casa_); }
  // Writes the line and a newline as the whole of user-dirs.dirs; the stream truncates, so each
  // call replaces what the last one wrote.
  void user_dirs(const std::string& linea) {
    std::ofstream(casa_ / ".config/user-dirs.dirs") << linea << "\n";
  }
  fs::path casa_;
};

const std::string id = "com.brenwick.quillora";

}  // namespace

TEST_F(Carpetas, DatosYRegistrosBajoLasCasasXdg) {
  EXPECT_EQ(kit::gtk::carpeta_xdg("XDG_DATA_HOME", ".local/share", id).value(),
            casa_ / ".local/share" / id);
  EXPECT_EQ(kit::gtk::carpeta_xdg("XDG_STATE_HOME", ".local/state", id).value(),
            casa_ / ".local/state" / id);
  setenv("XDG_DATA_HOME", "/otra/datos", 1);
  EXPECT_EQ(kit::gtk::carpeta_xdg("XDG_DATA_HOME", ".local/share", id).value(),
            fs::path("/otra/datos") / id);
  // A relative value is ignored, as the base-directory rules say.
  setenv("XDG_STATE_HOME", "relativa/estado", 1);
  EXPECT_EQ(kit::gtk::carpeta_xdg("XDG_STATE_HOME", ".local/state", id).value(),
            casa_ / ".local/state" / id);
  EXPECT_EQ(kit::gtk::carpeta_personal_del_usuario().value(), casa_);
}

// The first check runs with no user-dirs.dirs, so the default HOME/Downloads is expected.
TEST_F(Carpetas, DescargasDeLasCarpetasDelUsuario) {
  EXPECT_EQ(kit::gtk::carpeta_de_descargas_del_usuario().value(), casa_ / "Downloads");
  user_dirs(
      "# comentario\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"");
  EXPECT_EQ(kit::gtk::carpeta_de_descargas_del_usuario().value(), casa_ / "Descargas");
  // The quotes escaped inside the value must come back unescaped in the path.
  user_dirs("XDG_DOWNLOAD_DIR=\"/srv/mis \\\"bajadas\\\"\"");
  EXPECT_EQ(kit::gtk::carpeta_de_descargas_del_usuario().value(), fs::path("/srv/mis \"bajadas\""));
  fs::create_directories(casa_ / "config2");
  std::ofstream(casa_ / "config2/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Baixades\"\n";
  // With XDG_CONFIG_HOME set, the file in config2 is read instead of the one in .config, so
  // Baixades wins over Descargas.
  setenv("XDG_CONFIG_HOME", (casa_ / "config2").c_str(), 1);
  EXPECT_EQ(kit::gtk::carpeta_de_descargas_del_usuario().value(), casa_ / "Baixades");
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

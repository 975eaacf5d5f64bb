/*
 * Gives the shortcut tests a simulated application with a temporary home folder of its own, the
 * shortcut state installed and the simulated key handler set. It offers the paths of atajos.json
 * and atajos.log in that folder, and it drives the application's loop by pumping it until a
 * condition holds or a time limit passes. SalidaCapturada points standard output at a temporary
 * file from its construction until texto() or its destructor restores it.
 */
#include "ayuda/entorno_de_atajos.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ayuda/paginas.hpp"

namespace ayuda {

namespace {

std::filesystem::path carpeta_nueva(const char* prefijo) {
  // The process id and the counter make every folder name unique within a run and across test
  // processes running at once. For example, prefix "quillora-atajos-", pid 4321 and a third call
  // give "quillora-atajos-4321-2".
  static std::atomic<int> n{0};
  auto p = std::filesystem::temp_directory_path() /
           (std::string(prefijo) + std::to_string(getpid()) + "-" + std::to_string(n++));
  // Anything left behind by an earlier process with the same pid is removed, so the folder always
  // starts empty.
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

std::optional<std::string> leer(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A file that cannot be opened gives nullopt, which is not the same as an empty file's "".
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

EntornoDeAtajos::EntornoDeAtajos(bool con_casa) : casa(carpeta_nueva("quillora-atajos-")) {
  // With con_casa false the folder is still made and later removed, but the application is not
  // told about it.
  app = con_el_programa(con_casa ? std::optional(casa) : std::nullopt);
  app->gestionar(std::make_shared<quillora::Atajos>());
  app->atajos_simulados().fijar_manejador(quillora::manejador_de_pulsaciones);
}

EntornoDeAtajos::~EntornoDeAtajos() {
  // The application is released before its folder is removed.
  app.reset();
  std::error_code ec;
  std::filesystem::remove_all(casa, ec);
}

std::filesystem::path EntornoDeAtajos::ruta_json() const {
  return casa / "Library" / "Application Support" / "com.brenwick.quillora" / "atajos.json";
}

std::filesystem::path EntornoDeAtajos::ruta_log() const {
  return casa / "Library" / "Logs" / "com.brenwick.quillora" / "atajos.log";
}

std::string EntornoDeAtajos::log_entero() const { return leer(ruta_log()).value_or(""); }

std::vector<std::string> EntornoDeAtajos::lineas() const {
  std::vector<std::string> v;
  std::istringstream s(log_entero());
  std::string l;
  while (std::getline(s, l)) {
    // Everything through the first "] " is dropped, and a line without one is kept whole. For
    // example, "[x] hola" becomes "hola".
    auto fin = l.find("] ");
    v.push_back(fin == std::string::npos ? l : l.substr(fin + 2));
  }
  return v;
}

void EntornoDeAtajos::escribir_json(const std::string& texto) const {
  // The folders are made here because a test may write the JSON before the application has created
  // them.
  std::filesystem::create_directories(ruta_json().parent_path());
  std::ofstream(ruta_json(), std::ios::binary) << texto;
}

std::optional<std::string> EntornoDeAtajos::leer_json() const { return leer(ruta_json()); }

std::optional<std::string> EntornoDeAtajos::token_del_llavero() const {
  return app->llavero_simulado().bytes("Quillora", "token-de-atajos");
}

bool EntornoDeAtajos::esperar_eventos(size_t n, std::chrono::milliseconds limite) const {
  auto fin = std::chrono::steady_clock::now() + limite;
  while (app->eventos().size() < n) {
    // The clock is read only while the count is still short, once every 5 ms. The result is true
    // as soon as the count is reached.
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

kit::simulado::Respuesta EntornoDeAtajos::llamar(const std::string& comando,
                                                 const std::string& carga) {
  auto l = app->llamar(panel(), comando, carga);
  auto r = l.esperar(std::chrono::seconds(30));
  // After 30 seconds without an answer, this returns a failed answer with the text "(sin
  // respuesta)".
  return r ? *r : kit::simulado::Respuesta{false, "(sin respuesta)"};
}

quillora::EstadoDeAtajos EntornoDeAtajos::aplicar(quillora::Configuracion c) {
  // The shared pointer keeps the slot alive for the callback even if this function returns first
  // after a timeout.
  auto estado = std::make_shared<std::optional<quillora::EstadoDeAtajos>>();
  quillora::aplicar_configuracion(*app, std::move(c),
                                  [estado](quillora::EstadoDeAtajos e) { *estado = std::move(e); });
  EXPECT_TRUE(bombear_hasta([&] { return estado->has_value(); })) << "the apply did not end";
  // On a timeout the expectation fails and a default status is returned.
  return estado->value_or(quillora::EstadoDeAtajos{});
}

bool EntornoDeAtajos::esperar_aplicaciones() {
  auto& turnos = quillora::atajos_de(*app).turnos();
  return bombear_hasta([&] {
    std::lock_guard l(turnos.m);
    // Both must hold: no apply running and none queued.
    return !turnos.ocupado && turnos.esperando.empty();
  });
}

bool EntornoDeAtajos::bombear_hasta(const std::function<bool()>& condicion,
                                    std::chrono::milliseconds limite) {
  auto fin = std::chrono::steady_clock::now() + limite;
  while (!condicion()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    // The thread sleeps 1 ms only when a pump found no work, so an idle wait does not spin.
    if (app->bombear() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

SalidaCapturada::SalidaCapturada() : archivo_(carpeta_nueva("quillora-salida-") / "salida.txt") {
  // The flush sends output that is already buffered to the real standard output, not to the file.
  std::fflush(stdout);
  guardada_ = dup(STDOUT_FILENO);
  int fd = ::open(archivo_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // After dup2, descriptor 1 writes to the file, so the descriptor opened here can be closed.
  dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

std::string SalidaCapturada::texto() {
  if (!restaurada_) {
    // The flush puts what is still buffered into the file before standard output is restored.
    std::fflush(stdout);
    dup2(guardada_, STDOUT_FILENO);
    ::close(guardada_);
    restaurada_ = true;
    // GoogleTest writes a failure's message to standard output too: give
    // back what was swallowed, or a failing test says nothing of why.
    if (::testing::Test::HasFailure()) {
      std::string visto = leer(archivo_).value_or("");
      std::fwrite(visto.data(), 1, visto.size(), stderr);
    }
  }
  // The file is read on every call, so later calls give the same text.
  return leer(archivo_).value_or("");
}

SalidaCapturada::~SalidaCapturada() {
  // Restores standard output for a test that never called texto().
  texto();
  std::error_code ec;
  std::filesystem::remove_all(archivo_.parent_path(), ec);
}

}  // namespace ayuda

// A simulated application with a home folder of its own and the shortcut
// state installed, for the tests of the shortcut feature.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/simulado/simulado.hpp"
#include "src/atajos/atajos.hpp"

namespace ayuda {

class EntornoDeAtajos {
 public:
  // con_casa = false: the home folder is unknown.
  explicit EntornoDeAtajos(bool con_casa = true);
  ~EntornoDeAtajos();

  std::shared_ptr<kit::simulado::AplicacionSimulada> app;
  std::filesystem::path casa;  // a fresh temporary folder (removed at the end)

  std::filesystem::path ruta_json() const;  // where atajos.json lives
  std::filesystem::path ruta_log() const;   // where atajos.log lives
  // The log's lines, each without its "[día …] " stamp.
  std::vector<std::string> lineas() const;
  std::string log_entero() const;
  void escribir_json(const std::string& texto) const;
  std::optional<std::string> leer_json() const;
  std::optional<std::string> token_del_llavero() const;
  // Waits until the application has sent at least `n` events.
  bool esperar_eventos(size_t n, std::chrono::milliseconds limite = std::chrono::seconds(15)) const;
  // A call from the panel in window "main", through the channel to the
  // dispatcher; gives its answer, pumping the loop until it comes.
  kit::simulado::Respuesta llamar(const std::string& comando, const std::string& carga = "{}");
  // aplicar_configuracion from the loop's thread, pumping the loop until it
  // has ended (its save runs on the blocking pool): its status.
  quillora::EstadoDeAtajos aplicar(quillora::Configuracion c);
  // Pumps the loop until no apply runs or waits (the set-up hook's too).
  bool esperar_aplicaciones();
  // Pumps the loop until the condition holds; false when time ran out.
  bool bombear_hasta(const std::function<bool()>& condicion,
                     std::chrono::milliseconds limite = std::chrono::seconds(30));
};

// Swallows standard output (the log's echo) while it lives, and gives what
// was written.
class SalidaCapturada {
 public:
  SalidaCapturada();
  ~SalidaCapturada();
  std::string texto();  // restores standard output and reads what came

 private:
  int guardada_ = -1;
  std::filesystem::path archivo_;
  bool restaurada_ = false;
};

}  // namespace ayuda

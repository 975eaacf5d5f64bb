// Keychain items: generic passwords found by service and account, and the
// failures a keychain reports.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kit {

// ------------------------------------------------------------------ keychain

enum class TipoDeFalloDeLlavero {
  sin_entrada,        // no matching entry
  sin_acceso,         // the keychain cannot be reached
  otro,               // any other failure of the platform
  no_es_utf8,         // stored data is not text (read only)
  atributo_invalido,  // empty service or account
};

struct FalloDeLlavero {
  TipoDeFalloDeLlavero tipo = TipoDeFalloDeLlavero::otro;
  // The keychain's English description, e.g.
  // "Platform secure storage failure: error code 7".
  std::string descripcion;
};

// Builds the failure for a platform result code, sorted as the macOS codes
// are (-25300 no entry; -25295, -25294, -25292, -25291 no access; any other
// code another failure). `mensaje` is the system's message for the code, if
// it has one; without it the description says "error code {}".
FalloDeLlavero fallo_por_codigo(int codigo, std::optional<std::string> mensaje);
FalloDeLlavero fallo_sin_entrada();
FalloDeLlavero fallo_no_es_utf8();
FalloDeLlavero fallo_atributo_invalido(std::string_view atributo, std::string_view motivo);

// Generic password items, found by service and account. A call may block
// its thread for long (the desktop's unlock prompt waits for the user), so
// code on the loop asks from the blocking pool and goes on when it answers.
class Llavero {
 public:
  virtual ~Llavero() = default;
  // Replaces the item's data when it exists, else adds a new item.
  virtual std::expected<void, FalloDeLlavero> fijar(const std::string& servicio,
                                                    const std::string& cuenta,
                                                    const std::string& texto) = 0;
  virtual std::expected<std::string, FalloDeLlavero> leer(const std::string& servicio,
                                                          const std::string& cuenta) = 0;
  virtual std::expected<void, FalloDeLlavero> borrar(const std::string& servicio,
                                                     const std::string& cuenta) = 0;
};

// One entry of a keychain, opened by service and account.
class EntradaDeLlavero {
 public:
  // Fails only for an empty service or account.
  static std::expected<EntradaDeLlavero, FalloDeLlavero> abrir(Llavero& llavero,
                                                               std::string servicio,
                                                               std::string cuenta);
  std::expected<void, FalloDeLlavero> fijar_texto(const std::string& texto);
  std::expected<std::string, FalloDeLlavero> leer_texto();
  std::expected<void, FalloDeLlavero> borrar();

 private:
  EntradaDeLlavero(Llavero& l, std::string s, std::string c)
      : llavero_(&l), servicio_(std::move(s)), cuenta_(std::move(c)) {}
  Llavero* llavero_;
  std::string servicio_;
  std::string cuenta_;
};

}  // namespace kit

/*
 * Simulates a keychain in memory, keyed by (service, account). Each operation passes three checks
 * under m_: first abrirse, then any failure injected for that operation, then the store itself.
 * abrirse can park callers while a test holds the keychain, and asks for an unlock when it is
 * locked. The outcome is recorded in the application's record after m_ is released. The test
 * methods inject failures, plant raw bytes, hold callers and lock the keychain.
 */
#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/simulado/interno.hpp"

namespace kit::simulado {

// Records "llavero.op(servicio,cuenta)", with reads marked as not changing anything; nothing is
// recorded once the application is gone. Callers release m_ first, so m_ and the application lock
// are never held together.
void LlaveroSimulado::anotar(const char* operacion, const std::string& servicio,
                             const std::string& cuenta, bool ok) {
  auto in = interno_.lock();
  if (!in) return;
  std::lock_guard l(in->m);
  in->anotar(formatear("llavero.{}({},{})", operacion, servicio, cuenta),
             std::string_view(operacion) != "leer", ok);
}

std::optional<FalloDeLlavero> LlaveroSimulado::abrirse(std::unique_lock<std::mutex>& l,
                                                       const std::string& servicio,
                                                       const std::string& cuenta) {
  // Counting and notifying lets esperar_retenidas see this caller; the wait releases m_ while the
  // keychain is held.
  ++retenidas_;
  cv_.notify_all();
  cv_.wait(l, [&] { return !retenido_; });
  --retenidas_;
  if (!cerrado_) return std::nullopt;
  bool acepta = acepta_desbloqueo_;
  // Acceptance unlocks the keychain for all later calls. A refusal leaves it locked, so the next
  // call asks again and records another "desbloquear".
  if (acepta) cerrado_ = false;
  // Released because anotar takes the application lock.
  l.unlock();
  anotar("desbloquear", servicio, cuenta, acepta);
  l.lock();
  if (acepta) return std::nullopt;
  return FalloDeLlavero{TipoDeFalloDeLlavero::sin_acceso,
                        "Couldn't access platform secure storage: the keychain was not unlocked"};
}

std::expected<void, FalloDeLlavero> LlaveroSimulado::fijar(const std::string& servicio,
                                                           const std::string& cuenta,
                                                           const std::string& texto) {
  std::expected<void, FalloDeLlavero> r;
  {
    std::unique_lock l(m_);
    if (auto f = abrirse(l, servicio, cuenta)) {
      r = std::unexpected(std::move(*f));
    } else if (auto it = fallos_.find("fijar"); it != fallos_.end()) {
      r = std::unexpected(fallo_por_codigo(it->second.first, it->second.second));
    } else {
      // Overwrites any existing entry.
      entradas_[{servicio, cuenta}] = texto;
    }
  }
  anotar("fijar", servicio, cuenta, r.has_value());
  return r;
}

std::expected<std::string, FalloDeLlavero> LlaveroSimulado::leer(const std::string& servicio,
                                                                 const std::string& cuenta) {
  std::expected<std::string, FalloDeLlavero> r;
  {
    std::unique_lock l(m_);
    if (auto f = abrirse(l, servicio, cuenta)) {
      r = std::unexpected(std::move(*f));
    } else if (auto it = fallos_.find("leer"); it != fallos_.end()) {
      r = std::unexpected(fallo_por_codigo(it->second.first, it->second.second));
    } else if (auto e = entradas_.find({servicio, cuenta}); e == entradas_.end()) {
      r = std::unexpected(fallo_sin_entrada());
    } else if (!json::es_utf8_valido(e->second)) {
      r = std::unexpected(fallo_no_es_utf8());
    } else {
      r = e->second;
    }
  }
  anotar("leer", servicio, cuenta, r.has_value());
  return r;
}

std::expected<void, FalloDeLlavero> LlaveroSimulado::borrar(const std::string& servicio,
                                                            const std::string& cuenta) {
  std::expected<void, FalloDeLlavero> r;
  {
    std::unique_lock l(m_);
    if (auto f = abrirse(l, servicio, cuenta)) {
      r = std::unexpected(std::move(*f));
    } else if (auto it = fallos_.find("borrar"); it != fallos_.end()) {
      r = std::unexpected(fallo_por_codigo(it->second.first, it->second.second));
    } else if (entradas_.erase({servicio, cuenta}) == 0) {
      r = std::unexpected(fallo_sin_entrada());
    }
  }
  anotar("borrar", servicio, cuenta, r.has_value());
  return r;
}

void LlaveroSimulado::fallar(const std::string& operacion, int codigo,
                             std::optional<std::string> mensaje) {
  std::lock_guard l(m_);
  // Replaces any earlier failure for that operation name, which must match "fijar", "leer" or
  // "borrar" to take effect.
  fallos_[operacion] = {codigo, std::move(mensaje)};
}

void LlaveroSimulado::no_fallar(const std::string& operacion) {
  std::lock_guard l(m_);
  fallos_.erase(operacion);
}

void LlaveroSimulado::poner_bytes(const std::string& servicio, const std::string& cuenta,
                                  std::string bytes) {
  std::lock_guard l(m_);
  // Skips abrirse, the injected failures and the record.
  entradas_[{servicio, cuenta}] = std::move(bytes);
}

std::optional<std::string> LlaveroSimulado::bytes(const std::string& servicio,
                                                  const std::string& cuenta) const {
  std::lock_guard l(m_);
  auto e = entradas_.find({servicio, cuenta});
  if (e == entradas_.end()) return std::nullopt;
  return e->second;
}

void LlaveroSimulado::retener(bool si) {
  std::lock_guard l(m_);
  retenido_ = si;
  // Wakes held callers so they recheck retenido_.
  cv_.notify_all();
}

size_t LlaveroSimulado::retenidas() const {
  std::lock_guard l(m_);
  return retenidas_;
}

bool LlaveroSimulado::esperar_retenidas(size_t n, std::chrono::milliseconds limite) {
  std::unique_lock l(m_);
  // Woken by abrirse's notify; returns false if n callers are not held within the limit.
  return cv_.wait_for(l, limite, [&] { return retenidas_ >= n; });
}

void LlaveroSimulado::cerrar_con_llave(bool acepta) {
  std::lock_guard l(m_);
  cerrado_ = true;
  // Affects only later calls through abrirse; callers already past it are not stopped.
  acepta_desbloqueo_ = acepta;
}

bool LlaveroSimulado::cerrado() const {
  std::lock_guard l(m_);
  return cerrado_;
}

size_t LlaveroSimulado::cuantas_entradas() const {
  std::lock_guard l(m_);
  return entradas_.size();
}

}  // namespace kit::simulado

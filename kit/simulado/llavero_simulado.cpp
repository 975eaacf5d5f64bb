#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/simulado/interno.hpp"

namespace kit::simulado {

void LlaveroSimulado::anotar(const char* operacion, const std::string& servicio,
                             const std::string& cuenta, bool ok) {
  auto in = interno_.lock();
  if (!in) return;
  std::lock_guard l(in->m);
  in->anotar(formatear("llavero.{}({},{})", operacion, servicio, cuenta),
             std::string_view(operacion) != "leer", ok);
}

std::expected<void, FalloDeLlavero> LlaveroSimulado::fijar(const std::string& servicio,
                                                           const std::string& cuenta,
                                                           const std::string& texto) {
  std::expected<void, FalloDeLlavero> r;
  {
    std::lock_guard l(m_);
    if (auto it = fallos_.find("fijar"); it != fallos_.end()) {
      r = std::unexpected(fallo_por_codigo(it->second.first, it->second.second));
    } else {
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
    std::lock_guard l(m_);
    if (auto it = fallos_.find("leer"); it != fallos_.end()) {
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
    std::lock_guard l(m_);
    if (auto it = fallos_.find("borrar"); it != fallos_.end()) {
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
  fallos_[operacion] = {codigo, std::move(mensaje)};
}

void LlaveroSimulado::no_fallar(const std::string& operacion) {
  std::lock_guard l(m_);
  fallos_.erase(operacion);
}

void LlaveroSimulado::poner_bytes(const std::string& servicio, const std::string& cuenta,
                                  std::string bytes) {
  std::lock_guard l(m_);
  entradas_[{servicio, cuenta}] = std::move(bytes);
}

std::optional<std::string> LlaveroSimulado::bytes(const std::string& servicio,
                                                  const std::string& cuenta) const {
  std::lock_guard l(m_);
  auto e = entradas_.find({servicio, cuenta});
  if (e == entradas_.end()) return std::nullopt;
  return e->second;
}

size_t LlaveroSimulado::cuantas_entradas() const {
  std::lock_guard l(m_);
  return entradas_.size();
}

}  // namespace kit::simulado

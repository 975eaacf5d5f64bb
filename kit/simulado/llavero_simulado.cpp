#include "kit/base/formato.hpp"
#include "kit/simulado/interno.hpp"

namespace kit::simulado {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool es_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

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
    } else if (!es_utf8(e->second)) {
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

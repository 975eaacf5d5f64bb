/*
 * Guards the single answer with a mutex: the first of exito or error marks it answered and sends,
 * and every later call only counts an attempt. The flag is set under the lock, but enviar runs
 * after the lock is released.
 */
#include "kit/nucleo/respondedor.hpp"

namespace kit {

bool Respondedor::exito(std::string json) {
  {
    std::lock_guard l(m_);
    ++intentos_;
    if (respondida_) return false;
    respondida_ = true;
  }
  enviar(true, std::move(json));
  return true;
}

bool Respondedor::error(std::string texto) {
  {
    std::lock_guard l(m_);
    ++intentos_;
    if (respondida_) return false;
    respondida_ = true;
  }
  enviar(false, std::move(texto));
  return true;
}

bool Respondedor::respondida() const {
  std::lock_guard l(const_cast<std::mutex&>(m_));
  return respondida_;
}

int Respondedor::intentos() const {
  std::lock_guard l(const_cast<std::mutex&>(m_));
  return intentos_;
}

}  // namespace kit

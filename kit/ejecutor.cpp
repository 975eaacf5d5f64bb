#include <condition_variable>
#include <deque>
#include <thread>

#include "kit/kit.hpp"

namespace kit {

struct Ejecutor::Estado {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> cola;
  bool parar = false;
  std::vector<std::thread> hilos;

  void trabajar() {
    for (;;) {
      std::function<void()> tarea;
      {
        std::unique_lock l(m);
        cv.wait(l, [&] { return parar || !cola.empty(); });
        if (cola.empty()) return;
        tarea = std::move(cola.front());
        cola.pop_front();
      }
      tarea();
    }
  }
};

Ejecutor::Ejecutor(unsigned hilos) : estado_(std::make_shared<Estado>()) {
  if (hilos == 0) hilos = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < hilos; ++i) {
    // Each worker keeps the state alive: one that ends up destroying the
    // Ejecutor detaches itself and must still find its queue afterwards.
    estado_->hilos.emplace_back([e = estado_] { e->trabajar(); });
  }
}

Ejecutor::~Ejecutor() {
  {
    std::lock_guard l(estado_->m);
    estado_->parar = true;
  }
  estado_->cv.notify_all();
  for (auto& h : estado_->hilos) {
    if (h.get_id() == std::this_thread::get_id()) {
      h.detach();
    } else {
      h.join();
    }
  }
}

void Ejecutor::lanzar(std::function<void()> tarea) {
  {
    std::lock_guard l(estado_->m);
    estado_->cola.push_back(std::move(tarea));
  }
  estado_->cv.notify_one();
}

// Blocking jobs get a thread of their own, so a long wait never holds a
// task worker.
void Ejecutor::lanzar_bloqueante(std::function<void()> trabajo) {
  std::thread(std::move(trabajo)).detach();
}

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

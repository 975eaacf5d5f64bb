#include "kit/nucleo/ejecutor.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kit {

namespace {
// How long an idle blocking thread waits for another job before it ends.
constexpr std::chrono::seconds ESPERA_OCIOSA{10};
// Past this many blocking threads, jobs wait for one to be free.
constexpr unsigned MAXIMO_DE_BLOQUEANTES = 512;
}  // namespace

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

// Detached threads: a job may outlive the Ejecutor (the single-instance
// listener serves for the program's whole life), so each thread keeps this
// state alive itself.
struct Ejecutor::Bloqueantes : std::enable_shared_from_this<Bloqueantes> {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> cola;
  unsigned vivos = 0;
  unsigned ociosos = 0;
  bool parar = false;

  void trabajar(std::function<void()> primero) {
    std::function<void()> trabajo = std::move(primero);
    for (;;) {
      trabajo();
      trabajo = nullptr;
      std::unique_lock l(m);
      ++ociosos;
      bool hay = cv.wait_for(l, ESPERA_OCIOSA, [&] { return parar || !cola.empty(); });
      --ociosos;
      if (!hay || cola.empty()) {
        --vivos;
        return;
      }
      trabajo = std::move(cola.front());
      cola.pop_front();
    }
  }

  void lanzar(std::function<void()> trabajo) {
    std::unique_lock l(m);
    // An idle thread that is not already promised to a queued job takes it.
    if (ociosos > cola.size() || vivos >= MAXIMO_DE_BLOQUEANTES) {
      cola.push_back(std::move(trabajo));
      l.unlock();
      cv.notify_one();
      return;
    }
    ++vivos;
    l.unlock();
    try {
      std::thread([yo = shared_from_this(), t = std::move(trabajo)]() mutable {
        yo->trabajar(std::move(t));
      }).detach();
    } catch (const std::system_error&) {
      // The job was moved into the failed thread's state only on success;
      // here it is gone with the exception. Queue nothing: report it.
      l.lock();
      --vivos;
      throw;
    }
  }
};

Ejecutor::Ejecutor(unsigned hilos)
    : estado_(std::make_shared<Estado>()), bloqueantes_(std::make_shared<Bloqueantes>()) {
  if (hilos == 0) hilos = std::max(2u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < hilos; ++i) {
      // Each worker keeps the state alive: one that ends up destroying the
      // Ejecutor detaches itself and must still find its queue afterwards.
      estado_->hilos.emplace_back([e = estado_] { e->trabajar(); });
    }
  } catch (const std::system_error& x) {
    // Without its workers there is no runtime: those already made end here,
    // and the failure says what could not be made.
    {
      std::lock_guard l(estado_->m);
      estado_->parar = true;
    }
    estado_->cv.notify_all();
    for (auto& h : estado_->hilos) h.join();
    throw std::system_error(x.code(), "unable to start the runtime's worker threads");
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
  // Idle blocking threads end now; busy ones when their job ends.
  {
    std::lock_guard l(bloqueantes_->m);
    bloqueantes_->parar = true;
  }
  bloqueantes_->cv.notify_all();
}

void Ejecutor::lanzar(std::function<void()> tarea) {
  {
    std::lock_guard l(estado_->m);
    estado_->cola.push_back(std::move(tarea));
  }
  estado_->cv.notify_one();
}

std::function<void(std::function<void()>)> Ejecutor::lanzador() const {
  return [e = estado_](std::function<void()> tarea) {
    {
      std::lock_guard l(e->m);
      if (e->parar) return;
      e->cola.push_back(std::move(tarea));
    }
    e->cv.notify_one();
  };
}

void Ejecutor::lanzar_bloqueante(std::function<void()> trabajo) {
  bloqueantes_->lanzar(std::move(trabajo));
}

unsigned Ejecutor::hilos_bloqueantes() const {
  std::lock_guard l(bloqueantes_->m);
  return bloqueantes_->vivos;
}

unsigned Ejecutor::hilos_bloqueantes_ociosos() const {
  std::lock_guard l(bloqueantes_->m);
  return bloqueantes_->ociosos;
}

}  // namespace kit

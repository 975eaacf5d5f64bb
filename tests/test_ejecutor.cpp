// The runtime: blocking jobs get threads of their own, as many as wait at
// once, and never take a task worker; tasks still run while they wait.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "kit/nucleo/ejecutor.hpp"

using namespace std::chrono_literals;

namespace {

// A gate that jobs wait at until it is opened; it counts who arrived.
struct Puerta {
  std::mutex m;
  std::condition_variable cv;
  int llegados = 0;
  bool abierta = false;
  void esperar() {
    std::unique_lock l(m);
    ++llegados;
    cv.notify_all();
    cv.wait(l, [&] { return abierta; });
  }
  bool llegaron(int n, std::chrono::milliseconds limite = 20s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limite, [&] { return llegados >= n; });
  }
  void abrir() {
    {
      std::lock_guard l(m);
      abierta = true;
    }
    cv.notify_all();
  }
};

}  // namespace

TEST(Ejecutor, LosTrabajosBloqueantesNoSeEsperanNiOcupanLasTareas) {
  kit::Ejecutor e(2);
  auto puerta = std::make_shared<Puerta>();
  constexpr int colgados = 40;  // far more than the two task workers
  for (int i = 0; i < colgados; ++i) e.lanzar_bloqueante([puerta] { puerta->esperar(); });
  // All of them wait at once: none queues behind another.
  ASSERT_TRUE(puerta->llegaron(colgados)) << puerta->llegados;
  EXPECT_GE(e.hilos_bloqueantes(), static_cast<unsigned>(colgados));

  // A task, and a job with its follow-up task, still run meanwhile.
  std::promise<int> tarea, resto;
  e.lanzar([&] { tarea.set_value(1); });
  e.bloqueante([] { return 41; },
               [&](std::optional<int> r) { resto.set_value(r.value_or(0) + 1); });
  auto f1 = tarea.get_future(), f2 = resto.get_future();
  ASSERT_EQ(f1.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f2.get(), 42);
  puerta->abrir();
}

TEST(Ejecutor, UnHiloLibreSeUsaOtraVez) {
  kit::Ejecutor e(2);
  for (int i = 0; i < 20; ++i) {
    auto f = e.bloqueante([] { return std::this_thread::get_id(); });
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    // The job's result is out before its thread is idle again.
    for (int n = 0; n < 2000 && e.hilos_bloqueantes_ociosos() == 0; ++n)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(e.hilos_bloqueantes_ociosos(), 1u);
  }
  // One after the other, the same idle thread takes each job.
  EXPECT_EQ(e.hilos_bloqueantes(), 1u);
}

TEST(Ejecutor, UnTrabajoQueFallaDaNadaALaTareaQueSigue) {
  kit::Ejecutor e(2);
  std::promise<bool> p;
  e.bloqueante([]() -> int { throw std::runtime_error("roto"); },
               [&](std::optional<int> r) { p.set_value(r.has_value()); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

// A job that outlives its runtime ends without touching it.
TEST(Ejecutor, UnTrabajoPuedeTerminarDespuesDelEjecutor) {
  auto puerta = std::make_shared<Puerta>();
  auto termino = std::make_shared<std::atomic<bool>>(false);
  {
    kit::Ejecutor e(2);
    e.bloqueante(
        [puerta] {
          puerta->esperar();
          return 1;
        },
        [termino](std::optional<int>) {
          *termino = true;  // the runtime is gone: this never runs
        });
    ASSERT_TRUE(puerta->llegaron(1));
  }
  puerta->abrir();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*termino);
}

// The runtime: a fixed pool of workers for tasks, and a pool for blocking
// jobs that grows on demand.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace kit {

// ------------------------------------------------------------- the runtime

// Tasks are short: they compute, hand work on and return. Whatever waits
// (a child process, a download, a big file write) is a blocking job, which
// gets a thread of the blocking pool: an idle one, or a new one when none
// is idle, so blocking jobs never wait for each other nor hold a task worker.
// An idle blocking thread ends after a while.
class Ejecutor {
 public:
  // `hilos` task workers; 0: one per core, at least 2. Throws
  // std::system_error ("unable to start the runtime's worker threads: " and
  // the system's reason) when a worker cannot be made.
  explicit Ejecutor(unsigned hilos = 0);
  ~Ejecutor();
  Ejecutor(const Ejecutor&) = delete;
  Ejecutor& operator=(const Ejecutor&) = delete;

  // Starts a detached task on a worker; nobody waits for it.
  void lanzar(std::function<void()> tarea);

  // Runs a blocking job on the blocking pool; the future gives its end.
  // For a caller that may wait: a task must not (see the overload below).
  template <class F>
  auto bloqueante(F f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto tarea = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto futuro = tarea->get_future();
    lanzar_bloqueante([tarea] { (*tarea)(); });
    return futuro;
  }

  // Runs a blocking job on the blocking pool, then `despues` as a task with
  // its result: nullopt when the job broke down (threw) or could not start.
  // The task that starts it returns at once, holding nothing while it waits.
  template <class F, class G>
  void bloqueante(F trabajo, G despues) {
    using R = std::invoke_result_t<F&>;
    auto resto = std::make_shared<G>(std::move(despues));
    // The job may end after this Ejecutor is gone: it reaches the task
    // queue through the shared state, never through `this`.
    auto tareas = lanzador();
    std::function<void()> job = [tareas, trabajo = std::move(trabajo), resto]() mutable {
      auto r = std::make_shared<std::optional<R>>();
      try {
        r->emplace(trabajo());
      } catch (...) {
      }
      tareas([resto, r] { (*resto)(std::move(*r)); });
    };
    try {
      lanzar_bloqueante(std::move(job));
    } catch (...) {
      tareas([resto] { (*resto)(std::optional<R>()); });
    }
  }

  // Runs a blocking job on a thread of the blocking pool. Throws
  // std::system_error only when no thread at all can be had for it.
  void lanzar_bloqueante(std::function<void()> trabajo);

  // Threads of the blocking pool alive now (busy or idle), and the idle ones.
  unsigned hilos_bloqueantes() const;
  unsigned hilos_bloqueantes_ociosos() const;

 private:
  // Starts tasks on this runtime's workers, also after it is gone (then
  // they are dropped unrun).
  std::function<void(std::function<void()>)> lanzador() const;

  struct Estado;
  struct Bloqueantes;
  std::shared_ptr<Estado> estado_;
  std::shared_ptr<Bloqueantes> bloqueantes_;
};

}  // namespace kit

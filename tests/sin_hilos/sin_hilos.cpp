// Loaded with LD_PRELOAD into a real program by tests/arranque_sin_hilos.py:
// pthread_create fails with EAGAIN, as it does when the address space is
// used up, for the threads the program starts itself. Other libraries'
// threads (WebKit starts some before main) are left alone.
//   FALLAR_HILOS=std-thread  those started through std::thread
//   FALLAR_HILOS=programa    those and the program's own pthread_create calls
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

int primero(dl_phdr_info* info, size_t, void* base) {
  *static_cast<ElfW(Addr)*>(base) = info->dlpi_addr;
  return 1;  // the program itself comes first
}

bool pedido_por(const void* desde, bool tambien_el_programa) {
  Dl_info i{};
  if (!dladdr(desde, &i) || !i.dli_fname) return false;
  if (std::string_view(i.dli_fname).find("libstdc++") != std::string_view::npos) return true;
  ElfW(Addr) base = 0;
  dl_iterate_phdr(primero, &base);
  return tambien_el_programa && reinterpret_cast<ElfW(Addr)>(i.dli_fbase) == base;
}

}  // namespace

extern "C" int pthread_create(pthread_t* hilo, const pthread_attr_t* atributos,
                              void* (*funcion)(void*), void* argumento) {
  using Original = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static auto original = reinterpret_cast<Original>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* modo = std::getenv("FALLAR_HILOS");
  if (modo) {
    bool programa = std::strcmp(modo, "programa") == 0;
    if ((programa || std::strcmp(modo, "std-thread") == 0) &&
        pedido_por(__builtin_return_address(0), programa)) {
      return EAGAIN;
    }
  }
  return original(hilo, atributos, funcion, argumento);
}

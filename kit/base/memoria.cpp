#include "kit/base/memoria.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kit {

namespace {

constexpr size_t PAGINA_GRANDE = size_t(2) << 20;

// The whole pages of size `pagina` inside [inicio, inicio + largo).
std::pair<uintptr_t, uintptr_t> paginas_dentro(char* inicio, size_t largo, size_t pagina) {
  auto a = reinterpret_cast<uintptr_t>(inicio);
  return {(a + pagina - 1) & ~(pagina - 1), (a + largo) & ~(pagina - 1)};
}

// Only advice: a kernel without it, or with it turned off, says no, and
// nothing changes.
void aconsejar(char* inicio, size_t largo, size_t pagina, int consejo) {
  auto [desde, hasta] = paginas_dentro(inicio, largo, pagina);
  if (hasta > desde) madvise(reinterpret_cast<void*>(desde), hasta - desde, consejo);
}

}  // namespace

void reservar_sin_escribir(std::string& texto, size_t largo) {
  // (This library hands the operation the capacity, not the length asked.)
  texto.resize_and_overwrite(largo, [largo](char*, size_t) { return largo; });
  if (largo >= 2 * PAGINA_GRANDE) aconsejar(texto.data(), largo, PAGINA_GRANDE, MADV_HUGEPAGE);
}

void tocar_de_antemano(char* inicio, size_t largo) {
  aconsejar(inicio, largo, static_cast<size_t>(sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
}

}  // namespace kit

#include "kit/base/openssl.hpp"

#include <openssl/crypto.h>

namespace kit {

void preparar_openssl() {
  // Only the first initialisation decides whether the clean-up is registered.
  static const bool hecho = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)hecho;
}

namespace {
// Before main, so that no first use elsewhere (a static, a test's own
// OpenSSL calls) registers the clean-up; linked in by any caller above.
[[gnu::constructor]] void al_cargar() { preparar_openssl(); }
}  // namespace

}  // namespace kit

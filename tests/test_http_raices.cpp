// The effects client reads its roots once per thread and keeps them for the
// thread's later calls: the store must follow what it is told to trust,
// never go stale, and stay right with many calls at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ayuda/servidor_https.hpp"
#include "kit/red/http.hpp"

namespace {

bool llega(const std::string& url) {
  auto c = kit::http::Cliente::crear();
  if (!c) return false;
  kit::http::Peticion p;
  p.url = url;
  auto r = c->enviar(p, std::chrono::steady_clock::now());
  return r.has_value() && r->estado == 200;
}

TEST(RaicesDelCliente, LaConfianzaCambiaYElAlmacenLaSigue) {
  ayuda::ServidorHttps propio(true);
  ayuda::ServidorHttps ajeno(false);
  propio.ruta("/x", ayuda::Ruta{200, {}, "si", {}, false, false});
  ajeno.ruta("/x", ayuda::Ruta{200, {}, "si", {}, false, false});

  EXPECT_TRUE(llega(propio.base() + "/x"));
  EXPECT_FALSE(llega(ajeno.base() + "/x"));

  ayuda::confiar_en_raiz(ayuda::certificados_ajenos().ca_pem);
  EXPECT_TRUE(llega(ajeno.base() + "/x"));
  EXPECT_TRUE(llega(propio.base() + "/x"));

  ayuda::olvidar_raices_de_prueba();
  EXPECT_FALSE(llega(ajeno.base() + "/x"));
  EXPECT_FALSE(llega(propio.base() + "/x"));

  ayuda::confiar_en_raiz(ayuda::certificados_de_prueba().ca_pem);
  EXPECT_TRUE(llega(propio.base() + "/x"));
  EXPECT_EQ(ajeno.peticiones().size(), 1u);
}

TEST(RaicesDelCliente, MuchasLlamadasALaVezCompartenElAlmacen) {
  ayuda::ServidorHttps s(true);
  s.ruta("/x", ayuda::Ruta{200, {}, "si", {}, false, false});
  std::vector<std::thread> hilos;
  std::vector<int> bien(8, 0);
  for (size_t h = 0; h < bien.size(); ++h)
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 5; ++i) bien[h] += llega(s.base() + "/x");
    });
  for (auto& t : hilos) t.join();
  for (int b : bien) EXPECT_EQ(b, 5);
}

}  // namespace

/*
 * Tests the minisign-format key and signature readers and the verifier, using keys and signatures
 * made by the ayuda test helpers. Most checks go through comprobar, which parses the base64 public
 * key, then the signature file, then verifies the data. The tests cover both signature forms,
 * tampered and truncated data, a wrong key, an impostor key sharing the real id, an altered
 * trusted comment, malformed files, and the key from the default build setting.
 */
#include <gtest/gtest.h>

#include "ayuda/firmas.hpp"
#include "kit/actualizador/minisign.hpp"

namespace ms = kit::minisign;

namespace {

// Stops at the first failing step, so an unreadable key or signature is reported before any
// verification is tried.
std::expected<void, std::string> comprobar(const ayuda::ClaveDePrueba& clave,
                                           const std::string& firma, std::string_view datos) {
  auto c = ms::leer_clave_publica_base64(clave.publica_base64);
  if (!c) return std::unexpected(c.error());
  auto f = ms::leer_firma(firma);
  if (!f) return std::unexpected(f.error());
  return ms::verificar(*c, *f, datos);
}

}  // namespace

TEST(Minisign, FirmasBuenasEnAmbasFormas) {
  auto clave = ayuda::nueva_clave();
  const std::string paquete = "contenido del paquete\x01\x02";
  // prehash selects which of the two signature forms the helper writes; the parsed signature must
  // report the same flag back.
  for (bool prehash : {false, true}) {
    auto firma = ayuda::firmar(clave, paquete, prehash);
    EXPECT_TRUE(comprobar(clave, firma, paquete).has_value()) << prehash;
    auto f = ms::leer_firma(firma);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->prehash, prehash);
  }
}

TEST(Minisign, RechazaLoQueNoVerifica) {
  auto clave = ayuda::nueva_clave();
  auto otra = ayuda::nueva_clave();
  // A 4096-byte package, so the altered byte at index 100 and the cut to 4000 bytes both fall well
  // inside the signed data.
  const std::string paquete(4096, 'q');
  for (bool prehash : {false, true}) {
    auto firma = ayuda::firmar(clave, paquete, prehash);
    std::string alterado = paquete;
    alterado[100] = 'x';
    EXPECT_FALSE(comprobar(clave, firma, alterado)) << "tampered file";
    EXPECT_FALSE(comprobar(clave, firma, paquete.substr(0, 4000))) << "truncated file";
    auto r = comprobar(otra, firma, paquete);
    ASSERT_FALSE(r);
    // A different key gives this specific key-mismatch text, while the impostor below, which
    // copies the real id, only gets a generic verification failure.
    EXPECT_EQ(r.error(), "the signature was made with another key");
    // Same key id, other key: the signature itself fails.
    auto impostora = otra;
    impostora.id = clave.id;
    auto firma_impostora = ayuda::firmar(impostora, paquete, prehash);
    EXPECT_FALSE(comprobar(clave, firma_impostora, paquete));
    // A trusted comment changed after signing.
    auto pos = firma.find("\ntrusted comment: ") + 1;
    std::string comentario_cambiado = firma;
    comentario_cambiado.insert(pos + 17, "X");
    auto r2 = comprobar(clave, comentario_cambiado, paquete);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), "the trusted comment's signature does not match");
  }
}

TEST(Minisign, ArchivosMalFormados) {
  auto clave = ayuda::nueva_clave();
  // The first line lacks the comment header a key file needs, so reading must fail.
  EXPECT_FALSE(ms::leer_clave_publica("sin comentario\nRWQ=\n"));
  EXPECT_FALSE(ms::leer_clave_publica_base64("no es base64!"));
  EXPECT_FALSE(ms::leer_firma(""));
  // Correct header lines alone are not enough; the payload lines must parse too.
  EXPECT_FALSE(ms::leer_firma("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"));
  auto firma = ayuda::firmar(clave, "x", false);
  // Half of a valid signature file must be refused.
  EXPECT_FALSE(ms::leer_firma(firma.substr(0, firma.size() / 2)));
  EXPECT_TRUE(ms::leer_clave_publica(clave.archivo_publico));
}

TEST(Minisign, ClaveDeLaCompilacion) {
  // The default build setting decodes to a two-line Ed25519 key file.
  auto c = ms::leer_clave_publica_base64(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjIwQ0REQjRFQjEwNjdCNgpSV1MyWnhEcnROME1Z"
      "bUJKejFOc0Rr"
      "Y0FJUGYvTm1wbVdRS2VQVTVXYnhoZCtGcnhMdGJRYm9DbQo=");
  EXPECT_TRUE(c.has_value());
}

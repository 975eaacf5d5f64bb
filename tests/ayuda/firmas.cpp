/*
 * Makes Ed25519 keys with OpenSSL and writes keys and signatures in minisign's text layouts. A key
 * becomes a two-line public-key file. A signature becomes a four-line file whose last line signs
 * the signature together with its trusted comment. base64 uses OpenSSL's block encoding, with no
 * line breaks.
 */
#include "ayuda/firmas.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "kit/base/openssl.hpp"

namespace ayuda {

namespace {

std::string firmar_ed25519(const std::string& pem, const uint8_t* datos, size_t largo) {
  kit::preparar_openssl();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // A PEM text that cannot be read throws, and the test fails with this message.
  if (!pkey) throw std::runtime_error("bad test key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
  // Ed25519 signatures are always 64 bytes, so the buffer is sized up front.
  size_t n = 64;
  std::string firma(64, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<uint8_t*>(firma.data()), &n, datos, largo);
  return firma;
}

}  // namespace

std::string base64(std::string_view datos) {
  // The output has 4 characters for each 3 bytes, rounded up, plus 1 for the NUL that
  // EVP_EncodeBlock writes. For example, 10 bytes give 4*4+1 = 17, which is resized to the 16
  // characters returned.
  std::string salida(4 * ((datos.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(salida.data()),
                          reinterpret_cast<const uint8_t*>(datos.data()),
                          static_cast<int>(datos.size()));
  salida.resize(static_cast<size_t>(n));
  return salida;
}

ClaveDePrueba nueva_clave() {
  ClaveDePrueba c;
  EVP_PKEY* crudo = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_keygen(ctx.get(), &crudo);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(crudo, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  c.privada_pem.assign(p, static_cast<size_t>(n));
  std::array<uint8_t, 32> publica{};
  size_t largo = publica.size();
  EVP_PKEY_get_raw_public_key(pkey.get(), publica.data(), &largo);
  // A random 8-byte key id, repeated in each signature line so the signature can be matched to its
  // key.
  RAND_bytes(c.id.data(), static_cast<int>(c.id.size()));
  // The key line is "Ed", then the 8-byte id, then the 32-byte raw public key: 42 bytes before
  // base64.
  std::string linea = "Ed";
  linea.append(reinterpret_cast<const char*>(c.id.data()), c.id.size());
  linea.append(reinterpret_cast<const char*>(publica.data()), publica.size());
  c.archivo_publico = "untrusted comment: minisign public key\n" + base64(linea) + "\n";
  // The whole two-line file is base64-encoded again, since the build setting holds it in that
  // form.
  c.publica_base64 = base64(c.archivo_publico);
  return c;
}

std::string firmar(const ClaveDePrueba& clave, std::string_view datos, bool prehash,
                   std::string_view comentario_de_confianza) {
  std::vector<uint8_t> mensaje(datos.begin(), datos.end());
  // With prehash, the message signed is the 64-byte BLAKE2b-512 digest of the data, and the line's
  // tag becomes "ED". Without it, the raw data is signed under "Ed".
  if (prehash) {
    std::vector<uint8_t> resumen(64);
    unsigned int n = 0;
    EVP_Digest(datos.data(), datos.size(), resumen.data(), &n, EVP_blake2b512(), nullptr);
    mensaje = resumen;
  }
  std::string firma = firmar_ed25519(clave.privada_pem, mensaje.data(), mensaje.size());
  std::string linea = prehash ? "ED" : "Ed";
  linea.append(reinterpret_cast<const char*>(clave.id.data()), clave.id.size());
  linea += firma;
  // The second signature covers the 64-byte first signature followed by the trusted comment, which
  // ties the comment to the signature.
  std::string global_msg = firma + std::string(comentario_de_confianza);
  std::string global = firmar_ed25519(
      clave.privada_pem, reinterpret_cast<const uint8_t*>(global_msg.data()), global_msg.size());
  return "untrusted comment: signature from minisign secret key\n" + base64(linea) +
         "\ntrusted comment: " + std::string(comentario_de_confianza) + "\n" + base64(global) +
         "\n";
}

}  // namespace ayuda

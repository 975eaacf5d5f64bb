/*
 * Decodes minisign public-key and signature files and checks a file against them using OpenSSL's
 * Ed25519. The base64 lines are decoded by base64_decodificar. The readers split the text with
 * linea, check each comment prefix and fixed byte length, and copy the key id, key and signatures
 * into fixed arrays. verificar then needs a key and a signature with the same id. It checks the
 * file (or its BLAKE2b-512 digest for "ED" signatures), then the global signature over the
 * signature bytes followed by the trusted comment.
 */
#include "kit/actualizador/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kit/base/openssl.hpp"

namespace kit::minisign {

namespace {

int valor_base64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits off the next line (without its line feed and a carriage return
// before it).
std::string_view linea(std::string_view& resto) {
  auto fin = resto.find('\n');
  std::string_view l = resto.substr(0, fin);
  resto = fin == std::string_view::npos ? std::string_view{} : resto.substr(fin + 1);
  // Lines ending in CRLF are also accepted.
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

bool verificar_ed25519(const std::array<uint8_t, 32>& clave, const uint8_t* firma,
                       const uint8_t* datos, size_t largo) {
  preparar_openssl();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, clave.data(), clave.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Ed25519 signatures are always 64 bytes, hence the fixed length.
  return EVP_DigestVerify(ctx.get(), firma, 64, datos, largo) == 1;
}

}  // namespace

// Bits are gathered six at a time, and a byte is emitted each time eight are available. For
// "TWE=", T and W give 'M', E gives 'a', and '=' adds padding, so the result is "Ma".
Resultado<std::string> base64_decodificar(std::string_view texto) {
  std::string salida;
  salida.reserve(texto.size() / 4 * 3);
  uint32_t acumulado = 0;
  int bits = 0;
  size_t relleno = 0;
  size_t cuenta = 0;
  for (char c : texto) {
    if (c == '=') {
      ++relleno;
      ++cuenta;
      continue;
    }
    // Anything other than '=' after the first '=' is refused, so padding may appear only at the
    // end.
    if (relleno > 0) return std::unexpected("invalid base64: data after padding");
    int v = valor_base64(c);
    if (v < 0) return std::unexpected("invalid base64 character");
    ++cuenta;
    acumulado = (acumulado << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      salida.push_back(static_cast<char>((acumulado >> bits) & 0xFF));
    }
  }
  // Padding counts toward the length. "TW==" is four characters with two of padding and is
  // accepted; "TWE" is three characters and is refused.
  if (cuenta % 4 != 0 || relleno > 2) return std::unexpected("invalid base64 length");
  return salida;
}

Resultado<ClavePublica> leer_clave_publica(std::string_view archivo) {
  std::string_view resto = archivo;
  auto comentario = linea(resto);
  if (!comentario.starts_with("untrusted comment: ")) {
    return std::unexpected("the public key has no untrusted comment line");
  }
  auto datos = base64_decodificar(linea(resto));
  if (!datos) return std::unexpected("the public key is not valid base64");
  // 42 bytes: the two-byte algorithm "Ed", then the 8-byte key id at offset 2 and the 32-byte key
  // at offset 10.
  if (datos->size() != 42 || (*datos)[0] != 'E' || (*datos)[1] != 'd') {
    return std::unexpected("the public key is not an Ed25519 minisign key");
  }
  ClavePublica c;
  std::copy_n(reinterpret_cast<const uint8_t*>(datos->data()) + 2, 8, c.id.begin());
  std::copy_n(reinterpret_cast<const uint8_t*>(datos->data()) + 10, 32, c.clave.begin());
  return c;
}

Resultado<ClavePublica> leer_clave_publica_base64(std::string_view base64) {
  auto archivo = base64_decodificar(base64);
  if (!archivo) return std::unexpected("the public key setting is not valid base64");
  return leer_clave_publica(*archivo);
}

Resultado<Firma> leer_firma(std::string_view archivo) {
  std::string_view resto = archivo;
  if (!linea(resto).starts_with("untrusted comment: ")) {
    return std::unexpected("the signature has no untrusted comment line");
  }
  auto datos = base64_decodificar(linea(resto));
  // 74 bytes: the two-byte algorithm, the 8-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  if (!datos || datos->size() != 74) return std::unexpected("the signature line is malformed");
  Firma f;
  std::string_view alg(datos->data(), 2);
  if (alg == "ED") {
    f.prehash = true;
  } else if (alg != "Ed") {
    return std::unexpected("unsupported signature algorithm");
  }
  std::copy_n(reinterpret_cast<const uint8_t*>(datos->data()) + 2, 8, f.id.begin());
  std::copy_n(reinterpret_cast<const uint8_t*>(datos->data()) + 10, 64, f.firma.begin());
  auto confianza = linea(resto);
  constexpr std::string_view PREFIJO = "trusted comment: ";
  if (!confianza.starts_with(PREFIJO))
    return std::unexpected("the signature has no trusted comment");
  f.comentario_de_confianza = std::string(confianza.substr(PREFIJO.size()));
  // The fourth line must decode to exactly 64 bytes, the global signature.
  auto global = base64_decodificar(linea(resto));
  if (!global || global->size() != 64) return std::unexpected("the global signature is malformed");
  std::copy_n(reinterpret_cast<const uint8_t*>(global->data()), 64, f.firma_global.begin());
  return f;
}

Resultado<void> verificar(const ClavePublica& clave, const Firma& firma, std::string_view datos) {
  // Keys and signatures with different ids are refused before any cryptographic work.
  if (clave.id != firma.id) return std::unexpected("the signature was made with another key");
  std::vector<uint8_t> resumen;
  const uint8_t* mensaje = reinterpret_cast<const uint8_t*>(datos.data());
  size_t largo = datos.size();
  if (firma.prehash) {
    resumen.resize(64);
    unsigned int n = 0;
    if (EVP_Digest(datos.data(), datos.size(), resumen.data(), &n, EVP_blake2b512(), nullptr) !=
            1 ||
        n != 64) {
      return std::unexpected("cannot hash the file");
    }
    mensaje = resumen.data();
    largo = resumen.size();
  }
  if (!verificar_ed25519(clave.clave, firma.firma.data(), mensaje, largo)) {
    return std::unexpected("the signature does not match the file");
  }
  // The global signature covers the 64-byte file signature followed by the trusted comment text.
  // So a changed comment, or a file signature paired with another comment, fails here.
  std::vector<uint8_t> global(firma.firma.begin(), firma.firma.end());
  global.insert(global.end(), firma.comentario_de_confianza.begin(),
                firma.comentario_de_confianza.end());
  if (!verificar_ed25519(clave.clave, firma.firma_global.data(), global.data(), global.size())) {
    return std::unexpected("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace kit::minisign

// Writes the bundle's icon files from the drawing of the default window icon:
//   generar_iconos <folder>              writes them
//   generar_iconos --comprobar <folder>  checks that the files there hold the
//                                        drawing's pixels (exit status 1 if not)
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/configuracion.hpp"

namespace {

// Writes v most significant byte first, as PNG and icns lengths need, while le16 and le32 write
// least significant byte first for the ICO header.
void be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t leer_be32(const std::string& s, size_t i) {
  return (uint32_t(uint8_t(s[i])) << 24) | (uint32_t(uint8_t(s[i + 1])) << 16) |
         (uint32_t(uint8_t(s[i + 2])) << 8) | uint32_t(uint8_t(s[i + 3]));
}

// Appends one PNG chunk: the length of the data alone, then the type and data, then a CRC-32. The
// CRC covers type plus data but not the length, which is why cuerpo is built separately.
void trozo(std::string& png, const char tipo[4], const std::string& datos) {
  be32(png, static_cast<uint32_t>(datos.size()));
  std::string cuerpo(tipo, 4);
  cuerpo += datos;
  png += cuerpo;
  be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(cuerpo.data()),
                                        static_cast<uInt>(cuerpo.size()))));
}

std::string png(const kit::Icono& i) {
  std::string filas;  // each row: filter byte 0, then RGBA
  for (uint32_t y = 0; y < i.alto; ++y) {
    filas.push_back('\0');
    filas.append(reinterpret_cast<const char*>(&i.rgba[size_t{y} * i.ancho * 4]),
                 size_t{i.ancho} * 4);
  }
  // compressBound sizes a buffer that the level-9 output always fits. compress2 then sets largo to
  // the real size, and the resize drops the spare bytes.
  uLongf largo = compressBound(static_cast<uLong>(filas.size()));
  std::string comprimido(largo, '\0');
  compress2(reinterpret_cast<Bytef*>(comprimido.data()), &largo,
            reinterpret_cast<const Bytef*>(filas.data()), static_cast<uLong>(filas.size()), 9);
  comprimido.resize(largo);

  std::string s = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, i.ancho);
  be32(ihdr, i.alto);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  trozo(s, "IHDR", ihdr);
  trozo(s, "IDAT", comprimido);
  trozo(s, "IEND", "");
  return s;
}

// Decodes what png() writes (8-bit RGBA, filter 0 only).
std::optional<kit::Icono> leer_png(const std::string& s) {
  // Only the signature png() writes is accepted. Other chunk types are skipped, and several IDAT
  // chunks are joined before inflating.
  if (s.size() < 8 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  kit::Icono i;
  std::string idat;
  for (size_t p = 8; p + 12 <= s.size();) {
    uint32_t largo = leer_be32(s, p);
    std::string tipo = s.substr(p + 4, 4);
    // A chunk whose declared length runs past the input rejects the whole file. The 12 covers the
    // length, type and CRC fields, and the CRC itself is not checked.
    if (p + 12 + largo > s.size()) return std::nullopt;
    std::string datos = s.substr(p + 8, largo);
    if (tipo == "IHDR") {
      i.ancho = leer_be32(datos, 0);
      i.alto = leer_be32(datos, 4);
      if (datos.substr(8, 5) != std::string("\x08\x06\x00\x00\x00", 5)) return std::nullopt;
    } else if (tipo == "IDAT") {
      idat += datos;
    }
    p += 12 + largo;
  }
  // The inflated size follows from the header: for 32x32 it is (32 * 4 + 1) * 32 = 4128 bytes. A
  // stream that fails to inflate, or inflates to a different size, is refused.
  uLongf largo = (uLongf{i.ancho} * 4 + 1) * i.alto;
  std::string filas(largo, '\0');
  if (uncompress(reinterpret_cast<Bytef*>(filas.data()), &largo,
                 reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK ||
      largo != filas.size()) {
    return std::nullopt;
  }
  for (uint32_t y = 0; y < i.alto; ++y) {
    size_t inicio = y * (size_t{i.ancho} * 4 + 1);
    // A row with any filter other than 0 makes the whole image unreadable rather than wrongly
    // decoded.
    if (filas[inicio] != 0) return std::nullopt;
    i.rgba.insert(i.rgba.end(), filas.begin() + inicio + 1,
                  filas.begin() + inicio + 1 + i.ancho * 4);
  }
  return i;
}

// A Windows icon holding PNG images.
std::string ico(const std::vector<std::string>& imagenes, const std::vector<uint32_t>& lados) {
  std::string s;
  // The header holds a zero field, type 1 and the image count. Each directory entry is 16 bytes,
  // so image data starts at 6 + 16 * count, which is 54 for three images.
  le16(s, 0);
  le16(s, 1);
  le16(s, static_cast<uint16_t>(imagenes.size()));
  uint32_t desplazamiento = 6 + 16 * static_cast<uint32_t>(imagenes.size());
  for (size_t k = 0; k < imagenes.size(); ++k) {
    // The width and height fields hold one byte each, so 256 is written as 0.
    uint8_t lado = lados[k] >= 256 ? 0 : static_cast<uint8_t>(lados[k]);
    s.push_back(static_cast<char>(lado));
    s.push_back(static_cast<char>(lado));
    s.push_back('\0');
    s.push_back('\0');
    // Next come planes, bits per pixel, the PNG's byte size and its offset. Offsets accumulate, so
    // the images lie back to back in the order given.
    le16(s, 1);
    le16(s, 32);
    le32(s, static_cast<uint32_t>(imagenes[k].size()));
    le32(s, desplazamiento);
    desplazamiento += static_cast<uint32_t>(imagenes[k].size());
  }
  for (const auto& i : imagenes) s += i;
  return s;
}

// An Apple icon family holding PNG images.
std::string icns(const std::vector<std::pair<std::string, std::string>>& entradas) {
  // Each entry is its four-character type, then a big-endian length that counts its own 8 header
  // bytes, then the PNG. The file header's length likewise includes its own 8 bytes.
  std::string cuerpo;
  for (const auto& [tipo, datos] : entradas) {
    cuerpo += tipo;
    be32(cuerpo, static_cast<uint32_t>(datos.size() + 8));
    cuerpo += datos;
  }
  std::string s = "icns";
  be32(s, static_cast<uint32_t>(cuerpo.size() + 8));
  return s + cuerpo;
}

bool escribir(const std::string& ruta, const std::string& datos) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f.write(datos.data(), static_cast<std::streamsize>(datos.size()));
  return static_cast<bool>(f);
}

std::optional<std::string> leer(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool comprobar(const std::string& carpeta) {
  const std::pair<const char*, uint32_t> archivos[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  bool bien = true;
  for (const auto& [nombre, lado] : archivos) {
    auto datos = leer(carpeta + "/" + nombre);
    // A missing or unreadable file leaves imagen empty and is reported like a mismatch.
    auto imagen = datos ? leer_png(*datos) : std::nullopt;
    auto esperado = quillora::dibujar_icono(lado);
    // Each file is compared pixel for pixel with a fresh drawing, so a change to the drawing code
    // shows as a mismatch until the files are written again.
    if (!imagen || imagen->ancho != lado || imagen->alto != lado || imagen->rgba != esperado.rgba) {
      std::fprintf(stderr, "%s/%s does not hold the drawing at %ux%u\n", carpeta.c_str(), nombre,
                   lado, lado);
      bien = false;
    }
  }
  // The icns and ico files are only checked to exist, not decoded.
  for (const char* nombre : {"icon.icns", "icon.ico"}) {
    if (!leer(carpeta + "/" + nombre)) {
      std::fprintf(stderr, "%s/%s is missing\n", carpeta.c_str(), nombre);
      bien = false;
    }
  }
  return bien;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--comprobar") return comprobar(argv[2]) ? 0 : 1;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder> | --comprobar <folder>\n", argv[0]);
    return 2;
  }
  const std::string carpeta = argv[1];
  auto de = [](uint32_t lado) { return png(quillora::dibujar_icono(lado)); };
  // The 64-pixel image goes only into the icns, while the 256-pixel PNG fills two icns entries and
  // the 128x128@2x file.
  std::string p32 = png(quillora::icono_predeterminado()), p64 = de(64), p128 = de(128),
              p256 = de(256);
  // && stops at the first failed write, so any later files keep their old contents.
  bool bien =
      escribir(carpeta + "/32x32.png", p32) && escribir(carpeta + "/128x128.png", p128) &&
      escribir(carpeta + "/128x128@2x.png", p256) &&
      escribir(
          carpeta + "/icon.icns",
          icns({{"ic11", p32}, {"ic12", p64}, {"ic07", p128}, {"ic13", p256}, {"ic08", p256}})) &&
      escribir(carpeta + "/icon.ico", ico({p32, p128, p256}, {32, 128, 256}));
  return bien ? 0 : 1;
}

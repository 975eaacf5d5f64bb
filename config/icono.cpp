// The default window icon: a dark rounded square with a gold capital Q.
// Drawn in a 32-unit square and supersampled, so every size gets smooth
// edges from the same shapes.
#include <algorithm>
#include <cmath>

#include "config/configuracion.hpp"

namespace quillora {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb FONDO{8, 8, 12};
constexpr Rgb NEGRO{0, 0, 0};
constexpr Rgb ORO_ARRIBA{0xFF, 0xDB, 0x48};
constexpr Rgb ORO_ABAJO{0xD5, 0xAA, 0x31};

// The letter's box in the 32-unit square: 18 wide (7..25), 21 high (5..26).
constexpr double LETRA_ARRIBA = 5.0;
constexpr double LETRA_ALTO = 21.0;

bool dentro_del_cuadro(double x, double y) {
  constexpr double RADIO = 4.0;
  double dx = std::max({RADIO - x, 0.0, x - (32.0 - RADIO)});
  double dy = std::max({RADIO - y, 0.0, y - (32.0 - RADIO)});
  return dx * dx + dy * dy <= RADIO * RADIO;
}

bool dentro_de_elipse(double x, double y, double cx, double cy, double rx, double ry) {
  double u = (x - cx) / rx, v = (y - cy) / ry;
  return u * u + v * v <= 1.0;
}

// Distance from (x, y) to the segment a-b.
double distancia_al_segmento(double x, double y, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  double dx = x - (ax + t * vx), dy = y - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

bool dentro_de_la_q(double x, double y) {
  // The bowl: a ring 9 x 9.5 outside, about 3.4 thick.
  bool anillo =
      dentro_de_elipse(x, y, 16.0, 14.5, 9.0, 9.5) && !dentro_de_elipse(x, y, 16.0, 14.5, 5.6, 6.1);
  // The tail, from inside the bowl out past its lower right.
  bool cola = distancia_al_segmento(x, y, 17.6, 19.0, 23.0, 24.6) <= 1.6;
  return anillo || cola;
}

Rgb color_en(double x, double y) {
  if (!dentro_del_cuadro(x, y)) return NEGRO;
  if (!dentro_de_la_q(x, y)) return FONDO;
  double t = std::clamp((y - LETRA_ARRIBA) / LETRA_ALTO, 0.0, 1.0);
  return {ORO_ARRIBA.r + (ORO_ABAJO.r - ORO_ARRIBA.r) * t,
          ORO_ARRIBA.g + (ORO_ABAJO.g - ORO_ARRIBA.g) * t,
          ORO_ARRIBA.b + (ORO_ABAJO.b - ORO_ARRIBA.b) * t};
}

uint8_t canal(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

kit::Icono dibujar_icono(uint32_t lado) {
  constexpr int MUESTRAS = 4;  // per axis and pixel
  kit::Icono icono{lado, lado, std::vector<uint8_t>(size_t{lado} * lado * 4)};
  const double escala = 32.0 / lado;
  for (uint32_t fila = 0; fila < lado; ++fila) {
    for (uint32_t col = 0; col < lado; ++col) {
      Rgb suma{0, 0, 0};
      for (int i = 0; i < MUESTRAS; ++i) {
        for (int j = 0; j < MUESTRAS; ++j) {
          double x = (col + (j + 0.5) / MUESTRAS) * escala;
          double y = (fila + (i + 0.5) / MUESTRAS) * escala;
          Rgb c = color_en(x, y);
          suma.r += c.r;
          suma.g += c.g;
          suma.b += c.b;
        }
      }
      constexpr double n = MUESTRAS * MUESTRAS;
      uint8_t* p = &icono.rgba[(size_t{fila} * lado + col) * 4];
      p[0] = canal(suma.r / n);
      p[1] = canal(suma.g / n);
      p[2] = canal(suma.b / n);
      p[3] = 255;
    }
  }
  return icono;
}

}  // namespace quillora

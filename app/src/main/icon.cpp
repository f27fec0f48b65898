/*
 * Paints the icon by sampling a grid of points inside each pixel and asking which shape holds each
 * point. The shape tests work in pixel coordinates of a 256-unit square, so their numbers are tied
 * to ICON_SIDE. The rendering loop tries the square, then the outer flame, then the core, and
 * blends the samples that hit.
 */
#include "app/src/main/icon.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk {
namespace {

struct Rgb {
  float r, g, b;
};

Rgb mix(Rgb a, Rgb b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

constexpr Rgb BACKGROUND{0x12, 0x13, 0x1A};
constexpr Rgb FLAME_BASE{0xFF, 0x5A, 0x1F};
constexpr Rgb FLAME_TIP{0xFF, 0xC8, 0x3A};
constexpr Rgb CORE{0xFF, 0xE6, 0x7A};

// Measures the distance to the nearest point of the inner box 60..196, so only the corners are
// round: (8, 128) is 52 from (60, 128) and inside, (8, 8) is about 73.5 from (60, 60) and outside.
bool in_rounded_square(float x, float y) {
  constexpr float lo = 8, hi = 248, radius = 52;
  const float cx = std::clamp(x, lo + radius, hi - radius);
  const float cy = std::clamp(y, lo + radius, hi - radius);
  if (x < lo || x > hi || y < lo || y > hi) return false;
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// A teardrop: a round base at `base_y` with `radius`, narrowing to a tip at
// `tip_y` that leans a little sideways.
bool in_flame(float x, float y, float base_y, float radius, float tip_y, float lean) {
  if (y >= base_y) return (x - 128) * (x - 128) + (y - base_y) * (y - base_y) <= radius * radius;
  // Runs from 0 at the base to 1 at the tip, so `base_y` must exceed `tip_y`. At 0 the half width
  // equals `radius`, which joins the lower half disc without a step.
  const float t = (base_y - y) / (base_y - tip_y);
  if (t > 1) return false;
  const float centre = 128 + lean * std::sin(t * std::numbers::pi_v<float>) * t;
  const float half = radius * std::pow(1 - t, 0.9F) * std::sqrt(1 - 0.35F * t);
  return std::abs(x - centre) <= half;
}

}  // namespace

std::vector<std::uint8_t> builtin_icon() {
  constexpr int SAMPLES = 4;  // per axis, for smooth edges
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(ICON_SIDE) * ICON_SIDE * 4);
  for (int py = 0; py < ICON_SIDE; ++py) {
    for (int px = 0; px < ICON_SIDE; ++px) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < SAMPLES; ++sy) {
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const float x = px + (sx + 0.5F) / SAMPLES;
          const float y = py + (sy + 0.5F) / SAMPLES;
          if (!in_rounded_square(x, y)) continue;
          Rgb c = BACKGROUND;
          if (in_flame(x, y, 170, 54, 38, 22)) {
            // The outer flame spans y = 224 (170 + 54) up to 38, hence the 186: y = 131 gives 0.5,
            // halfway between the two colours.
            c = mix(FLAME_BASE, FLAME_TIP, std::clamp((224 - y) / 186, 0.0F, 1.0F));
            if (in_flame(x, y, 182, 28, 112, -10)) c = CORE;
          }
          r += c.r;
          g += c.g;
          b += c.b;
          a += 1;
        }
      }
      std::uint8_t* o = &rgba[(static_cast<std::size_t>(py) * ICON_SIDE + px) * 4];
      // Colour is averaged over the hits alone, as straight alpha needs; dividing by all samples
      // would darken the edges. With no hits the pixel stays zero. Four hits of 16 give alpha 64.
      if (a > 0) {
        o[0] = static_cast<std::uint8_t>(r / a + 0.5F);
        o[1] = static_cast<std::uint8_t>(g / a + 0.5F);
        o[2] = static_cast<std::uint8_t>(b / a + 0.5F);
      }
      o[3] = static_cast<std::uint8_t>(a * 255 / (SAMPLES * SAMPLES) + 0.5F);
    }
  }
  return rgba;
}

}  // namespace vesk

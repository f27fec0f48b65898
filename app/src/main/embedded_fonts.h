#pragma once

// Fonts and colour emoji compiled into the program by the build (see
// app/fonts/embed_fonts.cpp); nothing is read from disk at run time.

#include <cstddef>
#include <span>

namespace vesk {

struct EmbeddedFont {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// One emoji, pre-rasterised as straight RGBA, emoji_px x emoji_px.
struct EmbeddedEmoji {
  char32_t code_point = 0;
  const unsigned char* rgba = nullptr;
};

struct EmbeddedFonts {
  EmbeddedFont sans;
  EmbeddedFont sans_bold;
  EmbeddedFont mono;
  EmbeddedFont mono_bold;
  EmbeddedFont icons;  // pictograms in the private use area
  std::span<const EmbeddedEmoji> emoji;
  int emoji_px = 0;
};

EmbeddedFonts embedded_fonts();

}  // namespace vesk

#pragma once

// The window's faces and sizes, built once into the toolkit's font atlas.

struct ImFont;
struct ImFontAtlas;

namespace vesk {

struct FontSet {
  ImFont* body = nullptr;       // proportional, with icons and emoji (the default font)
  ImFont* strong = nullptr;     // bold body
  ImFont* heading = nullptr;    // bold, larger
  ImFont* small = nullptr;      // proportional, small, with icons and emoji
  ImFont* mono = nullptr;       // monospace body
  ImFont* mono_bar = nullptr;   // monospace 12 for the bottom bar
  ImFont* mono_title = nullptr; // bold monospace 13 for the top bar
  ImFont* icon_title = nullptr; // pictograms at 15 for the top bar
};

// Adds every face to `atlas`, builds it and paints the emoji into it. The
// first face added (body) becomes the toolkit's default font.
FontSet build_fonts(ImFontAtlas& atlas);

}  // namespace vesk

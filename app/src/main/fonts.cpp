/*
 * Loads the compiled-in typefaces into the toolkit's atlas at fixed pixel sizes and paints the
 * colour emoji into rectangles reserved in the same atlas. The order matters: faces and rectangles
 * are registered first, the build then gives each rectangle its place, and only after that can
 * pixels be written. A pending list carries each rectangle's id and source image across the build.
 * Emoji are registered under the private-use code points from emoji_glyph, so a text has to go
 * through glyph_text before drawing to show them.
 */
#include "app/src/main/fonts.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "app/src/main/embedded_fonts.h"
#include "app/src/main/glyph_text.h"

namespace vesk {
namespace {

constexpr float BODY_PX = 15.0F;
constexpr float HEADING_PX = 20.0F;
constexpr float SMALL_PX = 12.0F;
constexpr float MONO_PX = 14.0F;

// Latin with Latin Extended-A (ş ğ ı İ), punctuation and the symbol blocks
// our texts draw from the text faces (▶ ⚠ × · • … —).
constexpr std::array<ImWchar, 13> TEXT_RANGES = {
    0x0020, 0x017F,  // Basic Latin .. Latin Extended-A
    0x2000, 0x206F,  // General Punctuation
    0x2190, 0x21FF,  // Arrows
    0x25A0, 0x25FF,  // Geometric Shapes
    0x2600, 0x26FF,  // Miscellaneous Symbols
    0,
};
// Pairs of first and last code point, ended by a zero. Each pictogram is a range of one. The atlas
// keeps the pointer and reads the ranges during the build, so they need static storage.
constexpr std::array<ImWchar, 5> ICON_RANGES = {
    static_cast<ImWchar>(ICON_PADLOCK), static_cast<ImWchar>(ICON_PADLOCK),
    static_cast<ImWchar>(ICON_FLAME), static_cast<ImWchar>(ICON_FLAME), 0};

ImFontConfig borrowed(bool merge) {
  ImFontConfig cfg;
  // With the default of true the atlas would free these bytes itself when it is cleared.
  cfg.FontDataOwnedByAtlas = false;  // the bytes are static data
  cfg.MergeMode = merge;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  return cfg;
}

ImFont* add_face(ImFontAtlas& atlas, const EmbeddedFont& font, float px, const ImWchar* ranges,
                 bool merge = false) {
  ImFontConfig cfg = borrowed(merge);
  // The toolkit's signature takes a mutable pointer but only reads.
  return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(font.data), static_cast<int>(font.size),
                                    px, &cfg, ranges);
}

// Merges into the face added last, so it has to follow that face's add_face before another face is
// added.
void add_icons(ImFontAtlas& atlas, const EmbeddedFont& icons, float px) {
  ImFontConfig cfg = borrowed(true);
  // A pictogram narrower than the text size still advances by a full px.
  cfg.GlyphMinAdvanceX = px;
  // Moves the pictograms down by a twentieth of the size, 0.75 px at 15.
  cfg.GlyphOffset.y = px * 0.05F;
  atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(icons.data), static_cast<int>(icons.size), px, &cfg,
                             ICON_RANGES.data());
}

// Ties a reserved rectangle to the image that fills it after the build. The source pointer refers
// to the embedded emoji table, not to a copy.
struct PendingEmoji {
  int rect_id;
  const EmbeddedEmoji* source;
};

void add_emoji(ImFontAtlas& atlas, ImFont* font, float px, const EmbeddedFonts& fonts,
               std::vector<PendingEmoji>& out) {
  // The font's own size is known only after the build; use the one asked for.
  const int side = static_cast<int>(std::lround(px * 1.1F));
  for (const EmbeddedEmoji& e : fonts.emoji) {
    const auto glyph = emoji_glyph(e.code_point);
    if (!glyph) continue;
    // At px 15 the side rounds to 17, the advance is 18 and the vertical offset is (15 - 17) * 0.5
    // + 1 = 0.
    const int id = atlas.AddCustomRectFontGlyph(font, static_cast<ImWchar>(*glyph), side, side,
                                                static_cast<float>(side) + 1.0F,
                                                ImVec2(0.0F, (px - static_cast<float>(side)) * 0.5F + 1.0F));
    out.push_back({id, &e});
  }
}

// Area-averages the straight RGBA source into the rectangle, weighting colour
// by alpha so transparent edges do not darken.
void paint(std::uint8_t* atlas_px, int atlas_w, const ImFontAtlasCustomRect& rect, const unsigned char* src,
           int src_px) {
  // Source pixels per target pixel. A 34 px source in a 17 px rectangle gives 2, so each target
  // pixel averages a 2 x 2 block.
  const double step = static_cast<double>(src_px) / rect.Width;
  for (int oy = 0; oy < rect.Height; ++oy) {
    for (int ox = 0; ox < rect.Width; ++ox) {
      double acc[4] = {0, 0, 0, 0};
      double n = 0;
      // The max keeps at least one source row when the step is below 1 and both ends truncate to
      // the same row.
      const int y0 = static_cast<int>(oy * step), y1 = std::max(y0 + 1, static_cast<int>((oy + 1) * step));
      const int x0 = static_cast<int>(ox * step), x1 = std::max(x0 + 1, static_cast<int>((ox + 1) * step));
      for (int sy = y0; sy < std::min(y1, src_px); ++sy) {
        for (int sx = x0; sx < std::min(x1, src_px); ++sx) {
          const unsigned char* p = src + (static_cast<std::size_t>(sy) * src_px + sx) * 4;
          const double a = p[3];
          acc[0] += p[0] * a;
          acc[1] += p[1] * a;
          acc[2] += p[2] * a;
          acc[3] += a;
          n += 1;
        }
      }
      std::uint8_t* o = atlas_px + (static_cast<std::size_t>(rect.Y + oy) * atlas_w + rect.X + ox) * 4;
      // A block with no alpha at all has no colour to recover, and the division below would be by
      // zero.
      if (n == 0 || acc[3] == 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(std::clamp(acc[c] / acc[3] + 0.5, 0.0, 255.0));
      // Alpha is averaged over every sample, colour over the alpha only: one opaque red pixel
      // among three clear ones gives full red at alpha 64.
      o[3] = static_cast<std::uint8_t>(std::clamp(acc[3] / n + 0.5, 0.0, 255.0));
    }
  }
}

}  // namespace

FontSet build_fonts(ImFontAtlas& atlas) {
  const EmbeddedFonts fonts = embedded_fonts();
  atlas.Clear();
  FontSet set;
  std::vector<PendingEmoji> pending;

  const auto text_face = [&](const EmbeddedFont& face, float px, bool icons) {
    ImFont* font = add_face(atlas, face, px, TEXT_RANGES.data());
    if (icons) add_icons(atlas, fonts.icons, px);
    add_emoji(atlas, font, px, fonts, pending);
    return font;
  };

  set.body = text_face(fonts.sans, BODY_PX, true);
  set.strong = text_face(fonts.sans_bold, BODY_PX, false);
  set.heading = text_face(fonts.sans_bold, HEADING_PX, false);
  set.small = text_face(fonts.sans, SMALL_PX, true);
  set.mono = add_face(atlas, fonts.mono, MONO_PX, TEXT_RANGES.data());
  set.mono_bar = add_face(atlas, fonts.mono, 12.0F, TEXT_RANGES.data());
  set.mono_title = add_face(atlas, fonts.mono_bold, 13.0F, TEXT_RANGES.data());
  set.icon_title = add_face(atlas, fonts.icons, 15.0F, ICON_RANGES.data());

  atlas.Build();
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // The atlas owns this RGBA buffer and returns the same one on later calls, so a renderer that
  // uploads it afterwards gets the painted emoji.
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  for (const PendingEmoji& p : pending) {
    if (const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(p.rect_id)) {
      paint(pixels, width, *rect, p.source->rgba, fonts.emoji_px);
    }
  }
  return set;
}

}  // namespace vesk

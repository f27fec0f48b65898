/*
 * Rewrites text for drawing, swapping carried emoji for private-use code points that fit the
 * toolkit's 16-bit glyph range.
 */
#include "app/src/main/glyph_text.h"

#include <algorithm>
#include <vector>

#include "app/src/main/embedded_fonts.h"
#include "base/utf8.h"

namespace vesk {
namespace {

// Built on first use and then kept. An emoji's place in this list fixes its code point, so the
// order must stay that of the embedded table.
const std::vector<char32_t>& carried_emoji() {
  static const std::vector<char32_t> list = [] {
    std::vector<char32_t> cps;
    for (const EmbeddedEmoji& e : embedded_fonts().emoji) cps.push_back(e.code_point);
    return cps;
  }();
  return list;
}

}  // namespace

std::optional<char32_t> emoji_glyph(char32_t emoji) {
  const auto& list = carried_emoji();
  const auto it = std::find(list.begin(), list.end(), emoji);
  if (it == list.end()) return std::nullopt;
  // The third emoji, at index 2, becomes U+E002.
  return EMOJI_PUA_BASE + static_cast<char32_t>(it - list.begin());
}

std::string glyph_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    const char32_t cp = step.code_point;
    const std::size_t len = step.length;
    if (!step.valid) {
      // Copies a single byte and tries again at the next one, so valid text after a broken byte is
      // still recognised.
      out += text[pos++];
      continue;
    }
    if (cp == 0xFE0F) {
      pos += len;
      continue;
    }
    // ASCII skips the linear search through the emoji.
    if (cp >= 0x80) {
      if (auto glyph = emoji_glyph(cp)) {
        append_utf8(out, *glyph);
        pos += len;
        continue;
      }
    }
    out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

}  // namespace vesk

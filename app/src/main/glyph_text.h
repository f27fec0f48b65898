#pragma once

// The toolkit's font atlas holds 16-bit code points only, so emoji above
// U+FFFF live at private-use code points. Texts stay as written everywhere
// else and are translated right before they are drawn.

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Icon font pictograms (Fork Awesome).
inline constexpr char32_t ICON_FLAME = 0xF06D;
inline constexpr char32_t ICON_PADLOCK = 0xF023;

// First private-use code point handed to the emoji, in the order the build
// embedded them.
inline constexpr char32_t EMOJI_PUA_BASE = 0xE000;

// The private-use code point that stands for `emoji`, if it is one we carry.
std::optional<char32_t> emoji_glyph(char32_t emoji);

// `text` with every carried emoji replaced by its private-use code point and
// the variation selector U+FE0F dropped; invalid UTF-8 passes through.
std::string glyph_text(std::string_view text);

}  // namespace vesk

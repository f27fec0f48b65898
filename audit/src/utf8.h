#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk {

// One step of UTF-8 decoding. For an ill-formed sequence `length` is its
// maximal subpart (at least 1), the unit that a lossy decoder replaces.
struct Utf8Step {
  char32_t code_point;
  std::uint8_t length;
  bool valid;
};

// Decodes the sequence starting at `pos` (< text.size()), by the well-formed
// byte ranges of Unicode table 3-7: no overlongs, surrogates or values above
// U+10FFFF.
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// True when valid UTF-8 `text` is empty or holds only white space.
bool is_blank(std::string_view text);

}  // namespace vesk

#pragma once

// The one UTF-8 decoder: peers, settings files, the environment, the window's
// text fields and the input synthesizer all read text through it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// Where validation stopped: the valid prefix length and, for an ill-formed
// sequence, its maximal subpart (none when the text ends inside a sequence
// that was well formed so far).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

// Empty when `text` is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// Width of the sequence a byte starts: 1 to 4, 0 for bytes that never start one.
constexpr std::size_t utf8_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

constexpr bool is_scalar_value(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

constexpr std::size_t utf8_encoded_len(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Appends the UTF-8 bytes of scalar value `c`.
void append_utf8(std::string& out, char32_t c);

inline std::string encode_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// Code points that move, hide or fake text where they are shown: C0 and C1
// controls, DEL, the line and paragraph separators, and every invisible
// format character (direction marks, embeddings, overrides and isolates,
// zero-width spaces and joiners, word joiner, invisible operators, byte
// order mark, soft hyphen, tags, ...). Letters of any script, Turkish ones
// included, are never among them.
bool is_hidden_control(char32_t c);

// Visible forms of what is not shown as it stands: "\x1b" for a byte (one
// that is not UTF-8, or an ASCII control), "\u{202e}" for a code point from
// U+0080 up.
void append_byte_escape(std::string& out, unsigned char byte);
void append_code_point_escape(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// True when valid UTF-8 `text` is empty or holds only white space.
bool is_blank(std::string_view text);

}  // namespace vesk

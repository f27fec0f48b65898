/*
 * Decodes, checks and writes UTF-8, and classifies code points for display. decode_utf8 handles
 * one sequence and reports a length even when it is ill formed; find_utf8_fault and is_blank walk
 * a text by adding that length to their position. The append functions add to the end of the
 * caller's string, so one text can be built from several calls.
 */
#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace vesk {
namespace {

bool is_continuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
  // Gives -1 past the end, so a sequence cut short fails the `b >= 0` test below instead of
  // reading outside the text.
  const auto at = [&](std::size_t i) -> int {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : -1;
  };
  const int b0 = at(0);
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1, true};

  // Allowed range of the second byte and the sequence length, by lead byte.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::uint8_t need = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // After 0xE0 a second byte under 0xA0 would spell a value below U+0800, an overlong; after
    // 0xED one over 0x9F would spell a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    // Likewise for four bytes: under 0x90 the value would fit in three bytes, and over 0x8F after
    // 0xF4 it would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }

  // Keeps the payload bits of the lead byte; each later byte adds six. For E2 82 AC the value goes
  // 0x2, 0x82, 0x20AC.
  char32_t cp = static_cast<char32_t>(b0) & (0xFF >> (need + 1));
  for (std::uint8_t i = 1; i < need; ++i) {
    const int b = at(i);
    const bool ok = b >= 0 && (i == 1 ? is_continuation(static_cast<unsigned char>(b), lo, hi)
                                      : is_continuation(static_cast<unsigned char>(b)));
    // `i` counts the bytes accepted so far. The offending byte is left out, so the next step
    // starts on it: E2 82 41 gives length 2.
    if (!ok) return {0xFFFD, i, false};
    cp = (cp << 6) | (static_cast<char32_t>(b) & 0x3F);
  }
  return {cp, need, true};
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.valid) {
      // A well-formed start cut off by the end of the text is incomplete, not ill formed.
      const bool cut_off =
          utf8_width(static_cast<std::uint8_t>(text[pos])) > 1 && pos + step.length == text.size();
      // "ab" followed by E2 82 ends here with valid_up_to 2 and no length; with 41 after it, the
      // fault has length 2.
      if (cut_off) return Utf8Fault{pos, std::nullopt};
      return Utf8Fault{pos, step.length};
    }
    pos += step.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !find_utf8_fault(text); }

void append_utf8(std::string& out, char32_t c) {
  const std::size_t width = utf8_encoded_len(c);
  if (width == 1) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr unsigned char kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  // The lead byte takes the highest bits and the loop writes six per byte, high to low: U+20AC
  // becomes E2 82 AC.
  out.push_back(static_cast<char>(kLead[width] | (c >> (6 * (width - 1)))));
  for (std::size_t k = width - 1; k > 0; --k) {
    out.push_back(static_cast<char>(0x80 | ((c >> (6 * (k - 1))) & 0x3F)));
  }
}

bool is_hidden_control(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
  if (c < 0xAD) return false;
  // General category Cf (format characters) as of Unicode 15.1: they draw
  // nothing, yet join, split, reorder or tag the text around them. The
  // direction embeddings, overrides and isolates are among them.
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  // Finds the first range that starts after `c`, which leaves the one before it as the sole
  // candidate; the table must stay sorted and free of overlaps. U+200D falls within 200B..200F,
  // while U+2010 gets the same candidate and fails on its end.
  const auto* after = std::upper_bound(std::begin(kFormat), std::end(kFormat), c,
                                       [](char32_t v, const Range& r) { return v < r.first; });
  return after != std::begin(kFormat) && c <= std::prev(after)->last;
}

void append_byte_escape(std::string& out, unsigned char byte) {
  fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(byte));
}

void append_code_point_escape(std::string& out, char32_t c) {
  if (c < 0x80) {
    append_byte_escape(out, static_cast<unsigned char>(c));
  } else {
    fmt::format_to(std::back_inserter(out), "\\u{{{:04x}}}", static_cast<unsigned>(c));
  }
}

bool is_unicode_white_space(char32_t c) {
  // U+2000..U+200A besides these.
  static constexpr char32_t kSingles[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                          0x00A0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (c >= 0x2000 && c <= 0x200A) return true;
  return std::find(std::begin(kSingles), std::end(kSingles), c) != std::end(kSingles);
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    // Ill-formed bytes count as content, so such text is not blank.
    if (!step.valid || !is_unicode_white_space(step.code_point)) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace vesk

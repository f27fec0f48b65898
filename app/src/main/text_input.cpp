/*
 * Trims, completes, shortens and masks the text of the connect screens, stepping through UTF-8
 * sequences where whole characters matter.
 */
#include "app/src/main/text_input.h"

#include <array>

#include "base/utf8.h"

namespace vesk {
namespace {

// The whole sequence at `pos` is one white-space character.
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const Utf8Step step = decode_utf8(text, pos);
  length = step.length;
  // Malformed bytes do not count as white space, so trimming stops at them.
  return step.valid && is_unicode_white_space(step.code_point);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && white_space_at(text, 0, length)) text.remove_prefix(length);
  // Trailing: step back to the start of the last sequence.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Skips continuation bytes, looking at no more than the last four, the longest UTF-8 sequence.
    // For "a" and U+00A0 (61 C2 A0) it goes from A0 back to C2.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4)
      --start;
    // The sequence must end exactly at the end of the text, or removing `length` bytes would cut
    // in the wrong place.
    if (!white_space_at(text, start, length) || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string with_default_port(std::string_view address, std::uint16_t port) {
  const std::string_view trimmed = trim_unicode_space(address);
  if (trimmed.find(':') != std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed) + ":" + std::to_string(port);
}

std::string shortened_code(std::string_view code, std::size_t keep) {
  // Counts bytes: with `keep` 8, a 64-digit code becomes 8 digits, "…" and 8 digits, while one of
  // 16 stays whole.
  if (code.size() <= keep * 2) return std::string(code);
  return std::string(code.substr(0, keep)) + "…" + std::string(code.substr(code.size() - keep));
}

std::string masked_text(std::string_view text) {
  std::string bullets;
  for (std::size_t at = 0; at < text.size(); at += decode_utf8(text, at).length) {
    bullets += "•";
  }
  return bullets;
}

}  // namespace vesk

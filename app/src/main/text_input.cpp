#include "app/src/main/text_input.h"

#include <array>

namespace vesk {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead`; 1 for stray bytes.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view s) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading.
  while (!text.empty()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text[0]));
    if (len > text.size() || !is_white_space(decode(text.substr(0, len)))) break;
    text.remove_prefix(len);
  }
  // Trailing: step back to the start of the last sequence.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4)
      --start;
    const std::string_view last = text.substr(start);
    if (sequence_length(static_cast<unsigned char>(last[0])) != last.size() ||
        !is_white_space(decode(last)))
      break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::string with_default_port(std::string_view address, std::uint16_t port) {
  const std::string_view trimmed = trim_unicode_space(address);
  if (trimmed.find(':') != std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed) + ":" + std::to_string(port);
}

std::string shortened_code(std::string_view code, std::size_t keep) {
  if (code.size() <= keep * 2) return std::string(code);
  return std::string(code.substr(0, keep)) + "…" + std::string(code.substr(code.size() - keep));
}

std::string masked_text(std::string_view text) {
  std::string bullets;
  for (std::size_t at = 0; at < text.size();
       at += sequence_length(static_cast<unsigned char>(text[at]))) {
    bullets += "•";
  }
  return bullets;
}

}  // namespace vesk

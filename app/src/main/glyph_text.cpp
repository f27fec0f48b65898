#include "app/src/main/glyph_text.h"

#include <algorithm>
#include <vector>

#include "app/src/main/embedded_fonts.h"

namespace vesk {
namespace {

// Decodes one UTF-8 sequence at `pos`; returns its length, 0 when invalid.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    out = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    out = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    out = lead & 0x07;
  } else {
    return 0;
  }
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    out = (out << 6) | (byte(pos + i) & 0x3F);
  }
  return len;
}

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
  return EMOJI_PUA_BASE + static_cast<char32_t>(it - list.begin());
}

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string glyph_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, pos, cp);
    if (len == 0) {
      out += text[pos++];
      continue;
    }
    if (cp == 0xFE0F) {
      pos += len;
      continue;
    }
    if (cp >= 0x80) {
      if (auto glyph = emoji_glyph(cp)) {
        out += utf8(*glyph);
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

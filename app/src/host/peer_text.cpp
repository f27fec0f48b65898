/*
 * Rewrites text from a peer so that it prints on one line and shows what it holds: control
 * characters, line separators, bidirectional controls and invalid bytes become escapes, and other
 * characters pass unchanged.
 */
#include "app/src/host/peer_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace vesk {
namespace {

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string printable_peer_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    // The limit counts input bytes, so escapes can make the result longer. A character that would
    // cross it is left out whole: with a limit of 4, three letters and a two-byte character end
    // after the letters.
    if (pos + step.length > max_bytes) {
      out += "…";
      break;
    }
    if (!step.valid) {
      for (std::size_t i = 0; i < step.length; ++i) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[pos + i]));
      }
    } else if (step.code_point == U'\\') {
      // Doubled so that a backslash typed by the peer cannot pass for an escape made here.
      out += "\\\\";
    } else if (needs_escape(step.code_point)) {
      if (step.code_point < 0x80) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(step.code_point));
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{{{:04x}}}", static_cast<unsigned>(step.code_point));
      }
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

}  // namespace vesk

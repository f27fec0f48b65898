/*
 * Prepares text chosen by the peer for logging or keeping, walking it one decoded UTF-8 step at a
 * time so that neither function cuts inside a character.
 */
#include "app/src/protocol/peer_text.h"

#include "base/utf8.h"

namespace vesk {
namespace {

constexpr std::string_view ELLIPSIS = "…";

}  // namespace

std::string printable_peer_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    // The limit counts bytes of the source, so escapes and the ellipsis can make the result longer
    // than max_bytes.
    if (pos + step.length > max_bytes) {
      out += ELLIPSIS;
      break;
    }
    if (!step.valid) {
      for (std::size_t i = 0; i < step.length; ++i) {
        append_byte_escape(out, static_cast<unsigned char>(text[pos + i]));
      }
    } else if (step.code_point == U'\\') {
      out += "\\\\";
    } else if (is_hidden_control(step.code_point)) {
      append_code_point_escape(out, step.code_point);
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

std::string capped_peer_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + decode_utf8(text, end).length;
    // Leaves room for the three-byte ellipsis: ten ASCII letters capped at 8 stop at end = 5,
    // giving exactly 8 bytes.
    if (next + ELLIPSIS.size() > max_bytes) break;
    end = next;
  }
  std::string out(text.substr(0, end));
  out += ELLIPSIS;
  return out;
}

}  // namespace vesk

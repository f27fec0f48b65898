#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

// The most bytes of one peer-supplied text that a log line shows.
inline constexpr std::size_t MAX_LOGGED_PEER_TEXT = 128;
// The most bytes of a viewer's device name that the host keeps: what the
// trail, the CEF export and the screens get, "…" included.
inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 128;
// The most bytes of a host's refusal reason that a viewer keeps: its status
// holds it for the window to draw every frame.
inline constexpr std::size_t MAX_HOST_REASON_BYTES = 128;

// A text the peer chose (a device name, a close reason), made safe for one log
// line: control characters, direction overrides, other invisible format
// characters (zero-width space, direction marks, ...) and bytes that are not
// UTF-8 become visible escapes (\x1b, \u{202e}), a backslash is doubled, and beyond
// `max_bytes` of the original the rest is replaced by "…". A peer cannot
// start a line, colour the terminal or pass as another message.
std::string printable_peer_text(std::string_view text, std::size_t max_bytes = MAX_LOGGED_PEER_TEXT);

// A text the peer chose, cut to at most `max_bytes` (at least 3) on a
// character boundary, ending in "…" when anything was cut. Taken on receipt,
// so no later copy costs more than that.
std::string capped_peer_text(std::string_view text, std::size_t max_bytes);

}  // namespace vesk

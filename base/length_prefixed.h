#pragma once

// Length-prefixed bodies on a byte stream: u32 big-endian length, then the
// body. Session and relay frames share this and differ only in their limit
// and texts.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"

namespace vesk {

// Writes the length and then the body as two whole writes. A body too long
// for the 32-bit length fails with `too_long` + ": " + its size; nothing else
// is checked. A stream error is passed up unchanged.
asio::awaitable<Status> write_length_prefixed(AsyncByteWriter& stream,
                                              std::span<const std::uint8_t> body,
                                              std::string_view too_long);

// Reads one body. A length above `max_len` fails with `too_long` + ": " + the
// length before any body byte is read or allocated; below it, the buffer
// grows as the body arrives. A stream error is passed up unchanged.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_length_prefixed(AsyncByteReader& stream,
                                                                        std::uint32_t max_len,
                                                                        std::string_view too_long);

}  // namespace vesk

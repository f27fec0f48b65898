#pragma once

// One message per frame on a stream: u32 big-endian body length, then the body.

#include <asio/awaitable.hpp>

#include <cstdint>

#include "app/src/protocol/message.h"
#include "base/byte_stream.h"
#include "base/error.h"

namespace vesk {

// Largest body length a reader accepts, inclusive.
inline constexpr std::uint32_t MAX_FRAME_LEN = 0x1000000;
// Largest body a host reads before the viewer has logged in: Hello and Auth
// are a few hundred bytes, and a stranger must not make the host hold more.
inline constexpr std::uint32_t MAX_LOGIN_FRAME_LEN = 0x10000;

// Writes the length and then the body as two whole writes. Does not finish the
// stream; a stream error is passed up unchanged. Only a body too long for the
// 32-bit length is refused; the reader's MAX_FRAME_LEN is not checked here.
asio::awaitable<Status> write_frame(AsyncByteWriter& stream, const Message& message);

// Reads the next frame and decodes it. A stream error is passed up unchanged; a
// length above `max_len` fails before any body byte is read. After a failure
// the stream is no longer usable for frames.
asio::awaitable<Result<Message>> read_frame(AsyncByteReader& stream,
                                            std::uint32_t max_len = MAX_FRAME_LEN);

}  // namespace vesk

/*
 * Carries one message per frame on a byte stream: a four-byte big-endian body length, then the
 * encoded body. Writing encodes the message before it touches the stream, and reading decodes only
 * after the whole body is in.
 */
#include "app/src/net/framing.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace vesk {

asio::awaitable<Status> write_frame(AsyncByteWriter& stream, const Message& message) {
  VESK_CO_TRY_ASSIGN(std::vector<std::uint8_t> body, encode_message(message));
  // A longer body would wrap the 32-bit length and desynchronise the stream.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return Error("çerçeve çok büyük: " + std::to_string(body.size()));
  }
  const auto len = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: a body of 300 bytes gets the header 00 00 01 2C.
  const std::array<std::uint8_t, 4> header = {
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  VESK_CO_TRY(co_await stream.write_all(header));
  co_return co_await stream.write_all(body);
}

asio::awaitable<Result<Message>> read_frame(AsyncByteReader& stream) {
  std::array<std::uint8_t, 4> header{};
  VESK_CO_TRY(co_await stream.read_exact(header));
  const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Checked before the allocation, so a peer's length cannot size the vector beyond MAX_FRAME_LEN.
  if (len > MAX_FRAME_LEN) co_return Error("çerçeve çok büyük: " + std::to_string(len));
  std::vector<std::uint8_t> body(len);
  VESK_CO_TRY(co_await stream.read_exact(body));
  co_return decode_message(body);
}

}  // namespace vesk

/*
 * Joins the message codec to the length-prefixed stream helpers. Encoding comes first, so a
 * message that cannot be encoded puts nothing on the stream, and a body is decoded only once its
 * read has succeeded.
 */
#include "app/src/protocol/framing.h"

#include <vector>

#include "base/length_prefixed.h"

namespace vesk {

constexpr const char* FRAME_TOO_LONG = "çerçeve çok büyük";

asio::awaitable<Status> write_frame(AsyncByteWriter& stream, const Message& message) {
  VESK_CO_TRY_ASSIGN(std::vector<std::uint8_t> body, encode_message(message));
  Status written = co_await write_length_prefixed(stream, body, FRAME_TOO_LONG);
  co_return written;
}

asio::awaitable<Result<Message>> read_frame(AsyncByteReader& stream, std::uint32_t max_len) {
  auto body = co_await read_length_prefixed(stream, max_len, FRAME_TOO_LONG);
  if (!body) co_return std::move(body).error();
  co_return decode_message(*body);
}

}  // namespace vesk

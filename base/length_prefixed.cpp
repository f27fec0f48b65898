#include "base/length_prefixed.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace vesk {
namespace {

constexpr std::size_t kFirstReadStep = 64 * 1024;

}  // namespace

asio::awaitable<Status> write_length_prefixed(AsyncByteWriter& stream,
                                              std::span<const std::uint8_t> body,
                                              std::string_view too_long) {
  // A longer body would wrap the 32-bit length and desynchronise the stream.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return Error(std::string(too_long) + ": " + std::to_string(body.size()));
  }
  const auto len = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> header = {
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  Status head = co_await stream.write_all(header);
  if (!head) co_return head;
  Status rest = co_await stream.write_all(body);
  co_return rest;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_length_prefixed(AsyncByteReader& stream,
                                                                        std::uint32_t max_len,
                                                                        std::string_view too_long) {
  std::array<std::uint8_t, 4> header{};
  Status head = co_await stream.read_exact(header);
  if (!head) co_return std::move(head).error();
  const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (len > max_len) co_return Error(std::string(too_long) + ": " + std::to_string(len));
  // The length comes from the peer: the buffer grows with the bytes that
  // arrive, so a bare header claiming a large body costs one step at most.
  std::vector<std::uint8_t> body;
  std::size_t have = 0;
  while (have < len) {
    const std::size_t next = std::min<std::size_t>(len, std::max(kFirstReadStep, have * 2));
    body.resize(next);
    Status read = co_await stream.read_exact(std::span(body).subspan(have));
    if (!read) co_return std::move(read).error();
    have = next;
  }
  co_return body;
}

}  // namespace vesk

// A length-prefixed body read from a stream holding arbitrary bytes. The first
// byte picks the limit; the rest is the stream. What reads is exactly the
// bytes after the length, writes back to the same stream bytes, and never
// costs an allocation of a length the stream does not hold.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/length_prefixed.h"

namespace {

constexpr std::string_view kTooLong = "too long";

class SpanReader final : public vesk::AsyncByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  asio::awaitable<vesk::Status> read_exact(std::span<std::uint8_t> out) override {
    if (out.size() > bytes_.size()) co_return vesk::Error("stream ended");
    std::memcpy(out.data(), bytes_.data(), out.size());
    bytes_ = bytes_.subspan(out.size());
    co_return vesk::ok_status();
  }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

class VectorWriter final : public vesk::AsyncByteWriter {
 public:
  asio::awaitable<vesk::Status> write_all(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return vesk::ok_status();
  }
  std::vector<std::uint8_t> bytes;
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  io.restart();
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The session frame limit, the relay message limit, or a tiny one.
  static constexpr std::uint32_t kLimits[] = {0x1000000, 64 * 1024, 16, 0};
  const std::uint32_t max_len = kLimits[data[0] & 3];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  asio::io_context io;
  SpanReader reader(stream);
  auto body = run(io, vesk::read_length_prefixed(reader, max_len, kTooLong));
  if (stream.size() < 4) {
    if (body) std::abort();
    return 0;
  }
  const std::uint32_t len = (std::uint32_t{stream[0]} << 24) | (std::uint32_t{stream[1]} << 16) |
                            (std::uint32_t{stream[2]} << 8) | std::uint32_t{stream[3]};
  if (len > max_len) {
    if (body || body.error().message() != std::string(kTooLong) + ": " + std::to_string(len))
      std::abort();
    if (reader.left() != stream.size() - 4) std::abort();  // no body byte read
    return 0;
  }
  if (stream.size() - 4 < len) {
    if (body) std::abort();
    return 0;
  }
  if (!body || body->size() != len || !std::equal(body->begin(), body->end(), stream.begin() + 4))
    std::abort();
  VectorWriter writer;
  auto written = run(io, vesk::write_length_prefixed(writer, *body, kTooLong));
  if (!written || writer.bytes.size() != 4 + len ||
      !std::equal(writer.bytes.begin(), writer.bytes.end(), stream.begin()))
    std::abort();
  return 0;
}

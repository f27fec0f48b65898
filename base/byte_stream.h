#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>

#include "base/error.h"

namespace vesk {

// The receiving half of an ordered byte stream (a QUIC receive stream, or an
// in-memory pipe in tests).
class AsyncByteReader {
 public:
  virtual ~AsyncByteReader() = default;
  // Fills `out` completely, or fails (stream ended early, reset, connection lost).
  virtual asio::awaitable<Status> read_exact(std::span<std::uint8_t> out) = 0;
};

// The sending half of an ordered byte stream.
class AsyncByteWriter {
 public:
  virtual ~AsyncByteWriter() = default;
  // Queues all of `data`, waiting for flow control as needed, or fails.
  virtual asio::awaitable<Status> write_all(std::span<const std::uint8_t> data) = 0;
};

}  // namespace vesk

#pragma once

// An in-memory byte pipe for tests: bytes written to the writer end become
// readable from the reader end, in order, on one single-threaded executor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"

namespace vesk::test {

class MemoryPipe {
 public:
  // Error of a read that finds the pipe finished before enough bytes arrived.
  static constexpr const char* kEndedEarly = "memory pipe: finished before enough bytes arrived";

  explicit MemoryPipe(asio::any_io_executor executor);
  MemoryPipe(const MemoryPipe&) = delete;
  MemoryPipe& operator=(const MemoryPipe&) = delete;

  AsyncByteReader& reader() { return reader_; }
  AsyncByteWriter& writer() { return writer_; }

  // Makes bytes readable without a coroutine (test input).
  void push(std::span<const std::uint8_t> bytes);
  // The writer is done: reads fail once the buffered bytes cannot satisfy them.
  void finish();
  // Every pending and later read fails with `error` (a reset stream).
  void reset_reads(std::string error);
  // Every later write fails with `error` (a peer that stopped the stream).
  void fail_writes(std::string error);

  // Bytes handed out to readers so far.
  std::size_t bytes_read() const { return bytes_read_; }
  // Bytes accepted from writers, in the order of the write calls.
  const std::vector<std::vector<std::uint8_t>>& writes() const { return writes_; }
  std::vector<std::uint8_t> written_bytes() const;

 private:
  class Reader final : public AsyncByteReader {
   public:
    explicit Reader(MemoryPipe& pipe) : pipe_(pipe) {}
    asio::awaitable<Status> read_exact(std::span<std::uint8_t> out) override;

   private:
    MemoryPipe& pipe_;
  };
  class Writer final : public AsyncByteWriter {
   public:
    explicit Writer(MemoryPipe& pipe) : pipe_(pipe) {}
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> data) override;

   private:
    MemoryPipe& pipe_;
  };

  void wake();

  Reader reader_{*this};
  Writer writer_{*this};
  asio::steady_timer data_arrived_;
  std::vector<std::uint8_t> buffer_;  // unread bytes start at head_
  std::size_t head_ = 0;
  bool finished_ = false;
  std::optional<std::string> read_error_;
  std::optional<std::string> write_error_;
  std::size_t bytes_read_ = 0;
  std::vector<std::vector<std::uint8_t>> writes_;
};

// Runs `task` on `io` to completion and returns its result; rethrows an
// exception that escaped the coroutine.
template <typename T>
T run_to_completion(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  // Results need not be default-constructible, so the value is stored from inside.
  auto store = [&result](asio::awaitable<T> inner) -> asio::awaitable<void> {
    result.emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, store(std::move(task)), [&failure](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace vesk::test

#pragma once

// One-way bulk transfer on a fresh bidirectional stream, for throughput
// benchmarks of a connected pair.

#include <asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/runtime.h"
#include "net/src/lib/quic_endpoint.h"

namespace vesk {

// Sends `total` bytes in 64 KiB writes from `sender` and reads them all at
// `receiver` until the stream finishes.
inline asio::awaitable<void> transfer_one_stream(Connection sender, Connection receiver, std::size_t total) {
  const std::vector<std::uint8_t> chunk(64 << 10, 0xa5);
  auto opened = co_await sender.open_bi();
  auto bi = std::move(opened).value();
  auto executor = co_await asio::this_coro::executor;
  auto writer = spawn(executor,
                      [](SendStream* out, const std::vector<std::uint8_t>* data,
                         std::size_t bytes) -> asio::awaitable<void> {
                        for (std::size_t sent = 0; sent < bytes; sent += data->size()) {
                          auto ok = co_await out->write_all(*data);
                          if (!ok) co_return;
                        }
                        (void)out->finish();
                      }(&bi.send, &chunk, total));
  auto accepted = co_await receiver.accept_bi();
  auto in = std::move(accepted).value();
  std::vector<std::uint8_t> buffer(64 << 10);
  for (;;) {
    auto n = co_await in.recv.read_some(buffer);
    if (!n || *n == 0) break;
  }
  auto joined = co_await writer.join();
  (void)joined;
}

}  // namespace vesk

#pragma once

// A long path without netem: a UDP forwarder between one viewer and one host
// that holds every datagram for a fixed time each way, as the distance
// between two cities does, or for a time that varies, as a busy Wi-Fi hop
// makes it. The viewer sends to `front()`; the forwarder passes that on to
// the host from a second socket of its own, and the host's answers back to
// whoever last wrote to the front. Its sockets live in the network namespace
// of the thread that made the forwarder; its own thread only moves bytes.

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/unique_fd.h"

namespace vesk::test {

// How long the forwarder holds each datagram, each way.
struct ForwarderDelay {
  std::chrono::microseconds base{0};
  // Up to this much more, drawn afresh every `redraw` for each way.
  // Datagrams still leave in the order they came, so a falling delay lets
  // what waited behind go in one burst.
  std::chrono::microseconds jitter{0};
  std::chrono::microseconds redraw{20'000};

  bool any() const { return base.count() > 0 || jitter.count() > 0; }
};

class DelayForwarder {
 public:
  // Binds both sockets on `address` (ports of the system's choice); nullptr
  // when a socket cannot be made.
  static std::unique_ptr<DelayForwarder> start(asio::ip::address_v4 address,
                                               ForwarderDelay each_way);
  static std::unique_ptr<DelayForwarder> start(asio::ip::address_v4 address,
                                               std::chrono::microseconds one_way) {
    return start(address, ForwarderDelay{.base = one_way});
  }
  ~DelayForwarder();
  DelayForwarder(const DelayForwarder&) = delete;
  DelayForwarder& operator=(const DelayForwarder&) = delete;

  // Where the viewer sends.
  asio::ip::udp::endpoint front() const { return front_address_; }
  // Where what comes in at the front goes; nothing is passed on before.
  void forward_to(const asio::ip::udp::endpoint& host);

  std::uint64_t forwarded() const { return forwarded_.load(); }

 private:
  DelayForwarder(UniqueFd front, UniqueFd back, asio::ip::udp::endpoint front_address,
                 ForwarderDelay each_way);
  void run();

  UniqueFd front_;
  UniqueFd back_;
  asio::ip::udp::endpoint front_address_;
  ForwarderDelay each_way_;
  mutable std::mutex mutex_;
  std::optional<asio::ip::udp::endpoint> host_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace vesk::test

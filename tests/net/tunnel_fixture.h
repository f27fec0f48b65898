#pragma once

// Pieces of the tunnel tests: loopback relay connections where the test plays
// the relay, a socket receive that waits, and the tunnel log captured.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "net/src/tunnel/virtual_socket.h"
#include "relay/src/lib/relay_client.h"
#include "tests/net/quic_fixture.h"

namespace vesk::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << spdlog::level::to_string_view(line.level).data() << " \"" << line.text << '"';
}

// Keeps every line logged on a target while attached.
class CapturedLog final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// The relay's connection as the pump sees it, and the test's end of it.
struct RelayLink {
  Connection pump_side;
  Connection relay_side;
};

// A relay whose datagram frames are capped at `datagram_rx_buffer` bytes (0:
// no datagrams), which caps the pump side's datagram limit 3 bytes lower. It
// queues what it forwards as a relay client does.
inline std::shared_ptr<const TransportSettings> relay_server_transport(
    std::uint64_t datagram_rx_buffer) {
  TransportSettings t;
  t.idle_timeout = std::chrono::seconds(30);
  t.datagram_rx_buffer = datagram_rx_buffer;
  t.datagram_tx_buffer = relay_transport_config()->datagram_tx_buffer;
  return std::make_shared<const TransportSettings>(t);
}

class TunnelTest : public QuicTest {
 protected:
  void SetUp() override {
    QuicTest::SetUp();
    log_ = std::make_shared<CapturedLog>();
    log::tunnel().sinks().push_back(log_);
  }

  void TearDown() override {
    // Handles first, then the runtime with its tasks, then the log sink nobody
    // can reach any more.
    clear_handles();
    endpoints_.clear();
    runtime.reset();
    auto& sinks = log::tunnel().sinks();
    std::erase(sinks, log_);
  }

  // Tests drop their connections and sockets here before the runtime goes.
  virtual void clear_handles() {}

  std::vector<LogLine> log_lines() { return log_->lines(); }
  void clear_log() { log_->clear(); }

  // A relay endpoint played by the test.
  Endpoint& relay_endpoint(std::shared_ptr<const TransportSettings> relay_transport =
                               relay_server_transport(1'048'576)) {
    auto config = server_config(identity);
    EXPECT_TRUE(config);
    config->transport = std::move(relay_transport);
    endpoints_.push_back(server(*config));
    return endpoints_.back();
  }

  // A loopback connection to `relay`, made as a relay client makes it.
  RelayLink connect_to(Endpoint& relay) {
    auto pump_end = client();
    auto pump_config = pinned_config();
    pump_config.transport = relay_transport_config();
    auto pair = run(connect_pair(pump_end, relay, pump_config));
    EXPECT_TRUE(pair) << pair.error().describe();
    endpoints_.push_back(std::move(pump_end));
    if (!pair) return {};
    return {std::move(pair->client), std::move(pair->server)};
  }

  // A loopback connection to a relay of its own.
  RelayLink relay_link(std::shared_ptr<const TransportSettings> relay_transport =
                           relay_server_transport(1'048'576)) {
    return connect_to(relay_endpoint(std::move(relay_transport)));
  }

  // The next datagram the relay gets, or an error after `limit`.
  Result<Bytes> relay_receive(Connection& relay_side,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto got = run(timeout(limit, relay_side.read_datagram()));
    if (!got) return Error("zaman aşımı");
    return std::move(*got);
  }

 private:
  std::shared_ptr<CapturedLog> log_;
  std::deque<Endpoint> endpoints_;  // stable references
};

// receive_packet on a plain thread, waiting for its wake-up when nothing is
// ready. Fails the test after `limit`.
inline Result<std::optional<ReceivedPacket>> receive_waiting(
    DatagramSocket& socket, std::span<std::uint8_t> buffer,
    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  struct Flag {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto flag = std::make_shared<Flag>();  // the wake may come after we return
    auto got = socket.receive_packet(buffer, [flag] {
      std::lock_guard lock(flag->mutex);
      flag->woken = true;
      flag->cv.notify_all();
    });
    if (!got || *got) return got;
    std::unique_lock lock(flag->mutex);
    if (!flag->cv.wait_until(lock, deadline, [&] { return flag->woken; })) {
      ADD_FAILURE() << "no packet and no wake-up in time";
      return std::optional<ReceivedPacket>();
    }
  }
}

}  // namespace vesk::test

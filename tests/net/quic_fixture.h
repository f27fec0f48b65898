/*
 * Gives each test a fresh runtime and identity, and makes client and server endpoints on loopback
 * that work on that runtime's executor. Tests write their asynchronous part as a coroutine and
 * pass it to run, which blocks until it is done. connect_pair takes two such endpoints through a
 * whole handshake. LossySocket stands between an endpoint and its real socket and drops packets by
 * switches a test can flip while traffic flows.
 */
#pragma once

// Shared pieces of the QUIC tests: a runtime, a server identity, loopback
// endpoints and a socket wrapper that loses packets on demand.

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include <atomic>
#include <memory>
#include <utility>

#include "base/runtime.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"
#include "net/src/lib/udp_socket.h"

namespace vesk::test {

// Port 0 lets the system pick a free one; the endpoint's local_address then tells which.
inline asio::ip::udp::endpoint loopback(unsigned short port = 0) {
  return {asio::ip::address_v4::loopback(), port};
}

// Wraps a UDP socket; while `outage` is set every packet in either direction
// is lost, while `deaf` is set every packet received is, and `drop_every` > 0
// loses every n-th packet sent.
class LossySocket final : public DatagramSocket {
 public:
  explicit LossySocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}

  Status send_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to) override {
    // Read once, so the value tested against 0 is also the divisor, even if a test changes the
    // switch meanwhile.
    const int every = drop_every.load();
    // A lost packet reports success, as real loss does on UDP. With drop_every at 3, packets 3, 6
    // and 9 vanish; packets lost to an outage are not counted.
    if (outage.load() || (every > 0 && ++sent_ % every == 0)) return ok_status();
    return inner_->send_packet(packet, to);
  }

  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override {
    for (;;) {
      auto got = inner_->receive_packet(buffer, wake);
      // Errors and "nothing there" pass through unchanged. A dropped packet leads to another read,
      // since reporting nothing would make the caller wait while more packets may be queued.
      if (!got || !*got || !(outage.load() || deaf.load())) return got;
    }
  }

  asio::ip::udp::endpoint local_address() const override { return inner_->local_address(); }

  std::atomic<bool> outage{false};
  std::atomic<bool> deaf{false};
  std::atomic<int> drop_every{0};

 private:
  std::unique_ptr<DatagramSocket> inner_;
  int sent_ = 0;
};

struct ConnectedPair {
  Connection client;
  Connection server;
};

class QuicTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, so tests may use `runtime` and
  // `identity` unchecked.
  void SetUp() override {
    auto made = Runtime::create(4);
    ASSERT_TRUE(made);
    runtime = std::move(made).value();
    auto id = generate_identity();
    ASSERT_TRUE(id) << id.error().describe();
    identity = std::move(id).value();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  asio::any_io_executor executor() { return runtime->executor(); }

  Endpoint server(const ServerConfig& config) {
    auto socket = bind_udp_socket(executor(), loopback());
    // ASSERT cannot be used in a function that returns a value, so the helpers only record the
    // failure with EXPECT.
    EXPECT_TRUE(socket);
    auto endpoint = server_endpoint_on(executor(), config, std::move(socket).value());
    EXPECT_TRUE(endpoint);
    return std::move(endpoint).value();
  }

  Endpoint server() {
    auto endpoint = server_endpoint(executor(), identity, loopback());
    EXPECT_TRUE(endpoint) << endpoint.error().describe();
    return std::move(endpoint).value();
  }

  Endpoint client() {
    auto endpoint = client_endpoint(executor(), loopback());
    EXPECT_TRUE(endpoint) << endpoint.error().describe();
    return std::move(endpoint).value();
  }

  ClientConfig pinned_config() {
    auto config = client_config(identity.fingerprint);
    EXPECT_TRUE(config);
    return std::move(config).value();
  }

  // Handshake from `client` to `server`; the server side is accepted.
  asio::awaitable<Result<ConnectedPair>> connect_pair(Endpoint& client, Endpoint& server, ClientConfig config) {
    // Connecting comes first, since accept waits for a handshake to arrive. Both sides are awaited
    // before either is checked, and the client's error wins if both failed. The endpoints are held
    // by reference and must outlive the coroutine.
    auto connecting = client.connect(config, server.local_address(), SERVER_NAME);
    if (!connecting) co_return std::move(connecting).error();
    auto accepted = co_await accept_connection(server);
    auto established = co_await connecting->established();
    if (!established) co_return std::move(established).error();
    if (!accepted) co_return std::move(accepted).error();
    co_return ConnectedPair{std::move(established).value(), std::move(accepted).value()};
  }

  // Endpoints are locals of the test body, so they are destroyed before the fixture and its
  // runtime.
  std::unique_ptr<Runtime> runtime;
  Identity identity;
};

}  // namespace vesk::test

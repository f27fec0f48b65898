/*
 * Runs a small relay whose accept loop starts one task per connection, which in turn starts one
 * task per request stream and one for datagrams. Requests fill a registry of hosts and sessions,
 * and the datagram tasks look up their target there. Tasks and the test's own thread share the
 * registry, the counters and the changeable token set under one mutex, and waits sleep on its
 * condition variable. Stopping closes the endpoint first, then drops the connection handles, then
 * the runtime.
 */
#include "tests/support/test_relay.h"

#include <asio/ip/address_v4.hpp>

#include <map>
#include <utility>

#include "base/runtime.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"
#include "net/src/lib/udp_socket.h"
#include "relay/src/lib/relay_client.h"

namespace vesk::test {

namespace {

// One client connection of the relay; `id` tells connections apart.
struct Peer {
  std::uint64_t id = 0;
  Connection connection;
};

// Holds a connection handle for both sides; the peer ids tell forward_datagrams which way a
// datagram goes.
struct Pairing {
  Peer host;
  Peer viewer;
};

}  // namespace

// Held by shared_ptr from the relay and its tasks, so the counters and close reasons can still be
// read after stop().
struct TestRelay::Shared {
  TestRelayOptions options;
  asio::any_io_executor executor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::uint64_t, Peer> hosts;        // by host_id
  std::map<std::uint64_t, Pairing> sessions;  // by session_id
  std::uint64_t next_peer = 1;
  std::uint64_t next_session = 1;
  std::uint64_t registrations = 0;
  std::uint64_t register_requests = 0;
  std::uint64_t session_requests = 0;
  std::uint64_t datagrams_forwarded = 0;
  // Only grows, so its size counts the connections that have ended since the start.
  std::vector<CloseReason> closed;

  // Takes the mutex itself, so a caller must not already hold it.
  bool token_accepted(const std::string& token) const {
    std::lock_guard lock(mutex);
    return !options.accepted_tokens || options.accepted_tokens->contains(token);
  }
};

// Members are destroyed in reverse order, so the endpoint goes before the runtime it runs on.
struct TestRelay::Server {
  std::unique_ptr<Runtime> runtime;
  Endpoint endpoint;
};

namespace {

using Shared = TestRelay::Shared;

asio::awaitable<void> reply(SendStream& stream, const RelayMessage& message) {
  Status sent = co_await write_relay_message(stream, message);
  if (sent) (void)stream.finish();
}

// Pairs the viewer with the registered host and tells the host first, so the
// host is waiting on the tunnel by the time the viewer starts it.
asio::awaitable<RelayMessage> pair_with_host(std::shared_ptr<Shared> shared, const Peer& viewer,
                                             const RelayMessage::ZividavTo& request) {
  // Of the options only accepted_tokens changes after the start, so the others are read without
  // the lock.
  const auto& options = shared->options;
  if (options.session_reply) co_return *options.session_reply;
  if (!shared->token_accepted(request.token))
    co_return RelayMessage{RelayMessage::Rejected{options.rejection_reason}};
  Peer host;
  std::uint64_t session_id = 0;
  {
    // The lock covers the lookup and the new entry but ends before the first co_await. The handle
    // is copied out because the host may leave the registry meanwhile.
    std::lock_guard lock(shared->mutex);
    auto found = shared->hosts.find(request.host_id);
    if (found == shared->hosts.end()) co_return RelayMessage{RelayMessage::HostNotFound{}};
    host = found->second;
    session_id = shared->next_session++;
    // Recorded before either side learns the id, so a datagram sent right after the announcement
    // already finds its session.
    shared->sessions[session_id] = Pairing{host, viewer};
  }
  auto announce = co_await host.connection.open_uni();
  // When the stream cannot be opened the host hears nothing, yet the viewer still gets
  // SessionReady.
  if (announce) {
    const RelayMessage ready =
        options.host_announcement.value_or(RelayMessage{RelayMessage::SessionReady{session_id}});
    SendStream stream = std::move(announce).value();
    co_await reply(stream, ready);
  }
  co_return RelayMessage{RelayMessage::SessionReady{session_id}};
}

// Handles one message per stream. An unreadable message or one of another kind ends the task
// without an answer.
asio::awaitable<void> serve_request(std::shared_ptr<Shared> shared, Peer peer, BiStream stream) {
  auto request = co_await read_relay_message(stream.recv);
  if (!request) co_return;
  const auto& options = shared->options;
  if (const auto* reg = std::get_if<RelayMessage::Register>(&request->value)) {
    {
      std::lock_guard lock(shared->mutex);
      ++shared->register_requests;
    }
    RelayMessage answer{RelayMessage::Registered{}};
    // A fixed reply comes before the token check, so the token does not matter then.
    if (options.register_reply) {
      answer = *options.register_reply;
    } else if (!shared->token_accepted(reg->token)) {
      answer = RelayMessage{RelayMessage::Rejected{options.rejection_reason}};
    } else {
      std::lock_guard lock(shared->mutex);
      // A second Register for the same host_id replaces the first, and later viewers are paired
      // with the newer connection. The entry is in place before the answer goes out, so a host
      // that has read Registered can be found.
      shared->hosts[reg->host_id] = peer;
      ++shared->registrations;
      shared->changed.notify_all();
    }
    co_await reply(stream.send, answer);
    co_return;
  }
  if (const auto* request_to = std::get_if<RelayMessage::ZividavTo>(&request->value)) {
    {
      std::lock_guard lock(shared->mutex);
      ++shared->session_requests;
      shared->changed.notify_all();
    }
    if (options.ignore_session_requests) {
      // Keep the stream open, unanswered, for as long as the viewer stays.
      auto ended = co_await peer.connection.closed();
      (void)ended;
      co_return;
    }
    const RelayMessage answer = co_await pair_with_host(shared, peer, *request_to);
    co_await reply(stream.send, answer);
  }
}

// Runs until reading fails. Datagrams that are too short, name an unknown session or come from a
// peer outside the session are dropped without ending the loop.
asio::awaitable<void> forward_datagrams(std::shared_ptr<Shared> shared, Peer peer) {
  for (;;) {
    auto datagram = co_await peer.connection.read_datagram();
    if (!datagram) co_return;
    const std::vector<std::uint8_t>& bytes = *datagram;
    if (bytes.size() < 8) continue;
    std::uint64_t session_id = 0;
    // Builds the id from the highest byte down: six zero bytes followed by 01 02 give 1 * 256 + 2
    // = 258.
    for (std::size_t k = 0; k < 8; ++k) session_id = (session_id << 8) | bytes[k];
    Connection target;
    {
      std::lock_guard lock(shared->mutex);
      auto found = shared->sessions.find(session_id);
      if (found == shared->sessions.end()) continue;
      if (found->second.host.id == peer.id) {
        target = found->second.viewer.connection;
      } else if (found->second.viewer.id == peer.id) {
        target = found->second.host.connection;
      } else {
        continue;
      }
    }
    // Sends on a copied handle with the lock released, and counts only what the connection reports
    // as sent. A datagram of exactly 8 bytes is forwarded with an empty payload.
    if (target.send_datagram(std::span(bytes).subspan(8)) == DatagramSend::Sent) {
      std::lock_guard lock(shared->mutex);
      ++shared->datagrams_forwarded;
    }
  }
}

// Serves one peer's requests until its connection ends, then forgets it.
asio::awaitable<void> serve_peer(std::shared_ptr<Shared> shared, Peer peer) {
  auto datagrams = spawn(shared->executor, forward_datagrams(shared, peer));
  for (;;) {
    auto stream = co_await peer.connection.accept_bi();
    if (!stream) break;
    // Each request gets its own task, so one left unanswered does not hold up the next stream.
    spawn(shared->executor, serve_request(shared, peer, std::move(stream).value()));
  }
  const CloseReason reason = co_await peer.connection.closed();
  datagrams.abort();
  std::lock_guard lock(shared->mutex);
  // Compares the peer id rather than the host_id, so when a host has registered again on a new
  // connection, the end of the old one leaves the new entry alone.
  std::erase_if(shared->hosts, [&](const auto& entry) { return entry.second.id == peer.id; });
  std::erase_if(shared->sessions, [&](const auto& entry) {
    return entry.second.host.id == peer.id || entry.second.viewer.id == peer.id;
  });
  // Added under the same lock as the removal above, so whoever sees the new count also finds the
  // peer's registrations and sessions gone.
  shared->closed.push_back(reason);
  shared->changed.notify_all();
}

asio::awaitable<void> accept_peers(std::shared_ptr<Shared> shared, Endpoint endpoint) {
  for (;;) {
    auto accepted = co_await accept_connection(endpoint);
    // Only the exact text compared below ends the loop, so it must match the error that
    // accept_connection gives.
    if (!accepted) {
      // A failed handshake (a client with another pin) leaves the relay listening.
      if (accepted.error().message() == "gelen bağlantı yok") co_return;
      continue;
    }
    // The 0 is a placeholder until the lock is held; real ids start at 1.
    Peer peer{0, std::move(accepted).value()};
    {
      std::lock_guard lock(shared->mutex);
      peer.id = shared->next_peer++;
    }
    spawn(shared->executor, serve_peer(shared, std::move(peer)));
  }
}

asio::awaitable<void> shut_down(Endpoint endpoint) {
  endpoint.close(0, "relay kapandı");
  // The wait is bounded and its outcome ignored, so a peer that does not respond cannot hold up
  // stop() here beyond the limit.
  const bool flushed = co_await timeout(CLOSE_FLUSH_LIMIT, endpoint.closes_sent());
  (void)flushed;
}

}  // namespace

Result<std::unique_ptr<TestRelay>> TestRelay::start(TestRelayOptions options) {
  VESK_TRY_ASSIGN(Identity identity, generate_identity());
  VESK_TRY_ASSIGN(ServerConfig config, server_config(identity));
  // Works on a copy, so the changes below stay with this relay. With datagrams off,
  // max_datagram_frame has no effect.
  TransportSettings transport = *relay_transport_config();
  if (!options.datagrams) {
    transport.datagram_rx_buffer = 0;
  } else if (options.max_datagram_frame) {
    transport.datagram_rx_buffer = *options.max_datagram_frame;
  }
  config.transport = std::make_shared<const TransportSettings>(transport);

  std::unique_ptr<TestRelay> relay(new TestRelay());
  relay->pin_ = identity.fingerprint;
  relay->server_ = std::make_unique<Server>();
  Server& server = *relay->server_;
  VESK_TRY_ASSIGN(server.runtime, Runtime::create(2));
  // Port 0 lets the system choose, which is why the address is read back from the endpoint below.
  const asio::ip::udp::endpoint local(options.address, 0);
  VESK_TRY_ASSIGN(std::unique_ptr<DatagramSocket> socket,
                  bind_udp_socket(server.runtime->executor(), local));
  VESK_TRY_ASSIGN(server.endpoint,
                  server_endpoint_on(server.runtime->executor(), std::move(config),
                                     std::shared_ptr<DatagramSocket>(std::move(socket))));
  relay->address_ = server.endpoint.local_address();

  relay->shared_ = std::make_shared<Shared>();
  // Moves the options away, so everything in start() that reads them has to come earlier. The
  // shared state must also be complete before accept_peers starts.
  relay->shared_->options = std::move(options);
  relay->shared_->executor = server.runtime->executor();
  spawn(server.runtime->executor(), accept_peers(relay->shared_, server.endpoint));
  return relay;
}

TestRelay::~TestRelay() { stop(); }

void TestRelay::stop() {
  if (!server_) return;
  // Runs while the runtime is still alive, since the close packets need it to leave.
  server_->runtime->block_on(shut_down(server_->endpoint));
  {
    // The registry's handles must go before the runtime that drives them.
    std::lock_guard lock(shared_->mutex);
    shared_->hosts.clear();
    shared_->sessions.clear();
  }
  server_->endpoint = Endpoint{};
  // Joins the workers; the tasks still pending are dropped with their handles.
  server_.reset();
}

std::string TestRelay::address_text() const {
  return address_.address().to_string() + ":" + std::to_string(address_.port());
}

std::string TestRelay::pin_hex() const { return fingerprint_hex(pin_); }

std::uint64_t TestRelay::registrations() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->registrations;
}

std::uint64_t TestRelay::register_requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->register_requests;
}

std::uint64_t TestRelay::session_requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->session_requests;
}

std::uint64_t TestRelay::datagrams_forwarded() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->datagrams_forwarded;
}

bool TestRelay::wait_for_registration(std::uint64_t host_id,
                                      std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // The condition is tested before sleeping, so a host that is already registered returns true at
  // once.
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->hosts.contains(host_id); });
}

bool TestRelay::wait_for_closed_connections(std::size_t count,
                                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->closed.size() >= count; });
}

std::vector<CloseReason> TestRelay::closed_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

// Affects later requests only; existing registrations and sessions stay.
void TestRelay::set_accepted_tokens(std::optional<std::set<std::string>> tokens) {
  std::lock_guard lock(shared_->mutex);
  shared_->options.accepted_tokens = std::move(tokens);
}

void TestRelay::drop_hosts() {
  std::map<std::uint64_t, Peer> dropped;
  {
    // Takes the entries out under the lock and closes them after it, because serve_peer needs the
    // same mutex when a connection ends. Sessions of these hosts remain until then.
    std::lock_guard lock(shared_->mutex);
    dropped.swap(shared_->hosts);
  }
  for (auto& [host_id, peer] : dropped) peer.connection.close(0, "kayıt düştü");
}

}  // namespace vesk::test

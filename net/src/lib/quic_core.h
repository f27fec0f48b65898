#pragma once

// Internal state behind Endpoint, Connection and the streams. One mutex per
// endpoint guards everything below; ngtcp2 itself is only called from the
// endpoint's strand (with the mutex held). Application-side calls change this
// state, then ask the strand for a flush.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/runtime.h"
#include "base/wait_list.h"
#include "net/src/lib/datagram_socket.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/quic_support.h"
#include "net/src/lib/refusal_log.h"
#include "net/src/lib/tls_session.h"

namespace vesk::quic_detail {

// Stream credit of each kind a peer starts with; one more comes back for each
// stream the application accepts.
inline constexpr std::uint64_t MAX_STREAMS = 100;
// Bytes a send stream may hold unacknowledged before write_all waits.
inline constexpr std::uint64_t SEND_BUFFER_LIMIT = 1 << 20;
// Connections completed by a server endpoint but not yet accepted.
inline constexpr std::size_t ACCEPT_QUEUE_LIMIT = 64;
// Handshakes a server endpoint runs at once; past RETRY_THRESHOLD of them a
// new client must first prove its address with a Retry round trip, so
// spoofed Initials cost no state.
inline constexpr std::size_t HANDSHAKE_LIMIT = 256;
inline constexpr std::size_t RETRY_THRESHOLD = 16;
// Handshakes one source (peer_source) may have under way or waiting to be
// accepted, counted apart for addresses it has proven and those it has not;
// a source past either share is sent a Retry, and a proven one past its share
// is refused, so one address cannot fill the places of everyone else.
inline constexpr std::size_t SOURCE_HANDSHAKE_LIMIT = 8;
// Past this many handshakes a proven newcomer is refused at random, the more
// likely the nearer HANDSHAKE_LIMIT, so a flood from many addresses cannot
// take every place either.
inline constexpr std::size_t HANDSHAKE_RANDOM_START = 64;
// A server gives up on a handshake after this long.
inline constexpr std::chrono::seconds SERVER_HANDSHAKE_TIMEOUT{10};
// How long a Retry token stays valid.
inline constexpr std::chrono::seconds RETRY_TOKEN_LIFETIME{10};
// Streams the peer opened that the application has not accepted yet, per
// direction; further ones are refused with a reset.
inline constexpr std::size_t INCOMING_STREAM_LIMIT = 32;
// Received datagrams are charged this much beyond their payload, so the
// buffer limit bounds memory even for empty ones.
inline constexpr std::size_t DATAGRAM_ENTRY_COST = 64;
// Packets written per turn of the strand before other work gets a chance.
inline constexpr int PACKETS_PER_FLUSH = 64;

struct Chunk {
  std::uint64_t offset = 0;
  // Never reallocated once any of it was handed to ngtcp2, which keeps raw
  // pointers into it until the bytes are acknowledged.
  std::vector<std::uint8_t> bytes;
};

struct StreamState {
  std::int64_t id = -1;
  bool has_send = false;
  bool has_recv = false;

  // Send side.
  std::deque<Chunk> chunks;  // unacknowledged, in offset order
  std::size_t write_index = 0;  // first chunk not completely handed to ngtcp2
  std::uint64_t acked = 0;
  std::uint64_t written = 0;
  std::uint64_t queued = 0;
  bool fin_queued = false;
  bool fin_written = false;
  bool send_blocked = false;
  std::optional<std::uint64_t> send_stopped;   // STOP_SENDING from the peer or our reset
  std::optional<std::uint64_t> reset_request;  // our reset, applied on the strand
  bool send_handle = false;

  // Receive side.
  std::vector<std::uint8_t> rx;
  std::size_t rx_head = 0;
  bool fin_received = false;
  bool end_read = false;
  std::optional<std::uint64_t> reset_by_peer;
  std::uint64_t credit = 0;                   // consumed, window not yet extended
  std::optional<std::uint64_t> stop_request;  // our STOP_SENDING, applied on the strand
  bool recv_handle = false;
  bool refused = false;  // beyond the incoming limit: reset, never queued

  bool closed = false;

  std::size_t rx_available() const { return rx.size() - rx_head; }
  bool has_unwritten() const { return written < queued || (fin_queued && !fin_written); }
};

enum class Phase { Handshaking, Established, Closing, Gone };

struct ConnDeleter {
  void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
};

class EndpointCore;

struct OutDatagram {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> bytes;
  std::uint64_t group = 0;  // 0: none
  std::chrono::steady_clock::time_point queued_at;
  std::chrono::steady_clock::time_point written_at{};  // into a packet
};

struct ConnectionState {
  EndpointCore* endpoint = nullptr;
  bool is_server = false;
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn;
  GnutlsSession tls;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::shared_ptr<const ClientTls> client_tls;
  std::shared_ptr<const ServerTls> server_tls;
  std::shared_ptr<const TransportSettings> transport;

  asio::ip::udp::endpoint remote;
  std::string source;           // server side: peer_source of the client
  bool address_proven = false;  // server side: came back with our Retry token
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  std::vector<std::string> cids;  // keys in the endpoint's routing table

  // Shared with its pending wait, so the timer outlives that wait even when
  // the endpoint goes away while the runtime shuts down.
  std::shared_ptr<asio::steady_timer> timer;
  ngtcp2_tstamp armed = UINT64_MAX;

  Phase phase = Phase::Handshaking;
  bool handshake_done = false;
  bool handshake_announced = false;  // accept waiters told
  std::optional<CloseReason> close_reason;
  std::optional<std::string> tls_failure;
  std::optional<std::pair<std::uint64_t, std::string>> close_request;
  int close_deferrals = 0;
  std::vector<std::uint8_t> close_packet;
  ngtcp2_tstamp close_deadline = 0;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_bi;
  std::deque<std::shared_ptr<StreamState>> incoming_uni;
  std::uint64_t streams_epoch = 0;  // bumped when the peer allows more streams
  // Stream credit to give back: one per incoming stream the application took.
  std::uint64_t remote_bidi_credit = 0;
  std::uint64_t remote_uni_credit = 0;

  std::deque<std::vector<std::uint8_t>> dgram_rx;
  std::size_t dgram_rx_bytes = 0;  // payloads plus DATAGRAM_ENTRY_COST each
  std::size_t dgram_rx_limit = 0;
  std::deque<OutDatagram> dgram_tx;
  std::size_t dgram_tx_bytes = 0;
  std::size_t dgram_tx_limit = 0;
  std::uint64_t next_dgram_id = 1;
  std::uint64_t dgram_tx_shed = 0;
  std::uint64_t dgram_group_under_way = 0;  // group of the last datagram written
  // Written datagrams of a group, by id, until acknowledged or declared lost;
  // the lost ones wait in dgram_lost for the application to send again.
  std::map<std::uint64_t, OutDatagram> dgram_in_flight;
  std::size_t dgram_in_flight_bytes = 0;
  std::deque<OutDatagram> dgram_lost;
  std::size_t dgram_lost_bytes = 0;

  std::uint64_t connection_credit = 0;
  std::uint64_t lost_packets = 0;
  PathStats stats;
  std::optional<std::size_t> max_datagram;

  bool dirty = false;
  bool prefer_stream = false;
  int handles = 0;  // ConnectionRefs alive; 0 while waiting to be accepted
  WaitList events;
};

// One per Connection handle family: the last copy gone closes the connection.
class ConnectionRef {
 public:
  ConnectionRef(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnectionState> state);
  ~ConnectionRef();
  ConnectionRef(const ConnectionRef&) = delete;
  ConnectionRef& operator=(const ConnectionRef&) = delete;

  EndpointCore& core() const { return *core_; }
  ConnectionState& state() const { return *state_; }
  const std::shared_ptr<EndpointCore>& core_ptr() const { return core_; }

 private:
  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<ConnectionState> state_;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket,
               std::optional<ServerConfig> server, std::shared_ptr<RefusalLog> refusals = nullptr);
  ~EndpointCore();

  // A started endpoint over `socket`; a server when `server` is given.
  static Endpoint open(const asio::any_io_executor& executor,
                       std::shared_ptr<DatagramSocket> socket, std::optional<ServerConfig> server,
                       std::shared_ptr<RefusalLog> refusals = nullptr);

  std::mutex mutex;

  // Application side (any thread).
  Result<Connecting> connect(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                             std::string_view server_name);
  // With `skip_failed`, failed handshakes are counted as refusals and
  // passed over instead of being handed out as errors.
  asio::awaitable<Result<Connection>> accept(bool skip_failed = false);
  void close_all(std::uint64_t code, std::string_view reason);
  asio::awaitable<void> closes_sent();
  void release_user();
  void release_connection(const std::shared_ptr<ConnectionState>& state);
  asio::ip::udp::endpoint local_address() const { return local_; }
  // With `mutex` held: marks the connection for the next flush on the strand.
  void mark_dirty(ConnectionState& state);

  // Runs `f` on the strand (with `mutex` held) and hands back its result.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> on_strand(F f);

  // Called back from ngtcp2 (strand, mutex held).
  void add_cid(ConnectionState& state, const ngtcp2_cid& cid);
  void remove_cid(const ngtcp2_cid& cid);

  // Set-up (quic_setup.cpp): a connection's state before ngtcp2 has it.
  Result<std::shared_ptr<ConnectionState>> new_state(const asio::ip::udp::endpoint& remote,
                                                    std::shared_ptr<const TransportSettings> transport);

 private:
  // Endpoint (quic_endpoint.cpp): socket, routing, flushes, shutdown.
  void start();
  void schedule_flush_locked();
  void on_readable();
  void flush_dirty();
  void handle_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from);
  // Takes a started connection into the endpoint, routed by `cids`.
  void adopt(const std::shared_ptr<ConnectionState>& c, std::initializer_list<ngtcp2_cid> cids);
  void remove(std::shared_ptr<ConnectionState> state, std::optional<CloseReason> reason);
  void send(std::span<const std::uint8_t> packet, const ngtcp2_path& path);
  void maybe_shutdown();

  // Server side (quic_accept.cpp): Initials, Retry, the accept queue.
  void accept_initial(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                      const ngtcp2_pkt_hd& hd);
  void send_retry(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd);
  // True, at random, more often the fuller the handshake places are.
  bool refuse_at_random(std::size_t handshaking);

  // Per-connection driver (quic_driver.cpp): read, write, timers, close.
  void read_into(const std::shared_ptr<ConnectionState>& state, std::span<const std::uint8_t> packet,
                 const asio::ip::udp::endpoint& from);
  void write_connection(const std::shared_ptr<ConnectionState>& state);
  void write_close(ConnectionState& state, const ngtcp2_ccerr& ccerr);
  void fail_local(ConnectionState& state, int liberr);
  void refresh_stats(ConnectionState& state);
  void arm_timer(const std::shared_ptr<ConnectionState>& state);
  void on_timer(const std::shared_ptr<ConnectionState>& state);

  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<DatagramSocket> socket_;
  asio::ip::udp::endpoint local_;
  std::optional<ServerConfig> server_;
  std::shared_ptr<RefusalLog> refusals_;
  std::array<std::uint8_t, 32> retry_secret_{};

  std::unordered_map<std::string, std::shared_ptr<ConnectionState>> routes_;
  std::vector<std::shared_ptr<ConnectionState>> connections_;
  std::deque<std::shared_ptr<ConnectionState>> accept_queue_;
  WaitList accept_waiters_;
  WaitList strand_results_;
  bool accepting_ = true;
  bool user_alive_ = true;
  bool stopped_ = false;
  bool flush_scheduled_ = false;
  bool reading_ = false;
  std::vector<std::uint8_t> rx_buffer_;
  std::vector<std::uint8_t> tx_buffer_;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> EndpointCore::on_strand(F f) {
  using R = std::invoke_result_t<F&>;
  // `f` must own what it uses: an abandoned wait leaves it to run later.
  auto slot = std::make_shared<std::optional<R>>();
  auto self = shared_from_this();
  asio::post(strand_, [self, slot, f = std::move(f)]() mutable {
    std::lock_guard lock(self->mutex);
    slot->emplace(f());
    self->strand_results_.notify_all();
  });
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (slot->has_value()) co_return std::move(**slot);
    }
    co_await strand_results_.wait(mutex, [&] { return slot->has_value(); });
  }
}

// Error of a connection that is no longer usable.
Error connection_error(const ConnectionState& state);

}  // namespace vesk::quic_detail

namespace vesk {

struct Endpoint::Handle {
  explicit Handle(std::shared_ptr<quic_detail::EndpointCore> c) : core(std::move(c)) {}
  ~Handle() { core->release_user(); }
  std::shared_ptr<quic_detail::EndpointCore> core;
};

}  // namespace vesk

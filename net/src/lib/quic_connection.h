#pragma once

// A QUIC connection and its streams. Handles are cheap to copy; every copy
// refers to the same connection and sees the same close reason. The last
// handle gone closes the connection (code 0, no reason). All members are safe
// from any runtime task.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"

namespace vesk {

namespace quic_detail {
class EndpointCore;
struct ConnectionState;
struct StreamState;
class ConnectionRef;
}  // namespace quic_detail

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    ApplicationClosed,  // the peer's application closed it: `code`, `reason`
    TransportClosed,    // the peer closed it with a transport error: `code`, `reason`
    LocallyClosed,      // this side's application closed it
    LocalError,         // this side's stack failed it (TLS, protocol): `code`, `reason`
    TimedOut,           // idle timeout
    Reset,              // stateless reset from the peer
    EndpointGone,       // its endpoint stopped or its socket failed
  };

  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;

  // A short text for errors, e.g. "bağlantı karşı tarafça kapatıldı: 0 (bitti)".
  std::string text() const;
  Error to_error() const { return Error(text()); }

  bool operator==(const CloseReason&) const = default;
};

struct PathStats {
  // Smoothed RTT, or the latest sample while there is no smoothed one.
  std::chrono::nanoseconds rtt{0};
  // The lowest round-trip sample of the connection so far (the path without
  // a queue), and the latest sample; zero while there is none.
  std::chrono::nanoseconds min_rtt{0};
  std::chrono::nanoseconds latest_rtt{0};
  // Packets declared lost since the connection began (see quic_connection.cpp).
  std::uint64_t lost_packets = 0;
  // Sent and not yet acknowledged or declared lost, and what congestion
  // control allows of that now.
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t congestion_window = 0;
  // Datagrams accepted by send_datagram that have not left yet: their payload
  // bytes and how long the oldest has waited.
  std::size_t send_queue_bytes = 0;
  std::chrono::nanoseconds send_queue_age{0};
  // Datagrams dropped from that queue unsent since the connection began
  // (queue full, or shed_datagrams).
  std::uint64_t datagrams_shed = 0;
  // When a packet from the peer was last taken in.
  std::chrono::steady_clock::time_point last_received{};
};

// A datagram of a group that the path lost: its group and payload as given
// to send_datagram, and when it went into a packet (steady clock).
struct LostDatagram {
  std::uint64_t group = 0;
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point written_at{};
};

enum class DatagramSend {
  Sent,            // queued; it goes out as soon as congestion control allows
  TooLarge,        // above max_datagram_size(): refused, not queued
  Unsupported,     // the peer takes no datagrams
  ConnectionLost,  // the connection is closed
};

class SendStream final : public AsyncByteWriter {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream() override;  // finishes the stream unless finished or reset

  // Queues all of `data`, waiting while the stream's send buffer is full.
  asio::awaitable<Status> write_all(std::span<const std::uint8_t> data) override;
  // Ends the stream after the queued data (FIN). Fails on a closed connection
  // or a stream already finished or reset.
  Status finish();
  // Abandons the stream with an application error code.
  void reset(std::uint64_t code);
  std::int64_t id() const;

 private:
  friend class Connection;
  SendStream(std::shared_ptr<quic_detail::ConnectionRef> conn, std::shared_ptr<quic_detail::StreamState> stream);
  void release();
  std::shared_ptr<quic_detail::ConnectionRef> conn_;
  std::shared_ptr<quic_detail::StreamState> stream_;
};

class RecvStream final : public AsyncByteReader {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream() override;  // asks the peer to stop sending unless the end was read

  // Fills `out` completely; fails when the stream ends first, is reset, or the
  // connection is lost.
  asio::awaitable<Status> read_exact(std::span<std::uint8_t> out) override;
  // Reads what is available (at least one byte); 0 at the end of the stream.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Everything up to the end, failing beyond `limit` bytes.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  std::int64_t id() const;

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<quic_detail::ConnectionRef> conn, std::shared_ptr<quic_detail::StreamState> stream);
  void release();
  std::shared_ptr<quic_detail::ConnectionRef> conn_;
  std::shared_ptr<quic_detail::StreamState> stream_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;

  asio::awaitable<Result<BiStream>> open_bi();
  asio::awaitable<Result<SendStream>> open_uni();
  asio::awaitable<Result<BiStream>> accept_bi();
  asio::awaitable<Result<RecvStream>> accept_uni();

  // Never waits. Datagrams given the same non-zero `group` (say, the chunks
  // of one video frame) are shed together by shed_datagrams.
  DatagramSend send_datagram(std::span<const std::uint8_t> payload, std::uint64_t group = 0);
  // Drops every queued group whose datagrams have waited longer than
  // `older_than`, unless part of it has left already (the rest of a group
  // that is under way always goes). Datagrams without a group stay. Returns
  // the groups that went, in queue order. `now` is the caller's clock
  // reading, for callers whose time a test drives.
  std::vector<std::uint64_t> shed_datagrams(
      std::chrono::nanoseconds older_than,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Datagrams sent with a non-zero group that the stack has declared lost
  // since the last call, oldest first, for the caller to send again if they
  // still matter. Only the newest are kept, within the send queue's limit.
  std::vector<LostDatagram> take_lost_datagrams();
  // The next datagram from the peer; fails once the connection is closed and
  // nothing is queued.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_datagram();
  // The largest datagram payload the path and the peer allow now; none when
  // the peer takes no datagrams.
  std::optional<std::size_t> max_datagram_size() const;

  // Closes with an application error code and reason. Later calls do nothing.
  void close(std::uint64_t code, std::string_view reason);
  // None while the connection is open.
  std::optional<CloseReason> close_reason() const;
  // Completes when the connection is closed.
  asio::awaitable<CloseReason> closed() const;

  asio::ip::udp::endpoint remote_address() const;
  PathStats stats() const;

  explicit operator bool() const { return static_cast<bool>(ref_); }

 private:
  friend class quic_detail::EndpointCore;
  friend class Connecting;
  explicit Connection(std::shared_ptr<quic_detail::ConnectionRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<quic_detail::ConnectionRef> ref_;
};

}  // namespace vesk

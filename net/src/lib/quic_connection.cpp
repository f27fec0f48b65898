#include "net/src/lib/quic_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "net/src/lib/quic_buffers.h"
#include "net/src/lib/quic_core.h"

// The loss count in PathStats is the number of packets ngtcp2 declared lost
// (its qlog "recovery:packet_lost" events): every packet kind, datagram or
// stream, counted once per packet, from the connection's start.

namespace vesk {

using quic_detail::ConnectionRef;
using quic_detail::ConnectionState;
using quic_detail::Phase;
using quic_detail::StreamState;

std::string CloseReason::text() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      return fmt::format("bağlantı karşı tarafça kapatıldı: {} ({})", code, reason);
    case Kind::TransportClosed:
      return fmt::format("bağlantı karşı tarafça hatayla kapatıldı: 0x{:x} ({})", code, reason);
    case Kind::LocallyClosed:
      return "bağlantı bu taraftan kapatıldı";
    case Kind::LocalError:
      return reason.empty() ? fmt::format("QUIC hatası: 0x{:x}", code) : reason;
    case Kind::TimedOut:
      return "bağlantı zaman aşımına uğradı";
    case Kind::Reset:
      return "bağlantı karşı tarafça sıfırlandı";
    case Kind::EndpointGone:
      return reason.empty() ? std::string("endpoint kapandı") : fmt::format("endpoint kapandı: {}", reason);
  }
  return "bağlantı kapandı";
}

namespace {

Error stream_stopped_error(std::uint64_t code) {
  return Error(fmt::format("akış karşı tarafça durduruldu (kod {})", code));
}

Error stream_reset_error(std::uint64_t code) {
  return Error(fmt::format("akış karşı tarafça sıfırlandı (kod {})", code));
}

// Whether the connection can still carry anything.
bool is_closed(const ConnectionState& c) { return c.close_reason.has_value() || c.phase == Phase::Gone; }

}  // namespace

// --- SendStream --------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<ConnectionRef> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

SendStream::SendStream(SendStream&& other) noexcept = default;

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!conn_) return;
  auto& core = conn_->core();
  {
    std::lock_guard lock(core.mutex);
    stream_->send_handle = false;
    // Dropping a stream ends it cleanly after what was written.
    if (!stream_->fin_queued && !stream_->send_stopped && !stream_->closed) {
      stream_->fin_queued = true;
      core.mark_dirty(conn_->state());
    }
  }
  stream_.reset();
  conn_.reset();
}

std::int64_t SendStream::id() const { return stream_ ? stream_->id : -1; }

asio::awaitable<Status> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (!conn_) co_return Error("akış yok");
  auto conn = conn_;
  auto stream = stream_;
  auto& core = conn->core();
  auto& c = conn->state();
  std::size_t done = 0;
  while (done < data.size()) {
    {
      std::lock_guard lock(core.mutex);
      if (stream->send_stopped) co_return stream_stopped_error(*stream->send_stopped);
      if (is_closed(c)) co_return quic_detail::connection_error(c);
      if (stream->fin_queued) co_return Error("akış zaten bitirildi");
      const std::uint64_t pending = stream->queued - stream->acked;
      if (pending < quic_detail::SEND_BUFFER_LIMIT) {
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(data.size() - done, quic_detail::SEND_BUFFER_LIMIT - pending));
        const auto* from = data.data() + done;
        auto& chunks = stream->chunks;
        // Small writes join the last chunk while ngtcp2 holds no pointer into it.
        if (!chunks.empty() && stream->written <= chunks.back().offset && chunks.back().bytes.size() < 16'384) {
          chunks.back().bytes.insert(chunks.back().bytes.end(), from, from + take);
        } else {
          chunks.push_back(quic_detail::Chunk{stream->queued, std::vector<std::uint8_t>(from, from + take)});
        }
        stream->queued += take;
        done += take;
        core.mark_dirty(c);
        continue;
      }
    }
    co_await c.events.wait(core.mutex, [&] {
      return stream->send_stopped || is_closed(c) ||
             stream->queued - stream->acked < quic_detail::SEND_BUFFER_LIMIT;
    });
  }
  co_return ok_status();
}

Status SendStream::finish() {
  if (!conn_) return Error("akış yok");
  auto& core = conn_->core();
  auto& c = conn_->state();
  std::lock_guard lock(core.mutex);
  if (stream_->send_stopped) return stream_stopped_error(*stream_->send_stopped);
  if (is_closed(c)) return quic_detail::connection_error(c);
  if (stream_->fin_queued) return Error("akış zaten bitirildi");
  stream_->fin_queued = true;
  core.mark_dirty(c);
  return ok_status();
}

void SendStream::reset(std::uint64_t code) {
  if (!conn_) return;
  auto& core = conn_->core();
  std::lock_guard lock(core.mutex);
  if (stream_->send_stopped || stream_->closed) return;
  stream_->send_stopped = code;
  stream_->reset_request = code;
  core.mark_dirty(conn_->state());
}

// --- RecvStream --------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<ConnectionRef> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

RecvStream::RecvStream(RecvStream&& other) noexcept = default;

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!conn_) return;
  auto& core = conn_->core();
  {
    std::lock_guard lock(core.mutex);
    auto& s = *stream_;
    s.recv_handle = false;
    const std::uint64_t unread = s.rx_available();
    s.rx.clear();
    s.rx_head = 0;
    s.credit += unread;
    conn_->state().connection_credit += unread;
    if (!s.fin_received && !s.reset_by_peer && !s.closed) s.stop_request = 0;
    s.end_read = true;
    core.mark_dirty(conn_->state());
  }
  stream_.reset();
  conn_.reset();
}

std::int64_t RecvStream::id() const { return stream_ ? stream_->id : -1; }

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> out) {
  if (!conn_) co_return Error("akış yok");
  auto conn = conn_;
  auto stream = stream_;
  auto& core = conn->core();
  auto& c = conn->state();
  for (;;) {
    {
      std::lock_guard lock(core.mutex);
      auto& s = *stream;
      if (s.rx_available() > 0 && !out.empty()) {
        const std::size_t n = std::min(out.size(), s.rx_available());
        std::memcpy(out.data(), s.rx.data() + s.rx_head, n);
        s.rx_head += n;
        if (s.rx_head == s.rx.size()) {
          s.rx.clear();
          s.rx_head = 0;
        }
        // Reading makes room: the peer gets the window back.
        s.credit += n;
        c.connection_credit += n;
        core.mark_dirty(c);
        co_return n;
      }
      if (s.fin_received) {
        s.end_read = true;
        co_return std::size_t{0};
      }
      if (s.reset_by_peer) co_return stream_reset_error(*s.reset_by_peer);
      if (is_closed(c)) co_return quic_detail::connection_error(c);
      if (out.empty()) co_return std::size_t{0};
    }
    co_await c.events.wait(core.mutex, [&] {
      return stream->rx_available() > 0 || stream->fin_received || stream->reset_by_peer || is_closed(c);
    });
  }
}

asio::awaitable<Status> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await read_some(out.subspan(done));
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error("akış erken bitti");
    done += *n;
  }
  co_return ok_status();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> all;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto n = co_await read_some(buffer);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return all;
    if (all.size() + *n > limit) co_return Error("akış sınırı aşıldı");
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// --- Connection --------------------------------------------------------------

namespace {

struct Opened {
  Result<std::shared_ptr<StreamState>> stream;  // null while the peer allows no more
  std::uint64_t epoch = 0;
};

// Opens a local stream on the strand, waiting while the peer allows no more.
asio::awaitable<Result<std::shared_ptr<StreamState>>> open_stream(std::shared_ptr<ConnectionRef> ref, bool bidi) {
  auto& core = ref->core();
  auto& c = ref->state();
  for (;;) {
    // Named, not a temporary inside the co_await: GCC 12 may destroy such a
    // temporary twice.
    auto job = [ref, bidi]() -> Opened {
      auto& c = ref->state();
      Opened out{std::shared_ptr<StreamState>(), c.streams_epoch};
      if (is_closed(c) || !c.conn) {
        out.stream = quic_detail::connection_error(c);
        return out;
      }
      std::int64_t id = -1;
      int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn.get(), &id, nullptr)
                    : ngtcp2_conn_open_uni_stream(c.conn.get(), &id, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return out;
      if (rv != 0) {
        out.stream = Error(ngtcp2_strerror(rv));
        return out;
      }
      auto s = std::make_shared<StreamState>();
      s->id = id;
      s->has_send = true;
      s->has_recv = bidi;
      s->send_handle = true;
      s->recv_handle = bidi;
      c.streams.emplace(id, s);
      out.stream = s;
      return out;
    };
    Opened opened = co_await core.on_strand(std::move(job));
    if (!opened.stream || *opened.stream) co_return std::move(opened.stream);
    co_await c.events.wait(core.mutex, [&] { return c.streams_epoch != opened.epoch || is_closed(c); });
  }
}

}  // namespace

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  if (!ref_) co_return Error("bağlantı yok");
  auto ref = ref_;
  VESK_CO_TRY_ASSIGN(auto stream, co_await open_stream(ref, true));
  co_return BiStream{SendStream(ref, stream), RecvStream(ref, stream)};
}

asio::awaitable<Result<SendStream>> Connection::open_uni() {
  if (!ref_) co_return Error("bağlantı yok");
  auto ref = ref_;
  VESK_CO_TRY_ASSIGN(auto stream, co_await open_stream(ref, false));
  co_return SendStream(ref, stream);
}

namespace {

asio::awaitable<Result<std::shared_ptr<StreamState>>> next_incoming(const std::shared_ptr<ConnectionRef>& ref,
                                                                    bool bidi) {
  auto& core = ref->core();
  auto& c = ref->state();
  auto& queue = bidi ? c.incoming_bi : c.incoming_uni;
  for (;;) {
    {
      std::lock_guard lock(core.mutex);
      if (auto s = quic_detail::take_incoming_stream(c, bidi)) {
        core.mark_dirty(c);
        co_return s;
      }
      if (is_closed(c)) co_return quic_detail::connection_error(c);
    }
    co_await c.events.wait(core.mutex, [&] { return !queue.empty() || is_closed(c); });
  }
}

}  // namespace

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  if (!ref_) co_return Error("bağlantı yok");
  auto ref = ref_;
  VESK_CO_TRY_ASSIGN(auto stream, co_await next_incoming(ref, true));
  co_return BiStream{SendStream(ref, stream), RecvStream(ref, stream)};
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() {
  if (!ref_) co_return Error("bağlantı yok");
  auto ref = ref_;
  VESK_CO_TRY_ASSIGN(auto stream, co_await next_incoming(ref, false));
  co_return RecvStream(ref, stream);
}

DatagramSend Connection::send_datagram(std::span<const std::uint8_t> payload, std::uint64_t group) {
  if (!ref_) return DatagramSend::ConnectionLost;
  auto& core = ref_->core();
  auto& c = ref_->state();
  std::lock_guard lock(core.mutex);
  if (is_closed(c)) return DatagramSend::ConnectionLost;
  if (!c.max_datagram) return DatagramSend::Unsupported;
  if (payload.size() > *c.max_datagram) return DatagramSend::TooLarge;
  quic_detail::queue_datagram(c, payload, group, std::chrono::steady_clock::now());
  core.mark_dirty(c);
  return DatagramSend::Sent;
}

std::vector<std::uint64_t> Connection::shed_datagrams(std::chrono::nanoseconds older_than,
                                                      std::chrono::steady_clock::time_point now) {
  if (!ref_) return {};
  std::lock_guard lock(ref_->core().mutex);
  const auto cutoff = now - older_than;
  return quic_detail::shed_stale_groups(ref_->state(), cutoff);
}

std::vector<LostDatagram> Connection::take_lost_datagrams() {
  std::vector<LostDatagram> lost;
  if (!ref_) return lost;
  std::lock_guard lock(ref_->core().mutex);
  auto& c = ref_->state();
  lost.reserve(c.dgram_lost.size());
  for (auto& d : c.dgram_lost) lost.push_back(LostDatagram{d.group, std::move(d.bytes), d.written_at});
  c.dgram_lost.clear();
  c.dgram_lost_bytes = 0;
  return lost;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
  if (!ref_) co_return Error("bağlantı yok");
  auto ref = ref_;
  auto& core = ref->core();
  auto& c = ref->state();
  for (;;) {
    {
      std::lock_guard lock(core.mutex);
      if (auto datagram = quic_detail::take_datagram(c)) co_return std::move(*datagram);
      if (is_closed(c)) co_return quic_detail::connection_error(c);
    }
    co_await c.events.wait(core.mutex, [&] { return !c.dgram_rx.empty() || is_closed(c); });
  }
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  if (!ref_) return std::nullopt;
  std::lock_guard lock(ref_->core().mutex);
  return ref_->state().max_datagram;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!ref_) return;
  auto& core = ref_->core();
  auto& c = ref_->state();
  std::lock_guard lock(core.mutex);
  if (c.close_request || c.close_reason || c.phase == Phase::Gone) return;
  c.close_request.emplace(code, std::string(reason));
  // Seen at once by every handle, before the close packet leaves.
  c.close_reason = CloseReason{CloseReason::Kind::LocallyClosed, code, std::string(reason)};
  c.events.notify_all();
  core.mark_dirty(c);
}

std::optional<CloseReason> Connection::close_reason() const {
  if (!ref_) return CloseReason{CloseReason::Kind::LocallyClosed, 0, {}};
  std::lock_guard lock(ref_->core().mutex);
  return ref_->state().close_reason;
}

asio::awaitable<CloseReason> Connection::closed() const {
  auto ref = ref_;
  if (!ref) co_return CloseReason{CloseReason::Kind::LocallyClosed, 0, {}};
  auto& core = ref->core();
  auto& c = ref->state();
  for (;;) {
    {
      std::lock_guard lock(core.mutex);
      if (c.close_reason) co_return *c.close_reason;
    }
    co_await c.events.wait(core.mutex, [&] { return c.close_reason.has_value(); });
  }
}

asio::ip::udp::endpoint Connection::remote_address() const {
  if (!ref_) return {};
  std::lock_guard lock(ref_->core().mutex);
  return ref_->state().remote;
}

PathStats Connection::stats() const {
  if (!ref_) return {};
  std::lock_guard lock(ref_->core().mutex);
  const auto& c = ref_->state();
  PathStats stats = c.stats;
  stats.send_queue_bytes = c.dgram_tx_bytes;
  if (!c.dgram_tx.empty())
    stats.send_queue_age = std::chrono::steady_clock::now() - c.dgram_tx.front().queued_at;
  stats.datagrams_shed = c.dgram_tx_shed;
  return stats;
}

}  // namespace vesk

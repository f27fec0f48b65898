// The per-connection driver: feeding received packets to ngtcp2, writing
// what it has to send, its timers, and the close handshake.

#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>

#include "net/src/lib/quic_buffers.h"
#include "net/src/lib/quic_core.h"
#include "net/src/lib/quic_support.h"

namespace vesk::quic_detail {
namespace {

// A DATAGRAM frame's type byte plus its length field for any payload we allow.
constexpr std::size_t DATAGRAM_FRAME_OVERHEAD = 1 + 2;
constexpr std::size_t AEAD_TAG_LEN = 16;
constexpr std::size_t MAX_PKT_NUM_LEN = 4;
// Counts passes of write_connection, not time: once 32 passes have put the close off, the next one
// sends it even if stream data is still unwritten.
constexpr int MAX_CLOSE_DEFERRALS = 32;

}  // namespace

// Needs the endpoint mutex held. Success only sets the dirty flag and writes nothing itself. Every
// other result ends the connection: a close or reset from the peer removes the state at once,
// while a local failure goes through write_close and stays in Closing until its deadline.
void EndpointCore::read_into(const std::shared_ptr<ConnectionState>& state, std::span<const std::uint8_t> packet,
                             const asio::ip::udp::endpoint& from) {
  auto& c = *state;
  if (c.phase == Phase::Gone) return;
  if (c.phase == Phase::Closing) {
    // The peer has not seen our close yet.
    if (!c.close_packet.empty()) {
      ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c.local_sa), c.local_len},
                       {reinterpret_cast<sockaddr*>(&c.remote_sa), c.remote_len},
                       nullptr};
      send(c.close_packet, path);
    }
    return;
  }
  // The remote half of the path is the address this packet really came from, not the stored one,
  // so ngtcp2 can notice a peer that has changed address.
  sockaddr_storage sa{};
  socklen_t len = 0;
  to_sockaddr(from, sa, len);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c.local_sa), c.local_len},
                   {reinterpret_cast<sockaddr*>(&sa), len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn.get(), &path, &pi, packet.data(), packet.size(), timestamp());
  if (rv == 0) {
    c.dirty = true;
    c.stats.last_received = std::chrono::steady_clock::now();
    refresh_stats(c);
    if (c.handshake_done && !c.handshake_announced) {
      c.handshake_announced = true;
      accept_waiters_.notify_all();
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    const ngtcp2_ccerr* ccerr = ngtcp2_conn_get_ccerr(c.conn.get());
    CloseReason reason;
    reason.code = ccerr->error_code;
    // Copied now: the library's buffer does not outlive the connection.
    reason.reason.assign(reinterpret_cast<const char*>(ccerr->reason), ccerr->reasonlen);
    reason.kind = ccerr->type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseReason::Kind::ApplicationClosed
                                                               : CloseReason::Kind::TransportClosed;
    remove(state, reason);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    remove(state, CloseReason{CloseReason::Kind::Reset, 0, {}});
    return;
  }
  // The TLS alert becomes a QUIC crypto error code, 0x100 plus the alert: alert 42 is closed with
  // code 298. A text already stored in tls_failure is preferred to the bare alert name.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn.get());
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
    std::string text = c.tls_failure.value_or(
        std::string("TLS el sıkışması başarısız: ") +
        gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
    c.close_reason = CloseReason{CloseReason::Kind::LocalError, ccerr.error_code, std::move(text)};
    write_close(c, ccerr);
    return;
  }
  fail_local(c, rv);
}

// A close reason that is already set wins, so waiters see the first cause and not a later
// consequence of it.
void EndpointCore::fail_local(ConnectionState& c, int liberr) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  if (!c.close_reason) {
    c.close_reason = CloseReason{CloseReason::Kind::LocalError, ccerr.error_code, ngtcp2_strerror(liberr)};
  }
  write_close(c, ccerr);
}

// Moves the connection to Closing and wakes its waiters. It records no reason itself, so callers
// set close_reason first. The packet is copied out of the shared tx_buffer_ because read_into
// sends it again for late packets. If ngtcp2 writes nothing, close_packet is left as it was and
// the phase changes all the same.
void EndpointCore::write_close(ConnectionState& c, const ngtcp2_ccerr& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn.get(), &ps.path, &pi, tx_buffer_.data(), tx_buffer_.size(),
                                              &ccerr, timestamp());
  if (n > 0) {
    c.close_packet.assign(tx_buffer_.data(), tx_buffer_.data() + n);
    send(c.close_packet, ps.path);
  }
  c.phase = Phase::Closing;
  // Three PTOs to answer stray packets with the close again.
  c.close_deadline = timestamp() + 3 * ngtcp2_conn_get_pto(c.conn.get());
  c.events.notify_all();
  accept_waiters_.notify_all();
}

// One turn of output, with the mutex held: apply what the application asked for, fill at most
// PACKETS_PER_FLUSH packets, then send a requested close if nothing holds it back, and re-arm the
// timer, since writing changes ngtcp2's expiry.
void EndpointCore::write_connection(const std::shared_ptr<ConnectionState>& state) {
  auto& c = *state;
  // Cleared before the work, so that mark_dirty near the end can ask for another turn.
  c.dirty = false;
  if (c.phase == Phase::Gone || c.phase == Phase::Closing || !c.conn) {
    arm_timer(state);
    return;
  }
  apply_pending(c);
  if (c.close_request) {
    c.dgram_tx.clear();  // unreliable anyway; the close should not wait behind them
    c.dgram_tx_bytes = 0;
  }

  ngtcp2_conn* conn = c.conn.get();
  // One timestamp serves the whole batch, including the pacing update after the loop.
  const ngtcp2_tstamp ts = timestamp();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_payload = tx_buffer_.size();
  std::uint8_t* buf = tx_buffer_.data();
  int packets = 0;
  // The map is ordered, so the lowest stream id with data goes first until it is drained, blocked
  // or stopped. The error branches below rely on this: they set a flag and continue, and the flag
  // keeps the same stream from being picked forever.
  auto next_stream = [&]() -> StreamState* {
    for (auto& [id, s] : c.streams) {
      if (s->has_send && !s->send_blocked && !s->send_stopped && s->has_unwritten()) return s.get();
    }
    return nullptr;
  };

  while (packets < PACKETS_PER_FLUSH) {
    StreamState* stream = next_stream();
    // With both kinds waiting, prefer_stream flips each round and they alternate: datagram,
    // stream, datagram. It lives in the connection, so the alternation carries over to the next
    // flush. With only one kind waiting, the flag has no effect.
    const bool datagram_turn = !c.dgram_tx.empty() && (stream == nullptr || !c.prefer_stream);
    c.prefer_stream = !c.prefer_stream;
    ngtcp2_ssize n = 0;

    if (datagram_turn) {
      auto& d = c.dgram_tx.front();
      ngtcp2_vec v{d.bytes.data(), d.bytes.size()};
      int accepted = 0;
      // An empty payload goes as no vector: ngtcp2 asserts on empty ones.
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, max_payload, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, d.id, &v, d.bytes.empty() ? 0 : 1, ts);
      // d refers to the front element, so its size must be taken off before pop_front destroys it.
      auto pop = [&] {
        c.dgram_tx_bytes -= d.bytes.size();
        c.dgram_tx.pop_front();
      };
      // The datagram is in the packet but there is room for more. Nothing may be sent yet: a later
      // round adds frames to the same buffer or finishes it.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        datagram_written(c);
        continue;
      }
      if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        pop();  // the peer cannot take it: dropped like a lost datagram
        continue;
      }
      if (n < 0) {
        fail_local(c, static_cast<int>(n));
        break;
      }
      // A packet can be completed without the datagram fitting in; it then stays at the front for
      // the next one.
      if (accepted) datagram_written(c);
      if (n == 0) {
        if (!accepted && c.max_datagram && d.bytes.size() > *c.max_datagram) {
          pop();  // the path shrank below it; it would never fit
          continue;
        }
        break;  // congestion or pacing: the timer brings us back
      }
    } else {
      // With no stream to write, id -1 still lets ngtcp2 send its own frames, such as
      // acknowledgements and handshake data, and finish a packet that a datagram began.
      std::int64_t id = -1;
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (stream) {
        id = stream->id;
        // The first chunk may be partly written. With written at 1500 and a chunk of 1000 bytes at
        // offset 1000, the vector starts 500 bytes in and is 500 long.
        for (std::size_t i = stream->write_index; i < stream->chunks.size() && nvec < vecs.size(); ++i) {
          auto& chunk = stream->chunks[i];
          const std::uint64_t start = std::max(stream->written, chunk.offset);
          const std::uint64_t end = chunk.offset + chunk.bytes.size();
          if (start >= end) continue;
          vecs[nvec++] = ngtcp2_vec{chunk.bytes.data() + (start - chunk.offset), static_cast<std::size_t>(end - start)};
        }
        // FIN rides along once every remaining byte is in this call.
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < nvec; ++i) total += vecs[i].len;
        // If more than 16 chunks remain, total falls short and FIN waits for a later round. If all
        // data is already written, total is 0 and FIN goes alone.
        if (stream->fin_queued && stream->written + total == stream->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize accepted = -1;
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, max_payload, &accepted, flags, id, vecs.data(), nvec,
                                    ts);
      auto advance = [&] {
        // A negative count means no stream frame was written; 0 is different, as it can be a bare
        // FIN.
        if (!stream || accepted < 0) return;
        stream->written += static_cast<std::uint64_t>(accepted);
        // Only the index moves. The chunks stay in the deque because ngtcp2 keeps pointers into
        // them until they are acknowledged.
        while (stream->write_index < stream->chunks.size()) {
          auto& chunk = stream->chunks[stream->write_index];
          if (chunk.offset + chunk.bytes.size() > stream->written) break;
          ++stream->write_index;
        }
        // ngtcp2 may take less than was offered, and then the FIN did not go out, so the flag
        // alone proves nothing.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->written == stream->queued) stream->fin_written = true;
      };
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->send_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // An earlier stop code is kept; 0 only fills the gap.
        if (!stream->send_stopped) stream->send_stopped = 0;
        continue;
      }
      if (n < 0) {
        fail_local(c, static_cast<int>(n));
        break;
      }
      advance();
      if (n == 0) break;
    }
    send({buf, static_cast<std::size_t>(n)}, ps.path);
    ++packets;
  }
  if (c.phase != Phase::Closing) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  bool unsent = false;
  // Streams blocked by flow control do not count, so a peer that grants no credit cannot delay the
  // close.
  for (auto& [id, st] : c.streams) {
    if (st->has_send && !st->send_blocked && !st->send_stopped && st->has_unwritten()) unsent = true;
  }
  // Stream data queued before a close goes out first; while pacing or the
  // congestion window holds some back, the close waits a few timer turns.
  if (c.close_request && c.phase != Phase::Closing && unsent && c.close_deferrals < MAX_CLOSE_DEFERRALS) {
    ++c.close_deferrals;
  } else if (c.close_request && c.phase != Phase::Closing) {
    // Copied out before the reset destroys the request; ccerr points into this reason until
    // write_close has returned.
    auto [code, reason] = *c.close_request;
    c.close_request.reset();
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    c.close_reason = CloseReason{CloseReason::Kind::LocallyClosed, code, reason};
    write_close(c, ccerr);
  } else if (packets >= PACKETS_PER_FLUSH) {
    // A full batch suggests more is waiting, so the strand is given up and another flush
    // requested.
    mark_dirty(c);
  }
  refresh_stats(c);
  c.events.notify_all();
  arm_timer(state);
}

// Caches ngtcp2's figures in the state, so that they can be read under the mutex without calling
// ngtcp2 off the strand. Also recomputes max_datagram, which write_connection uses to drop
// datagrams that no longer fit.
void EndpointCore::refresh_stats(ConnectionState& c) {
  if (!c.conn) return;
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(c.conn.get(), &info);
  c.stats.rtt = std::chrono::nanoseconds(info.smoothed_rtt);
  // UINT64_MAX until the first sample.
  c.stats.min_rtt = info.min_rtt == UINT64_MAX ? std::chrono::nanoseconds::zero()
                                               : std::chrono::nanoseconds(info.min_rtt);
  c.stats.latest_rtt = std::chrono::nanoseconds(info.latest_rtt);
  c.stats.lost_packets = c.lost_packets;
  c.stats.bytes_in_flight = info.bytes_in_flight;
  c.stats.congestion_window = info.cwnd;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(c.conn.get());
  if (remote == nullptr || remote->max_datagram_frame_size == 0) {
    c.max_datagram.reset();
    return;
  }
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn.get());
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(c.conn.get());
  // With an 8-byte connection id this is 1 + 8 + 4 + 16 + 3 = 32, so a 1200-byte path leaves 1168
  // for the payload, unless the peer's own limit is lower. Both subtractions are guarded because
  // they are unsigned and would wrap.
  const std::size_t overhead = 1 + dcid->datalen + MAX_PKT_NUM_LEN + AEAD_TAG_LEN + DATAGRAM_FRAME_OVERHEAD;
  std::size_t by_path = path_max > overhead ? path_max - overhead : 0;
  std::size_t by_peer = remote->max_datagram_frame_size > DATAGRAM_FRAME_OVERHEAD
                            ? static_cast<std::size_t>(remote->max_datagram_frame_size) - DATAGRAM_FRAME_OVERHEAD
                            : 0;
  c.max_datagram = std::min(by_path, by_peer);
}

void EndpointCore::arm_timer(const std::shared_ptr<ConnectionState>& state) {
  auto& c = *state;
  if (c.phase == Phase::Gone || !c.conn) return;
  const ngtcp2_tstamp expiry = c.phase == Phase::Closing ? c.close_deadline : ngtcp2_conn_get_expiry(c.conn.get());
  // An unchanged expiry keeps the pending wait, which saves a cancel and a new wait on each flush.
  if (expiry == c.armed) return;
  c.armed = expiry;
  // No expiry at all. Converted to signed nanoseconds it would be -1, a time long past, and the
  // timer would fire at once.
  if (expiry == UINT64_MAX) {
    c.timer->cancel();
    return;
  }
  c.timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  // Weak, so a pending wait does not keep a removed connection or its endpoint alive.
  std::weak_ptr<ConnectionState> weak = state;
  std::weak_ptr<EndpointCore> core = shared_from_this();
  c.timer->async_wait([core, weak, timer = c.timer](std::error_code ec) {
    if (ec) return;
    auto self = core.lock();
    auto s = weak.lock();
    if (self && s) self->on_timer(s);
  });
}

// Takes the mutex itself, so it must not be called with it held.
void EndpointCore::on_timer(const std::shared_ptr<ConnectionState>& state) {
  std::lock_guard lock(mutex);
  auto& c = *state;
  // The wait is spent. Without this, arm_timer would skip an expiry equal to the old one and no
  // timer would run.
  c.armed = UINT64_MAX;
  if (c.phase == Phase::Gone) return;
  const ngtcp2_tstamp now = timestamp();
  if (c.phase == Phase::Closing) {
    if (now >= c.close_deadline) {
      // No reason is passed, as it was recorded when the close was written.
      remove(state, std::nullopt);
    } else {
      arm_timer(state);
    }
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(c.conn.get(), now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    remove(state, CloseReason{CloseReason::Kind::TimedOut, 0, {}});
    return;
  }
  if (rv != 0) {
    fail_local(c, rv);
    arm_timer(state);
    return;
  }
  write_connection(state);
}

}  // namespace vesk::quic_detail

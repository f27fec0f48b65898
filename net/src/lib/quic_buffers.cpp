#include "net/src/lib/quic_buffers.h"

#include <algorithm>

namespace vesk::quic_detail {

std::shared_ptr<StreamState> find_stream(ConnectionState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

void peer_opened_stream(ConnectionState& c, std::int64_t id) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  const bool bidi = ngtcp2_is_bidi_stream(id);
  s->has_recv = true;
  s->has_send = bidi;
  c.streams.emplace(id, s);
  auto& queue = bidi ? c.incoming_bi : c.incoming_uni;
  if (queue.size() >= INCOMING_STREAM_LIMIT) {
    // Nobody is taking them: refuse it rather than hold it. Its stream
    // credit stays spent, so a peer cannot make us refuse without end.
    s->refused = true;
    s->end_read = true;
    s->stop_request = 0;
    if (bidi) s->reset_request = 0;
    c.dirty = true;
    return;
  }
  queue.push_back(s);
  c.events.notify_all();
}

std::shared_ptr<StreamState> take_incoming_stream(ConnectionState& c, bool bidi) {
  auto& queue = bidi ? c.incoming_bi : c.incoming_uni;
  if (queue.empty()) return nullptr;
  auto s = queue.front();
  queue.pop_front();
  s->recv_handle = true;
  s->send_handle = bidi;
  // Taken: the peer may open another.
  (bidi ? c.remote_bidi_credit : c.remote_uni_credit) += 1;
  c.dirty = true;
  return s;
}

void stream_data_received(ConnectionState& c, StreamState& s, std::span<const std::uint8_t> data, bool fin) {
  if (s.end_read || s.stop_request) {
    // Nobody will read it: give the window back at once.
    s.credit += data.size();
    c.connection_credit += data.size();
    c.dirty = true;
  } else {
    if (s.rx_head > 0 && s.rx_head * 2 >= s.rx.size()) {
      s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_head));
      s.rx_head = 0;
    }
    s.rx.insert(s.rx.end(), data.begin(), data.end());
  }
  if (fin) s.fin_received = true;
  c.events.notify_all();
}

void stream_data_acked(StreamState& s, std::uint64_t offset, std::uint64_t len) {
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && s.chunks.front().offset + s.chunks.front().bytes.size() <= s.acked) {
    s.chunks.pop_front();
    if (s.write_index > 0) --s.write_index;
  }
}

void stream_closed(ConnectionState& c, std::int64_t id, std::uint64_t app_error_code) {
  auto s = find_stream(c, id);
  if (!s) return;
  s->closed = true;
  if (s->has_recv && !s->fin_received && !s->reset_by_peer) s->reset_by_peer = app_error_code;
  if (s->has_send && !s->send_stopped && s->has_unwritten()) s->send_stopped = app_error_code;
  s->chunks.clear();
  s->write_index = 0;
  c.streams.erase(id);
  c.events.notify_all();
}

void datagram_received(ConnectionState& c, std::span<const std::uint8_t> data) {
  c.dgram_rx.emplace_back(data.begin(), data.end());
  c.dgram_rx_bytes += data.size() + DATAGRAM_ENTRY_COST;
  // The oldest go first: the reader wants what is newest.
  while (c.dgram_rx_bytes > c.dgram_rx_limit && !c.dgram_rx.empty()) {
    c.dgram_rx_bytes -= c.dgram_rx.front().size() + DATAGRAM_ENTRY_COST;
    c.dgram_rx.pop_front();
  }
  c.events.notify_all();
}

std::optional<std::vector<std::uint8_t>> take_datagram(ConnectionState& c) {
  if (c.dgram_rx.empty()) return std::nullopt;
  auto datagram = std::move(c.dgram_rx.front());
  c.dgram_rx.pop_front();
  c.dgram_rx_bytes -= datagram.size() + DATAGRAM_ENTRY_COST;
  return datagram;
}

void queue_datagram(ConnectionState& c, std::span<const std::uint8_t> payload, std::uint64_t group,
                    std::chrono::steady_clock::time_point now) {
  c.dgram_tx.push_back(
      OutDatagram{c.next_dgram_id++, {payload.begin(), payload.end()}, group, now});
  c.dgram_tx_bytes += payload.size();
  // A full queue sheds its oldest: fresh video beats stale video.
  while (c.dgram_tx_bytes > c.dgram_tx_limit && c.dgram_tx.size() > 1) {
    c.dgram_tx_bytes -= c.dgram_tx.front().bytes.size();
    c.dgram_tx.pop_front();
    ++c.dgram_tx_shed;
  }
}

void datagram_written(ConnectionState& c) {
  OutDatagram& d = c.dgram_tx.front();
  d.written_at = std::chrono::steady_clock::now();
  c.dgram_group_under_way = d.group;
  c.dgram_tx_bytes -= d.bytes.size();
  if (d.group != 0) {
    // Kept until its fate is known, within the send queue's own limit: a
    // packet the stack never reports on must not pin memory.
    c.dgram_in_flight_bytes += d.bytes.size();
    const std::uint64_t id = d.id;
    c.dgram_in_flight.emplace(id, std::move(d));
    while (c.dgram_in_flight_bytes > c.dgram_tx_limit && c.dgram_in_flight.size() > 1) {
      c.dgram_in_flight_bytes -= c.dgram_in_flight.begin()->second.bytes.size();
      c.dgram_in_flight.erase(c.dgram_in_flight.begin());
    }
  }
  c.dgram_tx.pop_front();
}

void datagram_acked(ConnectionState& c, std::uint64_t id) {
  const auto it = c.dgram_in_flight.find(id);
  if (it == c.dgram_in_flight.end()) return;
  c.dgram_in_flight_bytes -= it->second.bytes.size();
  c.dgram_in_flight.erase(it);
}

void datagram_lost(ConnectionState& c, std::uint64_t id) {
  const auto it = c.dgram_in_flight.find(id);
  if (it == c.dgram_in_flight.end()) return;
  c.dgram_in_flight_bytes -= it->second.bytes.size();
  c.dgram_lost_bytes += it->second.bytes.size();
  c.dgram_lost.push_back(std::move(it->second));
  c.dgram_in_flight.erase(it);
  while (c.dgram_lost_bytes > c.dgram_tx_limit && c.dgram_lost.size() > 1) {
    c.dgram_lost_bytes -= c.dgram_lost.front().bytes.size();
    c.dgram_lost.pop_front();
  }
}

std::vector<std::uint64_t> shed_stale_groups(ConnectionState& c,
                                             std::chrono::steady_clock::time_point cutoff) {
  // A group's datagrams are queued together, so its first one tells its age.
  const auto stale_start = [&](const OutDatagram& d) {
    return d.group != 0 && d.group != c.dgram_group_under_way && d.queued_at < cutoff;
  };
  std::vector<std::uint64_t> groups;
  if (std::none_of(c.dgram_tx.begin(), c.dgram_tx.end(), stale_start)) return groups;
  std::deque<OutDatagram> kept;
  std::uint64_t group = 0;
  bool shedding = false;
  for (auto& d : c.dgram_tx) {
    if (d.group == 0 || d.group != group) {
      group = d.group;
      shedding = stale_start(d);
      if (shedding) groups.push_back(group);
    }
    if (shedding) {
      c.dgram_tx_bytes -= d.bytes.size();
      ++c.dgram_tx_shed;
    } else {
      kept.push_back(std::move(d));
    }
  }
  c.dgram_tx = std::move(kept);
  return groups;
}

void apply_pending(ConnectionState& c) {
  ngtcp2_conn* conn = c.conn.get();
  if (c.connection_credit > 0) {
    ngtcp2_conn_extend_max_offset(conn, c.connection_credit);
    c.connection_credit = 0;
  }
  if (c.remote_bidi_credit > 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn, c.remote_bidi_credit);
    c.remote_bidi_credit = 0;
  }
  if (c.remote_uni_credit > 0) {
    ngtcp2_conn_extend_max_streams_uni(conn, c.remote_uni_credit);
    c.remote_uni_credit = 0;
  }
  for (auto& [id, s] : c.streams) {
    if (s->credit > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, s->credit);
      s->credit = 0;
    }
    if (s->reset_request) {
      ngtcp2_conn_shutdown_stream_write(conn, 0, id, *s->reset_request);
      s->reset_request.reset();
    }
    if (s->stop_request && !s->fin_received) {
      ngtcp2_conn_shutdown_stream_read(conn, 0, id, *s->stop_request);
    }
    s->stop_request.reset();
    s->send_blocked = false;
  }
}

}  // namespace vesk::quic_detail

#pragma once

// What a connection holds for its streams and received datagrams, and the
// flow-control credit it owes the peer: incoming data is buffered until the
// application reads it, and window and stream credit go back only as it does.
// All of it runs with the endpoint's mutex held; nothing here calls ngtcp2
// except apply_pending, which runs on the strand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/src/lib/quic_core.h"

namespace vesk::quic_detail {

std::shared_ptr<StreamState> find_stream(ConnectionState& c, std::int64_t id);

// The peer opened stream `id`: queued for the application, or refused with a
// reset once INCOMING_STREAM_LIMIT of its kind wait unaccepted.
void peer_opened_stream(ConnectionState& c, std::int64_t id);
// The next incoming stream of that kind the application takes; its stream
// credit goes back to the peer with the next flush.
std::shared_ptr<StreamState> take_incoming_stream(ConnectionState& c, bool bidi);

void stream_data_received(ConnectionState& c, StreamState& s, std::span<const std::uint8_t> data, bool fin);
void stream_data_acked(StreamState& s, std::uint64_t offset, std::uint64_t len);
void stream_closed(ConnectionState& c, std::int64_t id, std::uint64_t app_error_code);

// Received datagrams, oldest dropped past the limit; each entry is charged
// DATAGRAM_ENTRY_COST beyond its payload.
void datagram_received(ConnectionState& c, std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> take_datagram(ConnectionState& c);

// Datagrams to send: queued (the oldest shed past the limit), taken off once
// written, and whole stale groups shed.
void queue_datagram(ConnectionState& c, std::span<const std::uint8_t> payload, std::uint64_t group,
                    std::chrono::steady_clock::time_point now);
void datagram_written(ConnectionState& c);
// A written datagram of a group was acknowledged, or declared lost: the lost
// ones are kept for take_lost_datagrams, the oldest dropped past the limit.
void datagram_acked(ConnectionState& c, std::uint64_t id);
void datagram_lost(ConnectionState& c, std::uint64_t id);
// Returns the groups shed.
std::vector<std::uint64_t> shed_stale_groups(ConnectionState& c,
                                             std::chrono::steady_clock::time_point cutoff);

// Hands ngtcp2 the credit the application freed and the resets and
// STOP_SENDINGs it asked for (strand).
void apply_pending(ConnectionState& c);

}  // namespace vesk::quic_detail

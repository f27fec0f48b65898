#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// A raw SHA-256 record hash.
using AuditHash = std::array<std::uint8_t, 32>;

// SHA-256 over prev_hash (raw), seq and ts_millis (8 bytes little-endian each)
// and the event's canonical JSON, with nothing between them.
AuditHash record_hash(const AuditHash& prev_hash, std::uint64_t seq, std::uint64_t ts_millis,
                      std::string_view event_json);

// 64 lowercase hex digits, high digit first.
std::string hash_hex(const AuditHash& hash);

}  // namespace vesk

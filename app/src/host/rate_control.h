#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vesk {

inline constexpr std::uint32_t INITIAL_BITRATE = 6'000'000;
inline constexpr std::uint32_t MIN_BITRATE = 600'000;
inline constexpr std::uint32_t MAX_BITRATE = 8'000'000;
inline constexpr std::chrono::milliseconds RATE_CONTROL_INTERVAL{500};

// rate × factor in double precision, clamped to the u32 range and truncated.
std::uint32_t scale_bitrate(std::uint32_t rate, double factor);

// The rate controller's arithmetic, one call per tick; no I/O.
class RateController {
 public:
  std::uint32_t current() const { return current_; }

  // Takes the path's round-trip time, cumulative lost-packet count and the
  // sender's queue delay (how long frames waited for room to be sent).
  // Returns the new rate when it differs from the current one.
  std::optional<std::uint32_t> on_tick(
      std::chrono::nanoseconds rtt, std::uint64_t lost_total,
      std::chrono::nanoseconds queue_delay = std::chrono::nanoseconds::zero());

 private:
  std::uint32_t current_ = INITIAL_BITRATE;
  std::uint64_t previous_lost_ = 0;
  bool lowered_by_queue_ = false;  // at the previous tick
  std::uint32_t ceiling_ = 0;      // rate of the last decrease; 0: none
};

}  // namespace vesk

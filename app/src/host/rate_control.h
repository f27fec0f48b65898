#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "app/src/host/rate_signals.h"

namespace vesk {

inline constexpr std::uint32_t INITIAL_BITRATE = 6'000'000;
inline constexpr std::uint32_t MIN_BITRATE = 600'000;
inline constexpr std::uint32_t MAX_BITRATE = 8'000'000;

// rate × factor in double precision, clamped to the u32 range and truncated.
std::uint32_t scale_bitrate(std::uint32_t rate, double factor);

// The rate decision, one call per tick; no I/O. The path is judged by its
// queue (the round trip above its own base, and the sender's wait for room)
// and by real loss, never by the length of its round trip; repair passes
// count in every one of them as what they are, bytes on the path.
class RateController {
 public:
  std::uint32_t current() const { return current_; }
  // The rate of the last decrease, which probes above it step carefully past.
  std::optional<std::uint32_t> last_decrease() const { return last_decrease_.rate(); }

  // Returns the new rate when it differs from the current one.
  std::optional<std::uint32_t> on_tick(const RateFeedback& feedback);

 private:
  std::uint32_t current_ = INITIAL_BITRATE;
  BaseRtt base_rtt_;
  QueueSignal queue_;
  LossMeter loss_;
  LastDecrease last_decrease_;
};

}  // namespace vesk

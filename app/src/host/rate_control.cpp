#include "app/src/host/rate_control.h"

#include <algorithm>

namespace vesk {
namespace {

constexpr std::uint64_t HIGH_RTT_MS = 150;
constexpr std::uint64_t LOW_RTT_MS = 59;
constexpr std::uint64_t LOSS_THRESHOLD = 6;
constexpr double DECREASE = 0.7;
constexpr double INCREASE = 1.05;

}  // namespace

std::uint32_t scale_bitrate(std::uint32_t rate, double factor) {
  const double product = std::clamp(static_cast<double>(rate) * factor, 0.0, 4'294'967'295.0);
  return static_cast<std::uint32_t>(product);
}

std::optional<std::uint32_t> RateController::on_tick(std::chrono::nanoseconds rtt, std::uint64_t lost_total) {
  // Whole seconds and sub-second part, as the stack reports them.
  rtt = std::max(rtt, std::chrono::nanoseconds::zero());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  const auto rtt_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                      static_cast<std::uint64_t>((rtt - secs).count()) / 1'000'000;
  const std::uint64_t new_lost = lost_total >= previous_lost_ ? lost_total - previous_lost_ : 0;
  previous_lost_ = lost_total;

  std::uint32_t candidate = current_;
  if (rtt_ms > HIGH_RTT_MS || new_lost >= LOSS_THRESHOLD) {
    candidate = scale_bitrate(current_, DECREASE);
  } else if (new_lost > 0 || rtt_ms > LOW_RTT_MS) {
    candidate = current_;
  } else {
    candidate = scale_bitrate(current_, INCREASE);
  }
  const std::uint32_t next = std::clamp(candidate, MIN_BITRATE, MAX_BITRATE);
  if (next == current_) return std::nullopt;
  current_ = next;
  return next;
}

}  // namespace vesk

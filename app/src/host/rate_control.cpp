#include "app/src/host/rate_control.h"

#include <algorithm>

namespace vesk {
namespace {

constexpr std::uint64_t HIGH_RTT_MS = 150;
constexpr std::uint64_t LOW_RTT_MS = 59;
constexpr std::uint64_t LOSS_THRESHOLD = 6;
// Frames that wait for room in the send queue mean the encoder makes more
// than the path carries (with the sender's pacing the wait, not the round
// trip, grows): a wait of more than about half a frame interval lowers the
// rate, any noticeable wait stops it rising.
constexpr std::chrono::milliseconds HIGH_QUEUE_DELAY{33};
constexpr std::chrono::milliseconds LOW_QUEUE_DELAY{10};
constexpr double DECREASE = 0.7;
constexpr double INCREASE = 1.05;
// Near the rate of the last decrease, the rate rises by 1 % a tick instead of
// 5 %, from 85 % of it to 110 %; beyond that the path has cleared and that
// ceiling is forgotten.
constexpr double CAUTIOUS_INCREASE = 1.01;
constexpr double CAUTIOUS_FROM = 0.85;
constexpr double CEILING_FORGOTTEN = 1.1;

}  // namespace

std::uint32_t scale_bitrate(std::uint32_t rate, double factor) {
  const double product = std::clamp(static_cast<double>(rate) * factor, 0.0, 4'294'967'295.0);
  return static_cast<std::uint32_t>(product);
}

std::optional<std::uint32_t> RateController::on_tick(std::chrono::nanoseconds rtt,
                                                     std::uint64_t lost_total,
                                                     std::chrono::nanoseconds queue_delay) {
  // Whole seconds and sub-second part, as the stack reports them.
  rtt = std::max(rtt, std::chrono::nanoseconds::zero());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  const auto rtt_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                      static_cast<std::uint64_t>((rtt - secs).count()) / 1'000'000;
  const std::uint64_t new_lost = lost_total >= previous_lost_ ? lost_total - previous_lost_ : 0;
  previous_lost_ = lost_total;

  // The queue answers a lower rate only after the frames already made have
  // drained: right after a decrease it keeps the rate rather than cut again.
  const bool queue_high = queue_delay > HIGH_QUEUE_DELAY && !lowered_by_queue_;
  lowered_by_queue_ = false;
  std::uint32_t candidate = current_;
  if (rtt_ms > HIGH_RTT_MS || new_lost >= LOSS_THRESHOLD || queue_high) {
    lowered_by_queue_ = queue_high;
    ceiling_ = current_;
    candidate = scale_bitrate(current_, DECREASE);
  } else if (new_lost > 0 || rtt_ms > LOW_RTT_MS || queue_delay > LOW_QUEUE_DELAY) {
    candidate = current_;
  } else if (ceiling_ != 0 && current_ >= scale_bitrate(ceiling_, CEILING_FORGOTTEN)) {
    ceiling_ = 0;
    candidate = scale_bitrate(current_, INCREASE);
  } else if (ceiling_ != 0 && current_ >= scale_bitrate(ceiling_, CAUTIOUS_FROM)) {
    candidate = scale_bitrate(current_, CAUTIOUS_INCREASE);
  } else {
    candidate = scale_bitrate(current_, INCREASE);
  }
  const std::uint32_t next = std::clamp(candidate, MIN_BITRATE, MAX_BITRATE);
  if (next == current_) return std::nullopt;
  current_ = next;
  return next;
}

}  // namespace vesk

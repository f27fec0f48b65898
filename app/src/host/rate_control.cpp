#include "app/src/host/rate_control.h"

#include <algorithm>

namespace vesk {
namespace {

// A deep queue drains within a tick or two below this share of the rate; a
// queue that builds slowly, below the other.
constexpr double QUEUE_DECREASE = 0.7;
constexpr double BUILDING_DECREASE = 0.9;
// Under a deep queue the path delivers what it carries: the rate goes below
// that at once (a spell of congestion costs one tick, not several), but never
// below half of itself in one step, as delivery read over a tick of a
// keyframe's wait can be short.
constexpr double DELIVERED_SHARE = 0.85;
constexpr double DEEPEST_DECREASE = 0.5;

bool repair_wanting(const RateFeedback& feedback) {
  return feedback.sent && feedback.sent->unrepaired_frames > 0;
}

}  // namespace

std::uint32_t scale_bitrate(std::uint32_t rate, double factor) {
  const double product = std::clamp(static_cast<double>(rate) * factor, 0.0, 4'294'967'295.0);
  return static_cast<std::uint32_t>(product);
}

std::optional<std::uint32_t> RateController::on_tick(const RateFeedback& feedback) {
  const QueueVerdict queue = queue_.judge(base_rtt_.queueing_delay(feedback), feedback.queue_delay);
  const LossMeter::Judged loss = loss_.judge(feedback, current_);
  const bool idle = screen_idle(feedback, current_);

  std::uint32_t candidate = current_;
  const bool queue_lowers = queue == QueueVerdict::Overuse || queue == QueueVerdict::Building;
  if (queue_lowers || loss.verdict == LossVerdict::Heavy) {
    // Lost packets take their share off the rate, at most as much as a queue.
    double factor = std::max(QUEUE_DECREASE, 1.0 - 0.5 * loss.share);
    if (queue == QueueVerdict::Overuse) {
      factor = QUEUE_DECREASE;
      if (const auto delivered = delivered_rate(feedback)) {
        const double below_delivered = DELIVERED_SHARE * *delivered / current_;
        factor = std::clamp(below_delivered, DEEPEST_DECREASE, QUEUE_DECREASE);
      }
    }
    if (queue == QueueVerdict::Building) factor = std::min(factor, BUILDING_DECREASE);
    queue_.lowered();
    loss_.lowered();
    last_decrease_.lowered_from(current_);
    candidate = scale_bitrate(current_, factor);
  } else if (queue == QueueVerdict::Clear && loss.verdict == LossVerdict::Clean && !idle &&
             !repair_wanting(feedback)) {
    candidate = last_decrease_.step_up(current_, carried_rate(feedback, current_));
  }
  // Otherwise hold: a queue building, some loss, a screen that leaves the
  // rate unused, or a losing path whose frames went without repair for want
  // of room: a higher rate would leave it less.
  const std::uint32_t next = std::clamp(candidate, MIN_BITRATE, MAX_BITRATE);
  if (next == current_) return std::nullopt;
  current_ = next;
  return next;
}

}  // namespace vesk

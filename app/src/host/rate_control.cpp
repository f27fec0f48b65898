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
// A rise goes at most this far past what the path delivered over the tick:
// a target the encoder leaves partly unused has not been carried, and the
// next busy screen would fill it all at once.
constexpr double RISE_OVER_DELIVERED = 1.2;

// Bit/s a decrease goes to under a deep or overflowing queue: below what the
// path delivered, at most `shallowest` of the rate and at least the deepest.
double factor_below_delivered(const RateFeedback& feedback, std::uint32_t current, double shallowest) {
  const auto delivered = delivered_rate(feedback);
  if (!delivered) return shallowest;
  return std::clamp(DELIVERED_SHARE * *delivered / current, DEEPEST_DECREASE, shallowest);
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
  // Loss while a queue stands is a buffer overflowing, not a lossy link.
  const bool overflowing =
      queue == QueueVerdict::Rising && loss.verdict != LossVerdict::Clean && !loss.answered;
  // The path delivered well over the rate: the queue and losses it shows are
  // an older, higher rate's, and drain at this one. Lowering again would
  // only leave the path idle once they have.
  const auto delivered = delivered_rate(feedback);
  const bool draining = delivered && DELIVERED_SHARE * *delivered >= current_;
  std::optional<double> factor;
  if ((queue_lowers || overflowing || loss.verdict == LossVerdict::Heavy) && !draining) {
    // Lost packets take their share off the rate, at most as much as a queue.
    factor = std::max(QUEUE_DECREASE, 1.0 - 0.5 * loss.share);
    if (queue == QueueVerdict::Overuse) factor = factor_below_delivered(feedback, current_, QUEUE_DECREASE);
    if (queue == QueueVerdict::Building) factor = std::min(*factor, BUILDING_DECREASE);
    if (overflowing) factor = std::min(*factor, factor_below_delivered(feedback, current_, BUILDING_DECREASE));
    // Heavy loss is a path that carries far less than it is given (a spell of
    // congestion, mostly): what it delivered says how much less.
    if (loss.verdict == LossVerdict::Heavy) factor = std::min(*factor, factor_below_delivered(feedback, current_, *factor));
  }
  // The sender saw the path fill up and what it carried then, which a tick's
  // delivery, read a round trip late, does not show yet: below that at once,
  // so the keyframe that mends the spell's losses is made for it.
  if (feedback.path_filled && DELIVERED_SHARE * *feedback.path_filled < current_)
    factor = std::min(factor.value_or(1.0), DELIVERED_SHARE * *feedback.path_filled / current_);
  if (factor) {
    queue_.lowered();
    loss_.lowered();
    last_decrease_.lowered_from(current_);
    candidate = scale_bitrate(current_, *factor);
  } else if (queue == QueueVerdict::Clear && loss.verdict == LossVerdict::Clean && !idle) {
    candidate = last_decrease_.step_up(current_, carried_rate(feedback, current_));
    if (delivered) {
      const double ceiling = std::max<double>(current_, RISE_OVER_DELIVERED * *delivered);
      candidate = static_cast<std::uint32_t>(std::min<double>(candidate, ceiling));
    }
  }
  // Otherwise hold: a queue standing or draining, some loss, or a screen
  // that leaves the rate unused.
  const std::uint32_t next = std::clamp(candidate, MIN_BITRATE, MAX_BITRATE);
  if (next == current_) return std::nullopt;
  current_ = next;
  return next;
}

}  // namespace vesk

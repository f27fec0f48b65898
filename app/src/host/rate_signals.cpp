#include "app/src/host/rate_signals.h"

#include <algorithm>
#include <utility>

#include "app/src/host/rate_control.h"

namespace vesk {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr std::size_t BASE_WINDOW_TICKS = 60;  // half a minute
// A queue this deep stops rises; deeper lowers the rate. A 100 ms buffer on
// the path overflows well after the second.
constexpr nanoseconds PATH_QUEUE_RISING = 25ms;
constexpr nanoseconds PATH_QUEUE_HIGH = 60ms;
// Frames waiting for room mean the encoder makes more than the path takes: a
// wait of more than about half a frame interval lowers the rate, any
// noticeable wait stops it rising.
constexpr nanoseconds SENDER_QUEUE_RISING = 10ms;
constexpr nanoseconds SENDER_QUEUE_HIGH = 33ms;
// A path queue that grew by more than this since the previous tick grows.
constexpr nanoseconds QUEUE_GROWTH = 2ms;
// How long queues may drain after a decrease, and by how much they may stand
// above where they stood then meanwhile.
constexpr int DRAINING_TICKS = 1;
constexpr nanoseconds DRAIN_SLACK = 10ms;
constexpr double LOSS_SOME = 0.02;
constexpr double LOSS_HEAVY = 0.10;
// Datagrams are up to this big; a tick counts at least this many packets, so
// one lost packet of a still screen is no tenth of the traffic.
constexpr double PACKET_BYTES = 1200.0;
constexpr double MIN_PACKETS = 50.0;
// Delta frames below this share of the target: the screen is idle.
constexpr double IDLE_SHARE = 0.5;
// Steps up: below the ceiling a share of the distance left to it, above it a
// share of the room shown over it; never less than the smallest step.
constexpr double STEP_MIN = 0.01;
constexpr double APPROACH_MAX = 0.05;
constexpr double APPROACH_GAIN = 0.5;
constexpr double PROBE_MAX = 0.08;
constexpr double PROBE_GAIN = 0.3;
// Share of the target the encoder must use for a rise above the ceiling.
constexpr double PROBE_FILL = 0.75;

double bits_in(std::uint32_t rate, nanoseconds interval) {
  return static_cast<double>(rate) * std::chrono::duration<double>(interval).count();
}

}  // namespace

nanoseconds BaseRtt::queueing_delay(const RateFeedback& feedback) {
  nanoseconds sample = feedback.rtt;
  if (feedback.latest_rtt > 0ns && (sample <= 0ns || feedback.latest_rtt < sample))
    sample = feedback.latest_rtt;
  if (sample <= 0ns) return 0ns;
  window_.push_back(sample);
  if (window_.size() > BASE_WINDOW_TICKS) window_.pop_front();
  const nanoseconds lowest = *std::min_element(window_.begin(), window_.end());
  nanoseconds base = feedback.min_rtt > 0ns ? feedback.min_rtt : lowest;
  // A whole window judged at least a rising queue, however the rate fell.
  if (window_.size() == BASE_WINDOW_TICKS && lowest > base + PATH_QUEUE_RISING) base = lowest;
  return std::max(feedback.rtt - base, 0ns);
}

QueueVerdict QueueSignal::judge(nanoseconds path_queue, nanoseconds sender_queue) {
  const bool path_growing = path_queue > previous_path_queue_ + QUEUE_GROWTH;
  previous_path_queue_ = path_queue;
  previous_queue_ = path_queue + sender_queue;
  const bool high = path_queue > PATH_QUEUE_HIGH || sender_queue > SENDER_QUEUE_HIGH;
  const bool rising = high || path_queue > PATH_QUEUE_RISING || sender_queue > SENDER_QUEUE_RISING;
  if (!rising) draining_ticks_ = 0;
  if (draining_ticks_ > 0) {
    --draining_ticks_;
    if (high && previous_queue_ > queue_at_decrease_ + DRAIN_SLACK) return QueueVerdict::Overuse;
    return rising ? QueueVerdict::Rising : QueueVerdict::Clear;
  }
  if (high) return QueueVerdict::Overuse;
  if (path_queue > PATH_QUEUE_RISING && path_growing) return QueueVerdict::Building;
  return rising ? QueueVerdict::Rising : QueueVerdict::Clear;
}

void QueueSignal::lowered() {
  queue_at_decrease_ = previous_queue_;
  draining_ticks_ = DRAINING_TICKS;
}

LossMeter::Judged LossMeter::judge(const RateFeedback& feedback, std::uint32_t rate) {
  const std::uint64_t lost =
      feedback.lost_total >= previous_lost_ ? feedback.lost_total - previous_lost_ : 0;
  previous_lost_ = feedback.lost_total;
  const double sent_bytes = feedback.output ? static_cast<double>(feedback.output->bytes)
                                            : bits_in(rate, feedback.interval) / 8.0;
  const double packets = std::max(MIN_PACKETS, sent_bytes / PACKET_BYTES);
  const double share = std::min(1.0, static_cast<double>(lost) / packets);
  const bool after_decrease = std::exchange(lowered_, false);
  const bool grew = share > std::exchange(previous_share_, share);
  if (share > LOSS_HEAVY && (!after_decrease || grew)) return {LossVerdict::Heavy, share};
  if (share > LOSS_SOME) return {LossVerdict::Some, share};
  return {LossVerdict::Clean, share};
}

bool screen_idle(const RateFeedback& feedback, std::uint32_t rate) {
  if (!feedback.output) return false;
  const double made = static_cast<double>(feedback.output->delta_bytes) * 8.0;
  return made < IDLE_SHARE * bits_in(rate, feedback.interval);
}

double carried_rate(const RateFeedback& feedback, std::uint32_t rate) {
  if (!feedback.output) return rate;
  return static_cast<double>(feedback.output->bytes) * 8.0 / std::chrono::duration<double>(feedback.interval).count();
}

std::uint32_t Ceiling::step_up(std::uint32_t current, double carried) const {
  const bool filled = carried >= PROBE_FILL * current;
  if (!rate_) return filled ? scale_bitrate(current, 1.0 + APPROACH_MAX) : current;
  const double ceiling = *rate_;
  if (current < ceiling) {
    const double step = std::clamp(APPROACH_GAIN * (1.0 - current / ceiling), STEP_MIN, APPROACH_MAX);
    return scale_bitrate(current, 1.0 + step);
  }
  if (!filled) return current;
  const double room = current / ceiling - 1.0;
  return scale_bitrate(current, 1.0 + std::clamp(PROBE_GAIN * room, STEP_MIN, PROBE_MAX));
}

}  // namespace vesk

#include "app/src/host/rate_signals.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/src/host/rate_control.h"

namespace vesk {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr std::size_t BASE_WINDOW_TICKS = 60;  // half a minute
// A queue this deep stops rises; deeper lowers the rate. A 100 ms buffer on
// the path overflows well after the second. A path that scatters more than
// that raises both by its scatter.
constexpr nanoseconds PATH_QUEUE_RISING = 25ms;
constexpr nanoseconds PATH_QUEUE_HIGH = 60ms;
constexpr double SCATTER_LEVELS = 3.0;
constexpr nanoseconds SCATTER_MARGIN_MAX = 2 * PATH_QUEUE_RISING;
// Frames waiting for room mean the encoder makes more than the path takes: a
// wait of more than about half a frame interval lowers the rate, any
// noticeable wait stops it rising.
constexpr nanoseconds SENDER_QUEUE_RISING = 10ms;
constexpr nanoseconds SENDER_QUEUE_HIGH = 33ms;
// The trend of the path queue: its slope over this many ticks, once at least
// TREND_MIN_TICKS are in. Growth over the window counts once it exceeds the
// larger of GROWTH_MIN and GROWTH_SCATTER times the path's scatter.
constexpr std::size_t TREND_TICKS = 6;
constexpr std::size_t TREND_MIN_TICKS = 3;
constexpr double GROWTH_MIN_MS = 4.0;
constexpr double GROWTH_SCATTER = 3.0;
constexpr double SCATTER_GAIN = 0.1;  // about five seconds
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
// Delta frames below this share of the target: the screen is idle. A tick
// shorter than the other (the first, at once) shows nothing of the screen.
constexpr double IDLE_SHARE = 0.5;
constexpr nanoseconds SHORTEST_JUDGED = 50ms;
// Steps up: below the last decrease a share of the distance left to it,
// above it a share of the room shown over it; never less than the smallest
// step.
constexpr double STEP_MIN = 0.01;
constexpr double APPROACH_MAX = 0.05;
constexpr double APPROACH_GAIN = 0.5;
constexpr double PROBE_MAX = 0.08;
constexpr double PROBE_GAIN = 0.3;
// Share of the target the encoder must use for a rise above the last decrease.
constexpr double PROBE_FILL = 0.75;

double seconds_of(nanoseconds interval) {
  // A tick measured as no time at all still spans a moment.
  return std::max(std::chrono::duration<double>(interval).count(), 1e-3);
}

double bits_in(std::uint32_t rate, nanoseconds interval) {
  return static_cast<double>(rate) * seconds_of(interval);
}

double ms_of(nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
nanoseconds from_ms(double ms) {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::milli>(ms));
}

// Least-squares slope of `samples` per step, and the mean distance of the
// samples from that line.
struct Trend {
  double slope = 0;
  double scatter = 0;
};
Trend trend_of(const std::deque<double>& samples) {
  const double n = static_cast<double>(samples.size());
  if (samples.size() < 2) return {};
  const double mean_x = (n - 1) / 2;
  double mean_y = 0;
  for (double y : samples) mean_y += y / n;
  double sxy = 0;
  double sxx = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double dx = static_cast<double>(i) - mean_x;
    sxy += dx * (samples[i] - mean_y);
    sxx += dx * dx;
  }
  Trend t;
  t.slope = sxy / sxx;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double fitted = mean_y + t.slope * (static_cast<double>(i) - mean_x);
    t.scatter += std::abs(samples[i] - fitted) / n;
  }
  return t;
}

}  // namespace

nanoseconds BaseRtt::queueing_delay(const RateFeedback& feedback) {
  nanoseconds sample = feedback.rtt_floor;
  if (sample <= 0ns) {
    sample = feedback.rtt;
    if (feedback.latest_rtt > 0ns && (sample <= 0ns || feedback.latest_rtt < sample))
      sample = feedback.latest_rtt;
  }
  if (sample <= 0ns) return 0ns;
  window_.push_back(sample);
  if (window_.size() > BASE_WINDOW_TICKS) window_.pop_front();
  nanoseconds base = *std::min_element(window_.begin(), window_.end());
  const bool stood_all_along = feedback.min_rtt > 0ns && base > feedback.min_rtt + PATH_QUEUE_RISING;
  if (stood_all_along && window_.size() < BASE_WINDOW_TICKS) base = feedback.min_rtt;
  return std::max(sample - base, 0ns);
}

QueueVerdict QueueSignal::judge(nanoseconds path_queue, nanoseconds sender_queue) {
  history_.push_back(ms_of(path_queue));
  if (history_.size() > TREND_TICKS) history_.pop_front();
  const Trend trend = trend_of(history_);
  if (history_.size() >= TREND_MIN_TICKS) scatter_ms_ += SCATTER_GAIN * (trend.scatter - scatter_ms_);
  const double growth = trend.slope * static_cast<double>(history_.size() - 1);
  const bool path_growing = history_.size() >= TREND_MIN_TICKS &&
                            growth > std::max(GROWTH_MIN_MS, GROWTH_SCATTER * scatter_ms_);
  // Capped: a buffer that fills and drains scatters the samples too, and a
  // band that widened with it would hide the buffer filling.
  const nanoseconds scatter_margin =
      std::min(from_ms(SCATTER_LEVELS * scatter_ms_), SCATTER_MARGIN_MAX);
  const nanoseconds path_rising = std::max(PATH_QUEUE_RISING, scatter_margin);
  const nanoseconds path_high = std::max(PATH_QUEUE_HIGH, PATH_QUEUE_HIGH - PATH_QUEUE_RISING + scatter_margin);

  previous_queue_ = path_queue + sender_queue;
  const bool high = path_queue > path_high || sender_queue > SENDER_QUEUE_HIGH;
  const bool rising = high || path_queue > path_rising || sender_queue > SENDER_QUEUE_RISING;
  if (!rising) draining_ticks_ = 0;
  if (draining_ticks_ > 0) {
    --draining_ticks_;
    if (high && previous_queue_ > queue_at_decrease_ + DRAIN_SLACK) return QueueVerdict::Overuse;
    return rising ? QueueVerdict::Rising : QueueVerdict::Clear;
  }
  if (high) return QueueVerdict::Overuse;
  if (path_queue > path_rising && path_growing) return QueueVerdict::Building;
  return rising ? QueueVerdict::Rising : QueueVerdict::Clear;
}

void QueueSignal::lowered() {
  queue_at_decrease_ = previous_queue_;
  draining_ticks_ = DRAINING_TICKS;
  // The growth that led here is answered; the trend starts again from now.
  while (history_.size() > 1) history_.pop_front();
}

LossMeter::Judged LossMeter::judge(const RateFeedback& feedback, std::uint32_t rate) {
  if (!previous_lost_) {
    previous_lost_ = feedback.lost_total;
    return {LossVerdict::Clean, 0.0};
  }
  const std::uint64_t lost =
      feedback.lost_total >= *previous_lost_ ? feedback.lost_total - *previous_lost_ : 0;
  previous_lost_ = feedback.lost_total;
  double sent_packets = 0;
  if (feedback.sent) {
    sent_packets = static_cast<double>(feedback.sent->datagrams);
  } else {
    const double bytes = feedback.output ? static_cast<double>(feedback.output->bytes)
                                         : bits_in(rate, feedback.interval) / 8.0;
    sent_packets = bytes / PACKET_BYTES;
  }
  const double packets = std::max(MIN_PACKETS, sent_packets);
  const double share = std::min(1.0, static_cast<double>(lost) / packets);
  const bool after_decrease = std::exchange(lowered_, false);
  const bool grew = share > std::exchange(previous_share_, share);
  const bool answered = after_decrease && !grew;
  if (share > LOSS_HEAVY && !answered) return {LossVerdict::Heavy, share, answered};
  if (share > LOSS_SOME) return {LossVerdict::Some, share, answered};
  return {LossVerdict::Clean, share, answered};
}

bool screen_idle(const RateFeedback& feedback, std::uint32_t rate) {
  if (feedback.interval < SHORTEST_JUDGED) return true;
  if (!feedback.output) return false;
  const double made = static_cast<double>(feedback.output->delta_bytes) * 8.0;
  return made < IDLE_SHARE * bits_in(rate, feedback.interval);
}

double carried_rate(const RateFeedback& feedback, std::uint32_t rate) {
  if (!feedback.sent && !feedback.output) return rate;
  // The larger: frames made but not yet sent ask the path for as much.
  const std::uint64_t bytes = std::max(feedback.sent ? feedback.sent->bytes : 0,
                                       feedback.output ? feedback.output->bytes : 0);
  return static_cast<double>(bytes) * 8.0 / seconds_of(feedback.interval);
}

std::optional<double> delivered_rate(const RateFeedback& feedback) {
  if (!feedback.delivered) return std::nullopt;
  return static_cast<double>(*feedback.delivered) * 8.0 / seconds_of(feedback.interval);
}

std::uint32_t LastDecrease::step_up(std::uint32_t current, double carried) const {
  const bool filled = carried >= PROBE_FILL * current;
  if (!rate_) return filled ? scale_bitrate(current, 1.0 + APPROACH_MAX) : current;
  const double lowered_from = *rate_;
  if (current < lowered_from) {
    const double step =
        std::clamp(APPROACH_GAIN * (1.0 - current / lowered_from), STEP_MIN, APPROACH_MAX);
    return scale_bitrate(current, 1.0 + step);
  }
  if (!filled) return current;
  const double room = current / lowered_from - 1.0;
  return scale_bitrate(current, 1.0 + std::clamp(PROBE_GAIN * room, STEP_MIN, PROBE_MAX));
}

}  // namespace vesk

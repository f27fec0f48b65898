#pragma once

// The parts rate control judges the path with, one per signal. Each takes the
// tick's feedback record and gives a verdict; the decision is made from the
// verdicts in RateController alone.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "app/src/host/send_feedback.h"

namespace vesk {

inline constexpr std::chrono::milliseconds RATE_CONTROL_INTERVAL{500};

// What rate control learns once a tick: the QUIC stack's path statistics and
// the video sender's own.
struct RateFeedback {
  std::chrono::nanoseconds rtt{0};         // smoothed
  std::chrono::nanoseconds min_rtt{0};     // lowest sample so far; zero: none yet
  std::chrono::nanoseconds latest_rtt{0};  // zero: none yet
  std::uint64_t lost_total = 0;            // cumulative
  // How long frames waited for room in the connection's send queue.
  std::chrono::nanoseconds queue_delay{0};
  // What the encoder made since the last tick; nothing when not measured
  // (then the screen counts as busy).
  std::optional<EncoderOutput> output;
  std::chrono::nanoseconds interval = RATE_CONTROL_INTERVAL;
};

// The path's round trip without a queue: the stack's minimum, unless every
// sample of the last half minute lay well above it (the route has changed: a
// queue of our own would have gone with the decreases by then).
class BaseRtt {
 public:
  // How far the round trip lies above the base now; zero while unknown.
  std::chrono::nanoseconds queueing_delay(const RateFeedback& feedback);

 private:
  std::deque<std::chrono::nanoseconds> window_;  // one lowest sample a tick
};

// Rising: a queue stands, not growing. Building: a path queue that stands and
// grows, the rate just above what the path carries. Overuse: a deep queue.
enum class QueueVerdict { Clear, Rising, Building, Overuse };

// Queueing delay on the path and in the sender's queue, judged as a trend.
// After a decrease the queues still hold what the old rate made and take a
// while to drain: for a tick they lower the rate again only when they have
// grown past where they stood at the decrease.
class QueueSignal {
 public:
  QueueVerdict judge(std::chrono::nanoseconds path_queue, std::chrono::nanoseconds sender_queue);
  // The decision lowered the rate at this tick.
  void lowered();

 private:
  std::chrono::nanoseconds previous_path_queue_{0};
  std::chrono::nanoseconds previous_queue_{0};  // path and sender, at the last tick
  std::chrono::nanoseconds queue_at_decrease_{0};
  int draining_ticks_ = 0;
};

enum class LossVerdict { Clean, Some, Heavy };

// Packets lost since the previous tick, as a share of what was sent. A few in
// a hundred is a lossy link (Wi-Fi) rather than a full one: that only stops
// rises; a lot lowers the rate. Losses are found a round trip or more late:
// right after a decrease they lower again only when their share grew.
class LossMeter {
 public:
  struct Judged {
    LossVerdict verdict;
    double share;
  };
  Judged judge(const RateFeedback& feedback, std::uint32_t rate);
  // The decision lowered the rate at this tick.
  void lowered() { lowered_ = true; }

 private:
  std::uint64_t previous_lost_ = 0;
  double previous_share_ = 0;
  bool lowered_ = false;  // at the previous tick
};

// The screen leaves the target unused: the encoder makes well under it. A
// rise then would go untested by the path, and the next busy frames would be
// made for a rate the path never carried.
bool screen_idle(const RateFeedback& feedback, std::uint32_t rate);
// What the path carried over the tick, bit/s: what the encoder made, or
// `rate` when that was not measured.
double carried_rate(const RateFeedback& feedback, std::uint32_t rate);

// The rate of the last decrease, and how the rate climbs back and past it:
// in steps that shrink as it nears the ceiling, and above it in steps that
// grow with the room the path has shown over it (the rate it carried there
// without a queue), so a probe never runs far past what the path carries. A
// target the encoder leaves partly unused shows nothing: above the ceiling it
// does not rise. Only a decrease moves the ceiling.
class Ceiling {
 public:
  void lowered_from(std::uint32_t rate) { rate_ = rate; }
  std::optional<std::uint32_t> rate() const { return rate_; }
  // `carried`: bit/s the path carried over the tick.
  std::uint32_t step_up(std::uint32_t current, double carried) const;

 private:
  std::optional<std::uint32_t> rate_;
};

}  // namespace vesk

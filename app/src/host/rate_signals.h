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
  std::chrono::nanoseconds latest_rtt{0};  // zero: none yet
  // The stack's lowest sample since the connection began; zero: none yet.
  std::chrono::nanoseconds min_rtt{0};
  // The lowest round trip the sender saw over the tick; zero: none.
  std::chrono::nanoseconds rtt_floor{0};
  std::uint64_t lost_total = 0;  // cumulative, since the connection began
  // How long frames waited for room in the connection's send queue.
  std::chrono::nanoseconds queue_delay{0};
  // What the encoder made over the tick; nothing when not measured (then the
  // screen counts as busy).
  std::optional<EncoderOutput> output;
  // What went on the wire over the tick, repair passes included; nothing when
  // not measured.
  std::optional<SentTraffic> sent;
  // Bytes the path delivered over the tick; nothing when not measured.
  std::optional<std::uint64_t> delivered;
  // Bit/s the path carried as the sender found it filled up (losing a good
  // share of a frame and of what it was given) since the last tick.
  std::optional<double> path_filled;
  // How long the tick was.
  std::chrono::nanoseconds interval = RATE_CONTROL_INTERVAL;
};

// The path's round trip without a queue: the lowest tick sample of the last
// half minute. A tick's sample is the lowest round trip seen over it: jitter
// only ever adds to a round trip, so the lowest of many shows the queue
// alone. While that lies far above the connection's lowest sample (taken
// before the video filled any queue), the queue has stood all along and the
// lowest sample is the base, until a whole window has lain above it: then
// the route has changed, and the window is the base.
class BaseRtt {
 public:
  // How far the tick's sample lies above the base; zero while unknown.
  std::chrono::nanoseconds queueing_delay(const RateFeedback& feedback);

 private:
  std::deque<std::chrono::nanoseconds> window_;  // one sample a tick
};

// Rising: a queue stands, not growing. Building: a path queue that stands and
// grows, the rate just above what the path carries. Overuse: a deep queue.
enum class QueueVerdict { Clear, Rising, Building, Overuse };

// Queueing delay on the path and in the sender's queue. Growth is the slope
// of the path queue over the last few ticks, and counts only when it stands
// out of the path's own scatter around that slope: a queue that stands still
// with noise, or a path whose delay varies, holds; one that keeps growing
// lowers. After a decrease the queues still hold what the old rate made and
// take a while to drain: for a tick they lower the rate again only when they
// have grown past where they stood at the decrease.
class QueueSignal {
 public:
  QueueVerdict judge(std::chrono::nanoseconds path_queue, std::chrono::nanoseconds sender_queue);
  // The decision lowered the rate at this tick.
  void lowered();

 private:
  std::deque<double> history_;  // path queue, ms, oldest first
  double scatter_ms_ = 0;       // filtered distance of samples from the trend
  std::chrono::nanoseconds previous_queue_{0};  // path and sender, at the last tick
  std::chrono::nanoseconds queue_at_decrease_{0};
  int draining_ticks_ = 0;
};

enum class LossVerdict { Clean, Some, Heavy };

// Packets lost since the previous tick, as a share of the datagrams sent, all
// passes counted. A few in a hundred is a lossy link (Wi-Fi) rather than a
// full one: that only stops rises; a lot lowers the rate. Losses are found a
// round trip or more late: right after a decrease they lower again only when
// their share grew. The first tick only takes the count as it stands: what
// was lost before (handshake, login) is no loss of the video's.
class LossMeter {
 public:
  struct Judged {
    LossVerdict verdict;
    double share;
    // Right after a decrease and no larger than before it: losses of packets
    // the old rate sent, which the decrease already answers.
    bool answered = false;
  };
  Judged judge(const RateFeedback& feedback, std::uint32_t rate);
  // The decision lowered the rate at this tick.
  void lowered() { lowered_ = true; }

 private:
  std::optional<std::uint64_t> previous_lost_;
  double previous_share_ = 0;
  bool lowered_ = false;  // at the previous tick
};

// The screen leaves the target unused: the encoder makes well under it. A
// rise then would go untested by the path, and the next busy frames would be
// made for a rate the path never carried. A tick of next to no time counts
// as idle: it shows nothing.
bool screen_idle(const RateFeedback& feedback, std::uint32_t rate);
// What the stream asked of the path over the tick, bit/s, repair included:
// what the sender sent or the encoder made, whichever is more; `rate` when
// neither was measured.
double carried_rate(const RateFeedback& feedback, std::uint32_t rate);
// What the path delivered over the tick, bit/s; nothing when not measured.
std::optional<double> delivered_rate(const RateFeedback& feedback);

// The rate of the last decrease, and how the rate climbs back to it and past
// it: in steps that shrink as it nears that rate, and above it in steps that
// grow with the room the path has shown over it (the rate it carried there
// without a queue), so a probe never runs far past what the path carries. A
// target the encoder leaves partly unused shows nothing: above that rate it
// does not rise. Only a decrease moves it.
class LastDecrease {
 public:
  void lowered_from(std::uint32_t rate) { rate_ = rate; }
  std::optional<std::uint32_t> rate() const { return rate_; }
  // `carried`: bit/s the path carried over the tick.
  std::uint32_t step_up(std::uint32_t current, double carried) const;

 private:
  std::optional<std::uint32_t> rate_;
};

}  // namespace vesk

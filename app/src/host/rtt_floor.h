#pragma once

// The lowest round-trip sample of a sliding stretch of time. Jitter only ever
// adds to a round trip, so the lowest of a short stretch shows the queue on
// the path without it, and the lowest of a long one the path without a queue.

#include <chrono>
#include <deque>
#include <optional>

namespace vesk {

class RttFloor {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RttFloor(Clock::duration span) : span_(span) {}

  void sample(Clock::time_point at, std::chrono::nanoseconds rtt) {
    if (rtt <= std::chrono::nanoseconds::zero()) return;
    // A sample no lower than a newer one can never be the floor again.
    while (!samples_.empty() && samples_.back().rtt >= rtt) samples_.pop_back();
    samples_.push_back({at, rtt});
    forget(at);
  }
  // The lowest sample within the span before `now`; none when there is none.
  std::optional<std::chrono::nanoseconds> floor(Clock::time_point now) {
    forget(now);
    if (samples_.empty()) return std::nullopt;
    return samples_.front().rtt;
  }

 private:
  void forget(Clock::time_point now) {
    while (!samples_.empty() && now - samples_.front().at > span_) samples_.pop_front();
  }
  struct Sample {
    Clock::time_point at;
    std::chrono::nanoseconds rtt;
  };
  Clock::duration span_;
  std::deque<Sample> samples_;  // rising rtt, oldest first
};

}  // namespace vesk

/*
 * Turns a running byte count into rates. sample() measures each accepted point against the newest
 * one at least a window old and folds the result into two half-MEMORY buckets. rate() takes the
 * larger unexpired bucket.
 */
#include "app/src/host/drain_meter.h"

#include <algorithm>

namespace vesk {

void DrainMeter::sample(Clock::time_point now, std::int64_t delivered, bool restart) {
  if (restart) {
    // Only the points go; rates already in the buckets stay.
    recent_.clear();
    latest_at_.reset();
  }
  if (!recent_.empty() && now < recent_.back().at) return;  // not our clock's order
  recent_.push_back({now, delivered});
  // Keep the newest point at least a window old: the start of the next window.
  while (recent_.size() > 1 && now - recent_[1].at >= window_) recent_.pop_front();
  const Point& from = recent_.front();
  if (now - from.at < window_) return;
  const double seconds = std::chrono::duration<double>(now - from.at).count();
  const double rate = static_cast<double>(std::max<std::int64_t>(0, delivered - from.delivered)) / seconds;
  latest_at_ = now;
  latest_rate_ = rate;

  const auto bucket = MEMORY / 2;
  // Buckets turn over after 1 s; one begun 2 s ago or more is dropped, not kept as previous.
  if (!current_.seen || now - current_.since >= bucket) {
    previous_ = current_.seen && now - current_.since < MEMORY ? current_ : Best{};
    current_ = Best{now, 0, true};
  }
  current_.rate = std::max(current_.rate, rate);
}

std::optional<double> DrainMeter::rate(Clock::time_point now) const {
  std::optional<double> best;
  for (const Best* b : {&current_, &previous_}) {
    // Age counts from the bucket's start: a peak 0.9 s in lasts at most 1.1 s more.
    if (!b->seen || now - b->since >= MEMORY) continue;
    best = std::max(best.value_or(0.0), b->rate);
  }
  return best;
}

std::optional<double> DrainMeter::latest(Clock::time_point now) const {
  if (!latest_at_ || now - *latest_at_ >= window_) return std::nullopt;
  return latest_rate_;
}

}  // namespace vesk

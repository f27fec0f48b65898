#pragma once

// What the path has been seen to deliver: the video sender's own count of
// bytes that left the send queue and are no longer in flight, read over
// windows of a given length, the best of the last couple of seconds kept.
// Short windows read a frame's burst (what the path takes in one, a shallow
// bottleneck its own rate) but also a token bucket's burst or a batch of
// late acknowledgements; windows of a few frame intervals read what the path
// carried, which neither inflates much.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace vesk {

class DrainMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Windows of a frame's burst, and of what the path carries.
  static constexpr std::chrono::milliseconds BURST_WINDOW{20};
  static constexpr std::chrono::milliseconds CARRIED_WINDOW{200};
  // How long the best rate is remembered.
  static constexpr std::chrono::seconds MEMORY{2};

  // `delivered`: bytes that have left the sender and the network so far
  // (only its differences count). `restart`: the count jumped for another
  // reason (datagrams dropped unsent), so no window spans this sample.
  // `window`: shortest window a rate is read over; longer gaps between
  // samples give longer windows.
  explicit DrainMeter(Clock::duration window = BURST_WINDOW) : window_(window) {}

  void sample(Clock::time_point now, std::int64_t delivered, bool restart = false);

  // Bytes a second, the best seen within MEMORY; none before a window has
  // been read.
  std::optional<double> rate(Clock::time_point now) const;
  // Bytes a second over the newest window alone, if one ended within a
  // window of `now`: what the path carries now, where the best of the last
  // seconds may still be a wider path's.
  std::optional<double> latest(Clock::time_point now) const;

 private:
  struct Point {
    Clock::time_point at;
    std::int64_t delivered;
  };
  struct Best {
    Clock::time_point since{};
    double rate = 0;
    bool seen = false;
  };
  Clock::duration window_;
  std::deque<Point> recent_;
  // The best of the current second and of the one before it.
  Best current_;
  Best previous_;
  std::optional<Clock::time_point> latest_at_;  // when the newest window ended
  double latest_rate_ = 0;
};

}  // namespace vesk

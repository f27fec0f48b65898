#pragma once

// What the path has been seen to deliver: the video sender's own count of
// bytes that left the send queue and are no longer in flight, read over
// short windows, the best of the last couple of seconds kept. Frames leave
// in bursts, so a window that holds one frame's delivery shows at least
// that much of the path; a shallow bottleneck shows its own rate.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace vesk {

class DrainMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Shortest window a rate is read over; longer gaps between samples give
  // longer windows.
  static constexpr std::chrono::milliseconds WINDOW{20};
  // How long the best rate is remembered.
  static constexpr std::chrono::seconds MEMORY{2};

  // `delivered`: bytes that have left the sender and the network so far
  // (only its differences count). `restart`: the count jumped for another
  // reason (datagrams dropped unsent), so no window spans this sample.
  void sample(Clock::time_point now, std::int64_t delivered, bool restart = false);

  // Bytes a second, the best seen within MEMORY; none before a window has
  // been read.
  std::optional<double> rate(Clock::time_point now) const;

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
  std::deque<Point> recent_;
  // The best of the current second and of the one before it.
  Best current_;
  Best previous_;
};

}  // namespace vesk

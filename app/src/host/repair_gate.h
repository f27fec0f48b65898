#pragma once

// Whether a delta frame goes a second time, so the viewer can fill what the
// first pass lost. A second pass costs the path as much as the first: it goes
// only while the path loses packets, no queue grows (the sender's or the
// path's), and, once repair has run a while, the path has been seen to carry
// the stream twice over. A queue that grows stops it at once and keeps it off
// for a while, longer each time it was the repair that filled the path, so
// losses the second copies cause themselves cannot keep it going.

#include <chrono>
#include <optional>

namespace vesk {

class RepairGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Off at least this long after a queue grew under repair; doubled each time
  // up to the longest, and back to the shortest after a long clean spell.
  static constexpr std::chrono::seconds SHORTEST_PAUSE{2};
  static constexpr std::chrono::seconds LONGEST_PAUSE{8};

  struct Path {
    bool losing = false;       // lost packets lately
    bool queue_grew = false;   // the sender's queue or the path's
    std::optional<double> drains;  // bytes a second the path has carried, if read
    double stream = 0;             // bytes a second of the stream itself
  };
  // One decision a frame; true: send the second pass.
  bool allow(Clock::time_point now, const Path& path);

 private:
  void pause(Clock::time_point now);

  Clock::duration pause_ = SHORTEST_PAUSE;
  std::optional<Clock::time_point> resume_at_;
  std::optional<Clock::time_point> running_since_;
  std::optional<Clock::time_point> last_repair_;
};

}  // namespace vesk

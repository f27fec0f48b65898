#include "app/src/host/repair_gate.h"

#include <algorithm>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Repair that has run this long has shown what the path carries with it.
constexpr auto SHOWN_AFTER = 500ms;
// Share of stream and repair together the path must have carried.
constexpr double CARRIED_SHARE = 0.9;
// Frames without a second pass for this long end a spell of repair.
constexpr auto SPELL_GAP = 1s;
// A spell this long without a growing queue makes the next pause short again.
constexpr auto CLEAN_SPELL = 10s;

}  // namespace

bool RepairGate::allow(Clock::time_point now, const Path& path) {
  if (last_repair_ && now - *last_repair_ > SPELL_GAP) running_since_.reset();
  const bool running = running_since_.has_value();
  if (path.queue_grew) {
    if (running) pause(now);
    return false;
  }
  if (resume_at_ && now < *resume_at_) return false;
  if (!path.losing) return false;
  if (running && now - *running_since_ >= SHOWN_AFTER && path.drains &&
      *path.drains < CARRIED_SHARE * 2 * path.stream) {
    pause(now);
    return false;
  }
  if (!running) running_since_ = now;
  if (now - *running_since_ >= CLEAN_SPELL) pause_ = SHORTEST_PAUSE;
  last_repair_ = now;
  return true;
}

void RepairGate::pause(Clock::time_point now) {
  resume_at_ = now + pause_;
  pause_ = std::min<Clock::duration>(pause_ * 2, LONGEST_PAUSE);
  running_since_.reset();
}

}  // namespace vesk

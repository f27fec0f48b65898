/*
 * Stands in for real input synthesis and keeps its lines in a Log held by shared pointer, so a
 * test can inspect them while the synthesizer is owned elsewhere.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/input/input_synthesizer.h"

namespace vesk::test {

// Records every operation as a text line; `fail_on` makes matching calls fail.
class RecordingSynthesizer : public InputSynthesizer {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    // Read under `mutex`, so take it to change this while calls may be running.
    std::string fail_on;  // prefix of calls that fail
    // Returns a copy, so the caller can read it while other threads keep recording.
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mutex);
      return calls;
    }
  };

  explicit RecordingSynthesizer(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  Status move_pointer(int32_t x, int32_t y) override;
  Status button(SynthButton button, bool pressed) override;
  Status scroll(int32_t amount, ScrollAxis axis) override;
  Status key(SynthKey key, bool pressed) override;
  Status char_key(char32_t c, bool pressed) override;
  Status text(std::string_view utf8) override;
  // Neither logged nor affected by `fail_on`.
  Result<DesktopPoint> pointer_position() override { return DesktopPoint{}; }

 private:
  Status record(std::string call);
  std::shared_ptr<Log> log_;
};

}  // namespace vesk::test

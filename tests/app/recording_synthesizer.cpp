/*
 * Turns each synthesizer operation into one line of text and passes it to record(), which appends
 * it to the shared log or fails it, so tests can compare input as plain strings.
 */
#include "tests/app/recording_synthesizer.h"

#include <fmt/format.h>

namespace vesk::test {

Status RecordingSynthesizer::record(std::string call) {
  std::lock_guard lock(log_->mutex);
  // The empty check comes first because every string starts with an empty prefix, which would fail
  // all calls. A failing call leaves no line in the log.
  if (!log_->fail_on.empty() && call.starts_with(log_->fail_on)) return Error("XTest reddetti");
  log_->calls.push_back(std::move(call));
  return ok_status();
}

Status RecordingSynthesizer::move_pointer(int32_t x, int32_t y) { return record(fmt::format("move {} {}", x, y)); }

Status RecordingSynthesizer::button(SynthButton b, bool pressed) {
  return record(fmt::format("button {} {}", static_cast<int>(b), pressed ? "down" : "up"));
}

Status RecordingSynthesizer::scroll(int32_t amount, ScrollAxis axis) {
  return record(fmt::format("scroll {} {}", axis == ScrollAxis::Vertical ? "v" : "h", amount));
}

Status RecordingSynthesizer::key(SynthKey k, bool pressed) {
  return record(fmt::format("key {} {}", static_cast<int>(k), pressed ? "down" : "up"));
}

Status RecordingSynthesizer::char_key(char32_t c, bool pressed) {
  // Pads to four hex digits: pressing U'a' gives "char U+0061 down".
  return record(fmt::format("char U+{:04X} {}", static_cast<std::uint32_t>(c), pressed ? "down" : "up"));
}

Status RecordingSynthesizer::text(std::string_view utf8) { return record(fmt::format("text {}", utf8)); }

}  // namespace vesk::test

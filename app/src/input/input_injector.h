#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/src/input/input_synthesizer.h"
#include "app/src/protocol/message.h"
#include "base/channel.h"
#include "base/error.h"

namespace vesk {

// Input events waiting for the injection thread; a viewer sending faster than
// the desktop takes them is held back on its stream rather than queued.
inline constexpr std::size_t INPUT_CHANNEL_CAPACITY = 256;
// Each wheel step is a round trip to the display: one event turns the wheel
// by at most this many steps either way.
inline constexpr std::int32_t MAX_WHEEL_STEPS = 100;
// Longest text one event types, in UTF-8 bytes; the rest is dropped.
inline constexpr std::size_t MAX_TYPED_TEXT_BYTES = 1024;

using InputSynthesizerFactory = std::function<Result<std::unique_ptr<InputSynthesizer>>()>;

// The part of the desktop the viewer's picture shows: pointer fractions are
// of its size and count from its top left corner.
struct MonitorArea {
  DesktopPoint origin;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Desktop pixel for a fraction of a size: rounded half away from zero in
// single precision, saturated to i32 (NaN gives 0). Not clamped.
std::int32_t scale_to_pixel(std::uint32_t size, float fraction);
// Truncated toward zero and saturated to i32; NaN gives 0.
std::int32_t saturate_to_i32(float value);
// `text` cut to at most `max_bytes`, at a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);
// The key a NamedKey presses; F with n outside 2..12 gives F1.
SynthKey synth_key_for(const NamedKey& key);

// Applies the viewer's input events to this desktop, pointer moves onto the
// shared monitor. Made, used and dropped on the injection thread.
class InputInjector {
 public:
  static Result<InputInjector> create(
      MonitorArea area, const InputSynthesizerFactory& make_synthesizer = create_input_synthesizer);

  // A failed operation is logged and the event dropped.
  void apply(const InputEvent& event);

 private:
  InputInjector(std::unique_ptr<InputSynthesizer> synth, MonitorArea area)
      : synth_(std::move(synth)), area_(area) {}
  Status apply_or_fail(const InputEvent& event);

  std::unique_ptr<InputSynthesizer> synth_;
  MonitorArea area_;
};

// The injection thread of a host session: applies each event from the input
// channel in order until the channel closes or `session_stop` is set; events
// still queued then are dropped, and keys and buttons still held are released
// with the synthesizer. If the synthesizer cannot be made it logs once and
// ends, which closes the channel for the sender.
void input_injector_thread(
    MonitorArea area, Receiver<InputEvent> events, std::shared_ptr<std::atomic<bool>> session_stop,
    const InputSynthesizerFactory& make_synthesizer = create_input_synthesizer);

}  // namespace vesk

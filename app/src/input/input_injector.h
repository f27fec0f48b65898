#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "app/src/input/held_input.h"
#include "app/src/input/input_synthesizer.h"
#include "app/src/protocol/message.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/guarded.h"

namespace vesk {

// Input events waiting for the injection thread; a viewer sending faster than
// the desktop takes them is held back on its stream rather than queued.
inline constexpr std::size_t INPUT_CHANNEL_CAPACITY = 256;
// Each wheel step is a round trip to the display: one event turns the wheel
// by at most this many steps either way.
inline constexpr std::int32_t MAX_WHEEL_STEPS = 100;
// Longest text one event types, in UTF-8 bytes; the rest is dropped.
inline constexpr std::size_t MAX_TYPED_TEXT_BYTES = 1024;
// A viewer heard from less recently than this is taken as gone: what it holds
// is let go, well before the connection's idle timeout ends the session. A
// live viewer is heard at least every SESSION_KEEP_ALIVE and a round trip;
// the limit leaves room for one keep-alive lost on a long path as well.
inline constexpr std::chrono::milliseconds VIEWER_SILENCE_LIMIT{5000};
// How often the injection thread looks at the session between events.
inline constexpr std::chrono::milliseconds INJECTOR_CHECK_INTERVAL{100};

using InputSynthesizerFactory = std::function<Result<std::unique_ptr<InputSynthesizer>>()>;

// The part of the desktop the viewer's picture shows: pointer fractions are
// of its size and count from its top left corner.
struct MonitorArea {
  DesktopPoint origin;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorArea&) const = default;
};

// The area as the capturer settles on it, read at every pointer move.
using SharedMonitorArea = std::shared_ptr<Guarded<MonitorArea>>;

// Desktop pixel for a fraction of a size: rounded half away from zero in
// single precision, saturated to i32 (NaN gives 0). A fraction within [0, 1]
// stays on the size's pixels (1 gives the last one); others are not clamped.
std::int32_t scale_to_pixel(std::uint32_t size, float fraction);
// Truncated toward zero and saturated to i32; NaN gives 0.
std::int32_t saturate_to_i32(float value);
// `text` cut to at most `max_bytes`, at a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);
// The key a NamedKey presses; F with n outside 2..12 gives F1.
SynthKey synth_key_for(const NamedKey& key);

// Applies the viewer's input events to this desktop, pointer moves onto the
// shared monitor. Keeps track of the buttons and keys it pressed: a release
// of one it does not hold is not applied, and whatever is still held when it
// goes is released. Made, used and dropped on the injection thread.
class InputInjector {
 public:
  static Result<InputInjector> create(
      SharedMonitorArea area, const InputSynthesizerFactory& make_synthesizer = create_input_synthesizer);
  static Result<InputInjector> create(
      MonitorArea area, const InputSynthesizerFactory& make_synthesizer = create_input_synthesizer);

  InputInjector(InputInjector&&) noexcept = default;
  InputInjector& operator=(InputInjector&&) = delete;
  ~InputInjector();

  // A failed operation is logged and the event dropped.
  void apply(const InputEvent& event);
  bool holds_input() const { return !held_.empty(); }
  // Releases every button and key still held; a failure is logged.
  void release_held();

 private:
  InputInjector(std::unique_ptr<InputSynthesizer> synth, SharedMonitorArea area)
      : synth_(std::move(synth)), area_(std::move(area)) {}
  Status apply_or_fail(const InputEvent& event);
  // Presses or releases through the synthesizer, keeping track of it.
  Status press_or_release(const HeldControl& control, bool pressed);
  Status operate(const HeldControl& control, bool pressed);

  std::unique_ptr<InputSynthesizer> synth_;
  SharedMonitorArea area_;
  HeldInput held_;
};

// What the injection thread shares with its session.
struct InjectorShared {
  std::shared_ptr<std::atomic<bool>> session_stop;
  SharedMonitorArea area;
  // When anything last came from the viewer; written by the session.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> last_heard;
};

// The injection thread of a host session: applies each event from the input
// channel in order until the channel closes or `session_stop` is set; events
// still queued then are dropped. Whatever the viewer holds is released when
// the thread ends, and as soon as the viewer has been silent for
// VIEWER_SILENCE_LIMIT (a viewer that comes back presses again). `finished`
// is dropped once that is done and the thread ends. If the synthesizer
// cannot be made it logs once and ends, which closes the channel for the
// sender.
void input_injector_thread(Receiver<InputEvent> events, InjectorShared shared,
                           const InputSynthesizerFactory& make_synthesizer = create_input_synthesizer,
                           Sender<std::monostate> finished = {});

}  // namespace vesk

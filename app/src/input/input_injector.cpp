/*
 * Turns a viewer's input events into calls on an InputSynthesizer. The thread function makes the
 * injector, waits for events with a time limit and passes each to apply, which picks a handler by
 * event type, converts fractions, scroll amounts and keys, and logs failures. Button and key
 * events go through press_or_release, which keeps held_ in step with what the synthesizer
 * accepted. That list decides which releases are passed on and what is let go on viewer silence or
 * destruction.
 */
#include "app/src/input/input_injector.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"

namespace vesk {
namespace {

constexpr float kI32Bound = 2147483648.0f;  // 2^31, exactly representable

// Expects a value already rounded or truncated. The range checks come before the cast because
// casting a float outside the i32 range is undefined behaviour.
std::int32_t saturate_whole(float whole) {
  if (std::isnan(whole)) return 0;
  // The largest i32 has no exact float, so the test is against 2^31 with >=. On the negative side
  // -2^31 is itself a valid i32, hence the strict comparison below.
  if (whole >= kI32Bound) return std::numeric_limits<std::int32_t>::max();
  if (whole < -kI32Bound) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(whole);
}

// -v without overflow at the smallest i32.
std::int32_t negate_saturating(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -v;
}

// Desktop coordinate of a pixel `offset` from `origin`, saturated to i32.
std::int32_t from_origin(std::int32_t origin, std::int32_t offset) {
  // Added in 64 bits, so an origin of 2147483647 with offset 1 clamps instead of overflowing.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      std::int64_t{origin} + offset, std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int32_t>::max()));
}

std::int32_t wheel_steps(std::int32_t steps) { return std::clamp(steps, -MAX_WHEEL_STEPS, MAX_WHEEL_STEPS); }

SynthButton synth_button(Button b) {
  switch (b) {
    case Button::Right: return SynthButton::Right;
    case Button::Middle: return SynthButton::Middle;
    case Button::Left: break;
  }
  return SynthButton::Left;
}

// Joins several lambdas into one callable, so std::visit picks the handler by the type the variant
// holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::int32_t scale_to_pixel(std::uint32_t size, float fraction) {
  // With size 1920, fraction 0.5 gives 960 and 1.0 gives 1920, which the check below turns into
  // 1919. Size 0 skips that check and stays 0 instead of becoming -1.
  const std::int32_t pixel = saturate_whole(std::round(static_cast<float>(size) * fraction));
  // The far edge of the picture is the last pixel, not the next monitor's first.
  if (size > 0 && fraction >= 0.0f && fraction <= 1.0f) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(pixel, std::int64_t{size} - 1));
  }
  return pixel;
}

std::int32_t saturate_to_i32(float value) { return saturate_whole(std::trunc(value)); }

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte to be dropped, so the cut is clean once that byte starts a
  // character. For "aé" (3 bytes) and a limit of 2, byte 2 is a continuation, so end moves to 1
  // and "a" remains.
  std::size_t end = max_bytes;
  // Back off continuation bytes (10xxxxxx) so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

SynthKey synth_key_for(const NamedKey& key) {
  switch (key.code) {
    case NamedKeyCode::Enter: return SynthKey::Return;
    case NamedKeyCode::Backspace: return SynthKey::Backspace;
    case NamedKeyCode::Tab: return SynthKey::Tab;
    case NamedKeyCode::Escape: return SynthKey::Escape;
    case NamedKeyCode::Space: return SynthKey::Space;
    case NamedKeyCode::Delete: return SynthKey::Delete;
    case NamedKeyCode::Home: return SynthKey::Home;
    case NamedKeyCode::End: return SynthKey::End;
    case NamedKeyCode::PageUp: return SynthKey::PageUp;
    case NamedKeyCode::PageDown: return SynthKey::PageDown;
    case NamedKeyCode::ArrowUp: return SynthKey::Up;
    case NamedKeyCode::ArrowDown: return SynthKey::Down;
    case NamedKeyCode::ArrowLeft: return SynthKey::Left;
    case NamedKeyCode::ArrowRight: return SynthKey::Right;
    case NamedKeyCode::Shift: return SynthKey::Shift;
    case NamedKeyCode::Control: return SynthKey::Control;
    case NamedKeyCode::Alt: return SynthKey::Alt;
    case NamedKeyCode::Meta: return SynthKey::Meta;
    case NamedKeyCode::CapsLock: return SynthKey::CapsLock;
    case NamedKeyCode::F: break;
  }
  const unsigned n = key.function_number;
  // function_key does not check its range; n = 0 would land on CapsLock, the value before F1.
  return function_key(n >= 2 && n <= 12 ? n : 1);
}

Result<InputInjector> InputInjector::create(SharedMonitorArea area,
                                            const InputSynthesizerFactory& make_synthesizer) {
  auto synth = make_synthesizer();
  if (!synth) {
    // The message is built before the error is moved out on the next line.
    const std::string text = fmt::format("{} başlatılamadı: {}", INPUT_SYNTHESIZER_NAME, synth.error().message());
    return std::move(synth).error().context(text);
  }
  return InputInjector(std::move(synth).value(), std::move(area));
}

Result<InputInjector> InputInjector::create(MonitorArea area, const InputSynthesizerFactory& make_synthesizer) {
  return create(std::make_shared<Guarded<MonitorArea>>(area), make_synthesizer);
}

InputInjector::~InputInjector() {
  // A moved-from injector has a null synth_ and nothing to release.
  if (synth_) release_held();
}

void InputInjector::apply(const InputEvent& event) {
  if (Status s = apply_or_fail(event); !s) log::input().warn("girdi uygulanamadı: {}", s.error().message());
}

void InputInjector::release_held() {
  // take_all empties held_ before the first release, so a release that fails here is not tried
  // again. Last pressed goes first: with Control then C held, C is let go before Control.
  for (const HeldControl& control : held_.take_all()) {
    if (Status s = operate(control, false); !s) {
      log::input().warn("girdi uygulanamadı: {}", s.error().message());
    }
  }
}

Status InputInjector::operate(const HeldControl& control, bool pressed) {
  return std::visit(Overloaded{[&](SynthButton b) { return synth_->button(b, pressed); },
                               [&](SynthKey k) { return synth_->key(k, pressed); },
                               [&](char32_t c) { return synth_->char_key(c, pressed); }},
                    control);
}

Status InputInjector::press_or_release(const HeldControl& control, bool pressed) {
  // Only what this injector pressed is released: the viewer's release of a
  // control let go already (or never pressed) leaves the desktop alone.
  if (!pressed && !held_.contains(control)) return ok_status();
  // Tracking changes only after the synthesizer succeeds. A failed press is not recorded as held,
  // and a failed release stays in held_ for release_held to try later. A repeated press is sent on
  // again but listed once.
  VESK_TRY(operate(control, pressed));
  if (pressed) {
    held_.pressed(control);
  } else {
    held_.released(control);
  }
  return ok_status();
}

Status InputInjector::apply_or_fail(const InputEvent& event) {
  return std::visit(
      Overloaded{
          [&](const InputEvent::MouseMove& m) {
            // One copy serves both axes, so origin and size belong together even if the area
            // changes meanwhile. For origin x 1920 and width 1920, a fraction of 0.5 gives 1920 +
            // 960 = 2880.
            const MonitorArea area = area_->get();
            return synth_->move_pointer(
                from_origin(area.origin.x, scale_to_pixel(area.width, m.x)),
                from_origin(area.origin.y, scale_to_pixel(area.height, m.y)));
          },
          [&](const InputEvent::MouseButton& b) { return press_or_release(synth_button(b.button), b.pressed); },
          [&](const InputEvent::Scroll& s) -> Status {
            // A NaN counts as movement and scrolls by 0.
            if (!(s.dy == 0.0f))
              VESK_TRY(synth_->scroll(wheel_steps(negate_saturating(saturate_to_i32(s.dy))), ScrollAxis::Vertical));
            // Only the vertical sign is flipped: dy = 3 becomes -3 steps, wheel up, while dx = 3
            // stays 3, wheel right. An amount such as 0.4 truncates to 0 steps.
            if (!(s.dx == 0.0f)) VESK_TRY(synth_->scroll(wheel_steps(saturate_to_i32(s.dx)), ScrollAxis::Horizontal));
            return ok_status();
          },
          [&](const InputEvent::Key& k) {
            return std::visit(Overloaded{[&](char32_t c) { return press_or_release(c, k.pressed); },
                                         [&](const NamedKey& n) { return press_or_release(synth_key_for(n), k.pressed); }},
                              k.key);
          },
          [&](const InputEvent::Text& t) { return synth_->text(cut_utf8(t.text, MAX_TYPED_TEXT_BYTES)); },
      },
      event.event);
}

void input_injector_thread(Receiver<InputEvent> events, InjectorShared shared,
                           const InputSynthesizerFactory& make_synthesizer, Sender<std::monostate> finished) {
  {
    // Made here rather than passed in, because the synthesizer has to live on a single thread.
    auto injector = InputInjector::create(shared.area, make_synthesizer);
    if (!injector) {
      log::net().warn("injector kurulamadı: {}", injector.error().message());
      return;
    }
    for (;;) {
      std::optional<InputEvent> event;
      // The time limit lets the loop notice a stop request or a silent viewer even when no event
      // arrives.
      const TryReceive got = events.blocking_receive_for(event, INJECTOR_CHECK_INTERVAL);
      // Input left over when the session has ended is not applied.
      if (got == TryReceive::Closed || shared.session_stop->load()) break;
      if (got == TryReceive::Received) {
        injector->apply(*event);
        continue;
      }
      // Reached only when the wait ran out without an event.
      const auto silent_for = std::chrono::steady_clock::now() - shared.last_heard->load();
      // Once released, holds_input is false, so one silence is handled and logged once, not at
      // every check.
      if (injector->holds_input() && silent_for >= VIEWER_SILENCE_LIMIT) {
        log::net().info("izleyici {} ms sessiz: basılı tuşlar ve düğmeler bırakıldı",
                        std::chrono::duration_cast<std::chrono::milliseconds>(silent_for).count());
        injector->release_held();
      }
    }
  }  // the injector releases what is still held
  // The block above has to close first: its end runs the injector's destructor, so the releases
  // have been attempted by the time the other side sees this sender go.
  finished = {};
}

}  // namespace vesk

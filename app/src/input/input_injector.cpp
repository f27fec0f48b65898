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

std::int32_t saturate_whole(float whole) {
  if (std::isnan(whole)) return 0;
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

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::int32_t scale_to_pixel(std::uint32_t size, float fraction) {
  return saturate_whole(std::round(static_cast<float>(size) * fraction));
}

std::int32_t saturate_to_i32(float value) { return saturate_whole(std::trunc(value)); }

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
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
  return function_key(n >= 2 && n <= 12 ? n : 1);
}

Result<InputInjector> InputInjector::create(MonitorArea area,
                                            const InputSynthesizerFactory& make_synthesizer) {
  auto synth = make_synthesizer();
  if (!synth) {
    const std::string text = fmt::format("{} başlatılamadı: {}", INPUT_SYNTHESIZER_NAME, synth.error().message());
    return std::move(synth).error().context(text);
  }
  return InputInjector(std::move(synth).value(), area);
}

void InputInjector::apply(const InputEvent& event) {
  if (Status s = apply_or_fail(event); !s) log::input().warn("girdi uygulanamadı: {}", s.error().message());
}

Status InputInjector::apply_or_fail(const InputEvent& event) {
  return std::visit(
      Overloaded{
          [&](const InputEvent::MouseMove& m) {
            return synth_->move_pointer(
                from_origin(area_.origin.x, scale_to_pixel(area_.width, m.x)),
                from_origin(area_.origin.y, scale_to_pixel(area_.height, m.y)));
          },
          [&](const InputEvent::MouseButton& b) { return synth_->button(synth_button(b.button), b.pressed); },
          [&](const InputEvent::Scroll& s) -> Status {
            // A NaN counts as movement and scrolls by 0.
            if (!(s.dy == 0.0f))
              VESK_TRY(synth_->scroll(wheel_steps(negate_saturating(saturate_to_i32(s.dy))), ScrollAxis::Vertical));
            if (!(s.dx == 0.0f)) VESK_TRY(synth_->scroll(wheel_steps(saturate_to_i32(s.dx)), ScrollAxis::Horizontal));
            return ok_status();
          },
          [&](const InputEvent::Key& k) {
            return std::visit(Overloaded{[&](char32_t c) { return synth_->char_key(c, k.pressed); },
                                         [&](const NamedKey& n) { return synth_->key(synth_key_for(n), k.pressed); }},
                              k.key);
          },
          [&](const InputEvent::Text& t) { return synth_->text(cut_utf8(t.text, MAX_TYPED_TEXT_BYTES)); },
      },
      event.event);
}

void input_injector_thread(MonitorArea area, Receiver<InputEvent> events,
                           std::shared_ptr<std::atomic<bool>> session_stop,
                           const InputSynthesizerFactory& make_synthesizer) {
  auto injector = InputInjector::create(area, make_synthesizer);
  if (!injector) {
    log::net().warn("injector kurulamadı: {}", injector.error().message());
    return;
  }
  // Input left over when the session has ended is not applied.
  while (auto event = events.blocking_receive()) {
    if (session_stop->load()) return;
    injector->apply(*event);
  }
}

}  // namespace vesk

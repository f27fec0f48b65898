/*
 * Plays pointer, wheel and keyboard input into an X display through the XTEST extension. Buttons
 * and motion go straight to fake, while keys are first resolved to a keycode: stroke_for refreshes
 * the cached keyboard map, searches it and, if no key has the symbol, binds it to a keycode that
 * was empty at start. press_or_release then sends the stroke and records the keycode as held. The
 * held sets keep a pressed spare from being rebound and tell the destructor what to release before
 * it removes the bindings.
 */
#include "app/src/input/x11_input_synthesizer.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "hwvideo/src/capture/x11_connection.h"

namespace vesk {
namespace {

constexpr xcb_keysym_t NO_SYMBOL = 0;
constexpr xcb_keysym_t KEYSYM_SHIFT_L = 0xffe1;

// Core protocol button numbers.
constexpr uint8_t BUTTON_LEFT = 1, BUTTON_MIDDLE = 2, BUTTON_RIGHT = 3;
// The core protocol has no wheel event; one wheel step is a press and release of one of these
// buttons.
constexpr uint8_t WHEEL_UP = 4, WHEEL_DOWN = 5, WHEEL_LEFT = 6, WHEEL_RIGHT = 7;

xcb_keysym_t keysym_of(SynthKey key) {
  switch (key) {
    case SynthKey::Return: return 0xff0d;
    case SynthKey::Backspace: return 0xff08;
    case SynthKey::Tab: return 0xff09;
    case SynthKey::Escape: return 0xff1b;
    case SynthKey::Space: return 0x0020;
    case SynthKey::Delete: return 0xffff;
    case SynthKey::Home: return 0xff50;
    case SynthKey::End: return 0xff57;
    case SynthKey::PageUp: return 0xff55;
    case SynthKey::PageDown: return 0xff56;
    case SynthKey::Up: return 0xff52;
    case SynthKey::Down: return 0xff54;
    case SynthKey::Left: return 0xff51;
    case SynthKey::Right: return 0xff53;
    case SynthKey::Shift: return KEYSYM_SHIFT_L;
    case SynthKey::Control: return 0xffe3;
    case SynthKey::Alt: return 0xffe9;
    case SynthKey::Meta: return 0xffeb;  // Super_L
    case SynthKey::CapsLock: return 0xffe5;
    // Depends on F1 to F12 being contiguous in SynthKey: F5 is 4 past F1 and gives 0xffc2. A new
    // enumerator without a case of its own would also end up here.
    default:
      // F1 is 0xffbe and the rest follow it.
      return 0xffbe + (static_cast<xcb_keysym_t>(key) - static_cast<xcb_keysym_t>(SynthKey::F1));
  }
}

uint8_t button_number(SynthButton button) {
  switch (button) {
    case SynthButton::Left: return BUTTON_LEFT;
    case SynthButton::Middle: return BUTTON_MIDDLE;
    case SynthButton::Right: return BUTTON_RIGHT;
  }
  return BUTTON_LEFT;
}

// X carries pointer coordinates in 16 bits. Clamping turns 40000 into 32767, where a plain cast
// would wrap to -25536.
int16_t to_coordinate(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(),
                                                 std::numeric_limits<int16_t>::max()));
}

std::string code_point_text(char32_t c) {
  // Large enough for any 32-bit value: "U+", eight hex digits and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// Control characters that have keys of their own.
std::optional<xcb_keysym_t> control_keysym(char32_t c) {
  switch (c) {
    case U'\b': return 0xff08;
    case U'\t': return 0xff09;
    case U'\n':
    case U'\r': return 0xff0d;
    case 0x1b: return 0xff1b;
    default: return std::nullopt;
  }
}

Result<std::vector<char32_t>> decode_text(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    // The whole text is decoded before anything is typed, so text with invalid UTF-8 types nothing
    // at all rather than its first part.
    if (!step.valid) return Error("invalid UTF-8 text");
    out.push_back(step.code_point);
    pos += step.length;
  }
  return out;
}

struct KeyStroke {
  // The physical key to press; shift is set when the wanted symbol sits on its second level.
  xcb_keycode_t code = 0;
  bool shift = false;
};

// The core keyboard map: keysyms per keycode, levels 1 and 2 of group 1 first.
class KeyboardMap {
 public:
  static Result<KeyboardMap> load(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    KeyboardMap map;
    map.min_ = setup->min_keycode;
    // Both ends are included: keycodes 8 to 255 make 248, which still fits the request's 8-bit
    // count.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    VESK_TRY_ASSIGN(auto reply, wait_reply(xcb_get_keyboard_mapping_reply, c,
                                           xcb_get_keyboard_mapping(c, setup->min_keycode,
                                                                    static_cast<uint8_t>(count))));
    map.per_code_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    // The symbols lie inside the reply's memory, so they are copied to outlive it.
    map.syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return map;
  }

  // An empty map has no symbols per keycode; the check avoids dividing by zero.
  int codes() const { return per_code_ == 0 ? 0 : static_cast<int>(syms_.size() / per_code_); }
  xcb_keycode_t code_at(int index) const { return static_cast<xcb_keycode_t>(min_ + index); }
  // The symbols are one flat array with a row per keycode: at 7 per keycode, index 2 and level 1
  // read element 15. The caller keeps index below codes(), while a level beyond the row reads as
  // no symbol.
  xcb_keysym_t sym(int index, int level) const {
    return level < per_code_ ? syms_[static_cast<size_t>(index) * per_code_ + level] : NO_SYMBOL;
  }
  bool empty_at(int index) const {
    for (int l = 0; l < per_code_; ++l) {
      if (sym(index, l) != NO_SYMBOL) return false;
    }
    return true;
  }

  // True when the keycode has no symbol, or only `bound` on its first levels.
  bool holds_only(xcb_keycode_t code, xcb_keysym_t bound) const {
    // Taken as int, so a keycode below the map's first gives a negative index and is refused.
    const int index = code - min_;
    if (index < 0 || index >= codes()) return false;
    for (int l = 0; l < per_code_; ++l) {
      const xcb_keysym_t s = sym(index, l);
      if (s != NO_SYMBOL && s != bound) return false;
    }
    return true;
  }

  // The key that gives a symbol matching `want` on level 1, else on level 2.
  template <typename Match>
  std::optional<KeyStroke> find(Match want) const {
    // Level is the outer loop, so a key that needs no Shift wins wherever it is in the map. If one
    // key holds a and A, looking for A fails on level 1 and returns that key with shift set on
    // level 2.
    for (int level = 0; level < 2; ++level) {
      for (int i = 0; i < codes(); ++i) {
        const xcb_keysym_t s = sym(i, level);
        // A one-symbol key gives the same symbol on level 2.
        if (s != NO_SYMBOL && want(s)) return KeyStroke{code_at(i), level == 1 && sym(i, 0) != s};
      }
    }
    return std::nullopt;
  }

 private:
  uint8_t min_ = 8;
  uint8_t per_code_ = 0;
  std::vector<xcb_keysym_t> syms_;
};

// A spare keycode and what it is bound to now.
struct SpareKey {
  xcb_keycode_t code = 0;
  // What this synthesizer last put on the keycode; NO_SYMBOL until the first binding.
  xcb_keysym_t bound = NO_SYMBOL;
  // Value of use_clock_ at the last binding or stroke. Zero means unused, so fresh keycodes are
  // chosen before any is rebound.
  uint64_t last_use = 0;
};

class X11InputSynthesizer final : public InputSynthesizer {
 public:
  static Result<std::unique_ptr<X11InputSynthesizer>> create(const std::string& display_name) {
    VESK_TRY_ASSIGN(X11Connection conn, X11Connection::open(display_name));
    xcb_connection_t* c = conn.get();
    auto version_cookie = xcb_test_get_version(c, 2, 2);
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (xtest == nullptr || !xtest->present) return Error("XTEST extension missing");
    VESK_TRY(wait_reply(xcb_test_get_version_reply, c, version_cookie));
    VESK_TRY_ASSIGN(KeyboardMap map, KeyboardMap::load(c));
    std::unique_ptr<X11InputSynthesizer> synth(new X11InputSynthesizer(std::move(conn), std::move(map)));
    // Only keycodes without any symbol become spares, so binding them takes nothing from the
    // user's layout. If there are none, symbols missing from the layout cannot be typed.
    for (int i = 0; i < synth->map_.codes(); ++i) {
      if (synth->map_.empty_at(i)) synth->spares_.push_back(SpareKey{synth->map_.code_at(i)});
    }
    return synth;
  }

  X11InputSynthesizer(const X11InputSynthesizer&) = delete;
  X11InputSynthesizer& operator=(const X11InputSynthesizer&) = delete;

  // Keys are released before the bindings go, since a held key may be on a spare keycode. Failures
  // are ignored because a destructor has no way to return them.
  ~X11InputSynthesizer() override {
    xcb_connection_t* c = conn_.get();
    for (xcb_keycode_t code : std::set<xcb_keycode_t>(held_keys_)) {
      xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, conn_.root(), 0, 0, 0);
    }
    for (uint8_t button : std::set<uint8_t>(held_buttons_)) {
      xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, conn_.root(), 0, 0, 0);
    }
    (void)refresh_map();
    // The map was refreshed just before, so a keycode that has since been given other symbols is
    // recognised and left alone.
    for (const SpareKey& spare : spares_) {
      if (spare.bound != NO_SYMBOL && map_.holds_only(spare.code, spare.bound)) (void)bind(spare.code, NO_SYMBOL);
    }
    // The reply itself is not used. Waiting for it sends the queued requests and shows that the
    // server has worked through them before the connection closes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  Status move_pointer(int32_t x, int32_t y) override {
    // For motion, a detail of 0 makes the coordinates absolute rather than relative.
    return fake(XCB_MOTION_NOTIFY, 0, to_coordinate(x), to_coordinate(y));
  }

  Status button(SynthButton button, bool pressed) override {
    const uint8_t number = button_number(button);
    // The held set changes only after the server accepts the event, so a refused press is not
    // released later.
    VESK_TRY(fake(pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number));
    if (pressed) {
      held_buttons_.insert(number);
    } else {
      held_buttons_.erase(number);
    }
    return ok_status();
  }

  Status scroll(int32_t amount, ScrollAxis axis) override {
    const bool vertical = axis == ScrollAxis::Vertical;
    // An amount of 0 also picks a button here, but the loop then runs zero times.
    const uint8_t number = amount > 0 ? (vertical ? WHEEL_DOWN : WHEEL_RIGHT) : (vertical ? WHEEL_UP : WHEEL_LEFT);
    // Negated as unsigned 64-bit, so even the smallest i32 gives 2147483648 without overflow. An
    // amount of -3 on the vertical axis becomes three clicks of WHEEL_UP.
    const uint64_t steps = amount < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(amount))
                                      : static_cast<uint64_t>(amount);
    for (uint64_t i = 0; i < steps; ++i) {
      VESK_TRY(fake(XCB_BUTTON_PRESS, number));
      VESK_TRY(fake(XCB_BUTTON_RELEASE, number));
    }
    return ok_status();
  }

  Status key(SynthKey key, bool pressed) override {
    const xcb_keysym_t sym = keysym_of(key);
    VESK_TRY_ASSIGN(KeyStroke stroke, stroke_for(sym, [sym](xcb_keysym_t s) { return s == sym; }));
    // Named keys are pressed as they are, whatever level they sit on.
    stroke.shift = false;
    return press_or_release(stroke, pressed);
  }

  Status char_key(char32_t c, bool pressed) override {
    VESK_TRY_ASSIGN(KeyStroke stroke, stroke_for_char(c));
    return press_or_release(stroke, pressed);
  }

  Status text(std::string_view utf8) override {
    VESK_TRY_ASSIGN(auto chars, decode_text(utf8));
    // Each character is released before the next is looked up, so its spare keycode is free again
    // and a text may use more unusual characters than there are spares. An error stops here, with
    // the earlier characters already typed.
    for (char32_t c : chars) {
      VESK_TRY_ASSIGN(KeyStroke stroke, stroke_for_char(c));
      VESK_TRY(press_or_release(stroke, true));
      VESK_TRY(press_or_release(stroke, false));
    }
    return ok_status();
  }

  Result<DesktopPoint> pointer_position() override {
    VESK_TRY_ASSIGN(auto reply,
                    wait_reply(xcb_query_pointer_reply, conn_.get(), xcb_query_pointer(conn_.get(), conn_.root())));
    // On another screen the coordinates would be relative to that screen's root, not ours.
    if (!reply->same_screen) return Error("the pointer is on another screen");
    return DesktopPoint{reply->root_x, reply->root_y};
  }

 private:
  X11InputSynthesizer(X11Connection conn, KeyboardMap map) : conn_(std::move(conn)), map_(std::move(map)) {}

  Status fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    xcb_connection_t* c = conn_.get();
    // The checked form brings a refusal back as this call's error; an unchecked one would turn up
    // in the event queue, which refresh_map discards.
    return check_request(c, xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, conn_.root(), x, y, 0));
  }

  // Takes in keyboard map changes (layout switches, our own bindings).
  Status refresh_map() {
    xcb_connection_t* c = conn_.get();
    bool changed = false;
    // Empties the queue without blocking. Several changes lead to a single reload, and events of
    // other kinds are dropped.
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
      // The top bit only marks events sent by another client, so it is masked off before
      // comparing.
      if ((event->response_type & 0x7f) != XCB_MAPPING_NOTIFY) continue;
      const auto* notify = reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
      if (notify->request == XCB_MAPPING_KEYBOARD) changed = true;
    }
    // A broken connection also makes the poll return null; this tells it apart from an empty
    // queue.
    VESK_TRY(conn_.check());
    if (!changed) return ok_status();
    VESK_TRY_ASSIGN(map_, KeyboardMap::load(c));
    return ok_status();
  }

  // match decides which existing key will do, while sym is what gets bound if none does. match may
  // accept more symbols than sym alone.
  template <typename Match>
  Result<KeyStroke> stroke_for(xcb_keysym_t sym, Match match) {
    // Refreshed before each search, because a layout switch can move a symbol to another keycode.
    VESK_TRY(refresh_map());
    if (auto found = map_.find(match)) return *found;
    return bind_spare(sym);
  }

  Result<KeyStroke> stroke_for_char(char32_t c) {
    // Checked first, because the test below refuses everything under 0x20, including tab and
    // newline.
    if (auto sym = control_keysym(c)) {
      return stroke_for(*sym, [s = *sym](xcb_keysym_t k) { return k == s; });
    }
    const xcb_keysym_t sym = xkb_utf32_to_keysym(c);
    if (sym == NO_SYMBOL || c < 0x20 || c == 0x7f) return Error("no key for " + code_point_text(c));
    // Compared by character rather than keysym, as several keysyms can stand for one character:
    // the digit 5 and the keypad 5 both match '5'.
    return stroke_for(sym, [c](xcb_keysym_t k) { return xkb_keysym_to_utf32(k) == c; });
  }

  // Puts the symbol on the least recently used spare keycode that is not held.
  Result<KeyStroke> bind_spare(xcb_keysym_t sym) {
    SpareKey* chosen = nullptr;
    for (SpareKey& spare : spares_) {
      // Rebinding a keycode that is down would change the symbol of a key still being held.
      if (held_keys_.count(spare.code) != 0) continue;
      // A layout loaded since we started may have taken the keycode.
      if (!map_.holds_only(spare.code, spare.bound)) continue;
      // The strict comparison leaves ties to the earlier spare, so unused ones are taken in
      // keycode order.
      if (chosen == nullptr || spare.last_use < chosen->last_use) chosen = &spare;
    }
    if (chosen == nullptr) return Error("no spare keycode for keysym " + std::to_string(sym));
    VESK_TRY(bind(chosen->code, sym));
    // Recorded only once the server has accepted it; holds_only compares against this value to
    // tell our binding from someone else's.
    chosen->bound = sym;
    chosen->last_use = ++use_clock_;
    // The server announces our own change as well. Reading that now reloads the map, so the next
    // search finds the symbol instead of binding it a second time.
    VESK_TRY(refresh_map());
    return KeyStroke{chosen->code, false};
  }

  Status bind(xcb_keycode_t code, xcb_keysym_t sym) {
    xcb_connection_t* c = conn_.get();
    // Both levels, so a held Shift does not change the symbol.
    const xcb_keysym_t syms[2] = {sym, sym};
    // One keycode with two symbols; NO_SYMBOL in both places clears the keycode.
    return check_request(c, xcb_change_keyboard_mapping_checked(c, 1, code, 2, syms));
  }

  Status press_or_release(const KeyStroke& stroke, bool pressed) {
    // Releases count as use too, so a spare that was just let go is among the last to be rebound.
    for (SpareKey& spare : spares_) {
      if (spare.code == stroke.code) spare.last_use = ++use_clock_;
    }
    if (!pressed) {
      VESK_TRY(fake(XCB_KEY_RELEASE, stroke.code));
      held_keys_.erase(stroke.code);
      return ok_status();
    }
    std::optional<xcb_keycode_t> shift;
    if (stroke.shift) {
      auto found = map_.find([](xcb_keysym_t s) { return s == KEYSYM_SHIFT_L; });
      if (!found) return Error("no Shift key in the keyboard map");
      // A Shift already held through this synthesizer is left alone; pressing and releasing it
      // here would let go of the user's own.
      if (held_keys_.count(found->code) == 0) shift = found->code;
    }
    if (shift) VESK_TRY(fake(XCB_KEY_PRESS, *shift));
    // The result is kept rather than returned at once, so the temporary Shift goes up even if the
    // key press fails. For a shifted symbol the order is Shift down, key down, Shift up, and the
    // key stays down until its own release.
    Status pressed_key = fake(XCB_KEY_PRESS, stroke.code);
    if (pressed_key) held_keys_.insert(stroke.code);
    if (shift) VESK_TRY(fake(XCB_KEY_RELEASE, *shift));
    return pressed_key;
  }

  X11Connection conn_;
  KeyboardMap map_;
  std::vector<SpareKey> spares_;
  // Keycodes, not symbols: a and A on the same key share one entry.
  std::set<xcb_keycode_t> held_keys_;
  std::set<uint8_t> held_buttons_;
  // Counts uses instead of measuring time; it is raised before each assignment, so a spare that
  // has been used is above 0.
  uint64_t use_clock_ = 0;
};

}  // namespace

Result<std::unique_ptr<InputSynthesizer>> create_x11_input_synthesizer(const std::string& display_name) {
  VESK_TRY_ASSIGN(auto synth, X11InputSynthesizer::create(display_name));
  // The caller owns the synthesizer through the interface, whose virtual destructor leads to the
  // cleanup above.
  return std::unique_ptr<InputSynthesizer>(std::move(synth));
}

Result<std::unique_ptr<InputSynthesizer>> create_input_synthesizer() { return create_x11_input_synthesizer({}); }

}  // namespace vesk

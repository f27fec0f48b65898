// The viewer's input queue between the window and the session's input task.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/src/viewer/viewer_state.h"

namespace vesk {
namespace {

InputEvent move(float f) { return InputEvent{InputEvent::MouseMove{f, f}}; }
InputEvent key(bool pressed, NamedKeyCode code = NamedKeyCode::Enter) {
  return InputEvent{InputEvent::Key{NamedKey{code, 0}, pressed}};
}
InputEvent button(bool pressed, Button which = Button::Left) {
  return InputEvent{InputEvent::MouseButton{which, pressed}};
}
InputEvent scroll(float dx, float dy) { return InputEvent{InputEvent::Scroll{dx, dy}}; }
InputEvent text(const std::string& t) { return InputEvent{InputEvent::Text{t}}; }

// Takes events until try_receive answers anything but Received, so an empty queue ends the loop
// and gives an empty vector. The result is in queue order, oldest first.
std::vector<InputEvent> drain(Receiver<InputEvent>& rx) {
  std::vector<InputEvent> out;
  std::optional<InputEvent> event;
  while (rx.try_receive(event) == TryReceive::Received) out.push_back(std::move(*event));
  return out;
}

// Nothing is received until all of a case's events are sent, so each event meets the ones still
// waiting before it. A new move or wheel turn can only merge with the newest waiting event. In
// "press between moves" 0.3 replaces 0.2, but 0.1 stays ahead of the key press, so the press keeps
// the pointer position it was made at.
TEST(ViewerInputQueue, WaitingMovesAndWheelTurnsFoldOthersKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<InputEvent> sent;
    std::vector<InputEvent> queued;
  };
  // Wheel turns are summed per axis: 0 + 0.5 - 1 = -0.5 and 1 + 2 - 0.25 = 2.75. These fractions
  // are exact in binary, so comparing floats for equality is sound here.
  const Case cases[] = {
      {"moves", {move(0.1f), move(0.2f), move(0.3f)}, {move(0.3f)}},
      {"press between moves", {move(0.1f), key(true), move(0.2f), move(0.3f), key(false)},
       {move(0.1f), key(true), move(0.3f), key(false)}},
      {"keys", {key(true), key(false), key(true)}, {key(true), key(false), key(true)}},
      {"wheel turns add up", {scroll(0, 1), scroll(0.5f, 2), scroll(-1, -0.25f)}, {scroll(-0.5f, 2.75f)}},
      {"a move between wheel turns", {scroll(0, 1), move(0.4f), scroll(0, 1)},
       {scroll(0, 1), move(0.4f), scroll(0, 1)}},
      {"a button between wheel turns", {scroll(0, 1), button(true), button(false), scroll(0, 2), scroll(0, 3)},
       {scroll(0, 1), button(true), button(false), scroll(0, 5)}},
      {"a move after a wheel turn", {scroll(0, 1), move(0.1f), move(0.2f)}, {scroll(0, 1), move(0.2f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = make_viewer_parts([] {});
    // A merged event is reported as Sent too, so the sender can't tell it from one that took its
    // own place.
    for (const InputEvent& e : c.sent) ASSERT_EQ(parts.handle.input_tx.try_send(e), TrySend::Sent);
    EXPECT_EQ(drain(parts.input_rx), c.queued);
  }
}

// A queue already holding VIEWER_INPUT_QUEUE_CAPACITY events: what still
// gets in, and what the queue ends with.
TEST(ViewerInputQueue, AtTheBoundReleasesAndFoldsGetInNothingElse) {
  struct Case {
    const char* name;
    InputEvent last_queued;  // the newest of the events filling the queue
    InputEvent sent;
    TrySend expected;
    std::size_t queued;  // afterwards
    InputEvent newest;   // afterwards
  };
  const std::size_t bound = VIEWER_INPUT_QUEUE_CAPACITY;
  // A release is let in past the bound and adds one entry, even right behind its own press. A fold
  // changes the newest entry and leaves the count alone: (0, 1) and (1, 1) become (1, 2). A move
  // or wheel turn behind a text has nothing to merge with and is refused like a press.
  const Case cases[] = {
      {"button release", text("a"), button(false), TrySend::Sent, bound + 1, button(false)},
      {"right button release", key(true), button(false, Button::Right), TrySend::Sent, bound + 1,
       button(false, Button::Right)},
      {"key up", text("a"), key(false, NamedKeyCode::ArrowLeft), TrySend::Sent, bound + 1,
       key(false, NamedKeyCode::ArrowLeft)},
      {"key up after its press", key(true), key(false), TrySend::Sent, bound + 1, key(false)},
      {"button press", text("a"), button(true), TrySend::Full, bound, text("a")},
      {"key down", text("a"), key(true, NamedKeyCode::Tab), TrySend::Full, bound, text("a")},
      {"text", text("a"), text("b"), TrySend::Full, bound, text("a")},
      {"move after text", text("a"), move(0.5f), TrySend::Full, bound, text("a")},
      {"move after a move", move(0.1f), move(0.5f), TrySend::Sent, bound, move(0.5f)},
      {"wheel after text", text("a"), scroll(0, 1), TrySend::Full, bound, text("a")},
      {"wheel after a wheel turn", scroll(0, 1), scroll(1, 1), TrySend::Sent, bound, scroll(1, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = make_viewer_parts([] {});
    // Fills all places but one with texts, which never merge, and leaves the last place for the
    // case's own last_queued.
    for (std::size_t i = 0; i + 1 < bound; ++i)
      ASSERT_EQ(parts.handle.input_tx.try_send(text(std::to_string(i))), TrySend::Sent);
    ASSERT_EQ(parts.handle.input_tx.try_send(c.last_queued), TrySend::Sent);
    // Proves the queue is exactly full before the send under test. The refused text must also
    // leave no trace, or the check of the newest event below would find it.
    ASSERT_EQ(parts.handle.input_tx.try_send(text("full")), TrySend::Full);

    EXPECT_EQ(parts.handle.input_tx.try_send(c.sent), c.expected);
    const auto queued = drain(parts.input_rx);
    ASSERT_EQ(queued.size(), c.queued);
    // The oldest event is still first, so room was not made by dropping from the front.
    EXPECT_EQ(queued.front(), text("0"));
    EXPECT_EQ(queued.back(), c.newest);
  }
}

TEST(ViewerInputQueue, HoldsABoundedNumberWhileNothingIsTaken) {
  auto parts = make_viewer_parts([] {});
  std::size_t presses = 0;
  // The factor of 10 ends the loop if the queue never refuses, so a missing bound shows as a
  // failed count and not as a hang. Equal key presses don't merge, so each one takes a place.
  while (presses < 10 * VIEWER_INPUT_QUEUE_CAPACITY && parts.handle.input_tx.try_send(key(true)) == TrySend::Sent)
    ++presses;
  EXPECT_EQ(presses, VIEWER_INPUT_QUEUE_CAPACITY);
  // Releases beyond the bound are a handful, not a way around it.
  std::size_t releases = 0;
  while (releases < 10 * VIEWER_INPUT_QUEUE_CAPACITY &&
         parts.handle.input_tx.try_send(button(false)) == TrySend::Sent)
    ++releases;
  // With the presses still waiting, the queue now holds VIEWER_INPUT_QUEUE_CAPACITY +
  // VIEWER_INPUT_RELEASE_ROOM events, and even a release is refused.
  EXPECT_EQ(releases, VIEWER_INPUT_RELEASE_ROOM);

  // A move still merges into a waiting move at the bound, and nothing else gets in.
  auto moves = make_viewer_parts([] {});
  for (std::size_t i = 0; i + 1 < VIEWER_INPUT_QUEUE_CAPACITY; ++i)
    ASSERT_EQ(moves.handle.input_tx.try_send(key(true)), TrySend::Sent);
  // The first move takes the last free place and the other 99,999 replace it one after another, so
  // the total stays at the capacity.
  for (int i = 0; i < 100'000; ++i) ASSERT_EQ(moves.handle.input_tx.try_send(move(0.5f)), TrySend::Sent);
  EXPECT_EQ(moves.handle.input_tx.try_send(key(true)), TrySend::Full);
  const auto queued = drain(moves.input_rx);
  ASSERT_EQ(queued.size(), VIEWER_INPUT_QUEUE_CAPACITY);
  EXPECT_EQ(queued.back(), move(0.5f));
}

}  // namespace
}  // namespace vesk

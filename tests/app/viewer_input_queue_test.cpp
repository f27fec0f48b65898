// The viewer's input queue between the window and the session's input task.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/src/viewer/viewer_state.h"

namespace vesk {
namespace {

InputEvent move(float f) { return InputEvent{InputEvent::MouseMove{f, f}}; }
InputEvent key(bool pressed) { return InputEvent{InputEvent::Key{NamedKey{NamedKeyCode::Enter, 0}, pressed}}; }

std::vector<InputEvent> drain(Receiver<InputEvent>& rx) {
  std::vector<InputEvent> out;
  std::optional<InputEvent> event;
  while (rx.try_receive(event) == TryReceive::Received) out.push_back(std::move(*event));
  return out;
}

TEST(ViewerInputQueue, WaitingMovesMergeIntoTheLatestOthersKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<InputEvent> sent;
    std::vector<InputEvent> queued;
  };
  const Case cases[] = {
      {"moves", {move(0.1f), move(0.2f), move(0.3f)}, {move(0.3f)}},
      {"press between moves", {move(0.1f), key(true), move(0.2f), move(0.3f), key(false)},
       {move(0.1f), key(true), move(0.3f), key(false)}},
      {"keys", {key(true), key(false), key(true)}, {key(true), key(false), key(true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = make_viewer_parts([] {});
    for (const InputEvent& e : c.sent) ASSERT_EQ(parts.handle.input_tx.try_send(e), TrySend::Sent);
    EXPECT_EQ(drain(parts.input_rx), c.queued);
  }
}

TEST(ViewerInputQueue, HoldsABoundedNumberWhileNothingIsTaken) {
  auto parts = make_viewer_parts([] {});
  std::size_t sent = 0;
  while (sent < 10 * VIEWER_INPUT_QUEUE_CAPACITY && parts.handle.input_tx.try_send(key(sent % 2 == 0)) == TrySend::Sent)
    ++sent;
  EXPECT_EQ(sent, VIEWER_INPUT_QUEUE_CAPACITY);
  // A move still merges into a waiting move at the bound, and nothing else gets in.
  auto moves = make_viewer_parts([] {});
  for (std::size_t i = 0; i + 1 < VIEWER_INPUT_QUEUE_CAPACITY; ++i)
    ASSERT_EQ(moves.handle.input_tx.try_send(key(true)), TrySend::Sent);
  for (int i = 0; i < 100'000; ++i) ASSERT_EQ(moves.handle.input_tx.try_send(move(0.5f)), TrySend::Sent);
  EXPECT_EQ(moves.handle.input_tx.try_send(key(false)), TrySend::Full);
  const auto queued = drain(moves.input_rx);
  ASSERT_EQ(queued.size(), VIEWER_INPUT_QUEUE_CAPACITY);
  EXPECT_EQ(queued.back(), move(0.5f));
}

}  // namespace
}  // namespace vesk

#include "app/src/input/input_injector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include <fmt/ranges.h>

#include "tests/app/recording_synthesizer.h"

namespace vesk {
namespace {

using test::RecordingSynthesizer;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

std::optional<InputInjector> recording_injector(MonitorArea area,
                                                std::shared_ptr<RecordingSynthesizer::Log> log) {
  auto made = InputInjector::create(area, [log] {
    return Result<std::unique_ptr<InputSynthesizer>>(std::make_unique<RecordingSynthesizer>(log));
  });
  EXPECT_TRUE(made);
  if (!made) return std::nullopt;
  return std::move(made).value();
}

struct InjectorFixture : ::testing::Test {
  InjectorFixture() : injector(recording_injector({{0, 0}, 1920, 1080}, log)) {}
  std::vector<std::string> apply(std::vector<InputEvent> events) {
    for (const auto& e : events) injector->apply(e);
    return log->snapshot();
  }

  std::shared_ptr<RecordingSynthesizer::Log> log = std::make_shared<RecordingSynthesizer::Log>();
  std::optional<InputInjector> injector;
};

// A shared monitor away from the desktop's origin: a fraction of the picture
// lands on the same pixel of that monitor, not of the desktop.
TEST(InputInjector, PointerMovesLandOnTheSharedMonitorAtItsPlace) {
  struct Case {
    MonitorArea area;
    float x, y;
    std::string expected;
  };
  constexpr std::int32_t kNear = kMax - 10;
  const Case cases[] = {
      {{{1000, 0}, 600, 900}, 0.0f, 0.0f, "move 1000 0"},
      {{{1000, 0}, 600, 900}, 0.5f, 0.5f, "move 1300 450"},
      {{{1000, 0}, 600, 900}, 1.0f, 1.0f, "move 1599 899"},  // the far edge is the last pixel
      {{{1000, 0}, 600, 900}, 0.9995f, 0.0f, "move 1599 0"},
      {{{1000, 0}, 600, 900}, -0.5f, 0.0f, "move 700 0"},  // not clamped to the monitor
      {{{-1280, 200}, 1280, 1024}, 0.25f, 0.5f, "move -960 712"},
      {{{kNear, kMin + 10}, 1000, 1000}, 1.0f, -1.0f, fmt::format("move {} {}", kMax, kMin)},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<RecordingSynthesizer::Log>();
    auto injector = recording_injector(c.area, log);
    ASSERT_TRUE(injector);
    injector->apply({InputEvent::MouseMove{c.x, c.y}});
    EXPECT_EQ(log->snapshot(), std::vector<std::string>{c.expected}) << c.x << "," << c.y;
  }
}

TEST(ScaleToPixel, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    std::uint32_t size;
    float fraction;
    std::int32_t expected;
  };
  for (const Case& c : {Case{1920, 0.5f, 960}, Case{1920, 1.0f, 1919}, Case{1920, 0.9999f, 1919},
                        Case{1920, 1919.0f / 1920.0f, 1919}, Case{1920, 0.0003f, 1}, Case{1920, 1.5f, 2880},
                        Case{1, 1.0f, 0}, Case{0, 1.0f, 0},
                        Case{2, 0.25f, 1}, Case{2, -0.25f, -1}, Case{1920, -0.1f, -192}, Case{1920, kNaN, 0},
                        Case{4'000'000'000u, 1.0f, kMax}, Case{4'000'000'000u, -1.0f, kMin}}) {
    EXPECT_EQ(scale_to_pixel(c.size, c.fraction), c.expected) << c.size << " × " << c.fraction;
  }
}

TEST(SynthKeyFor, FunctionKeysOutsideTwoToTwelveGiveF1) {
  EXPECT_EQ(synth_key_for(NamedKey::function(5)), SynthKey::F5);
  EXPECT_EQ(synth_key_for(NamedKey::function(12)), SynthKey::F12);
  for (std::uint8_t n : {0, 1, 13, 255}) EXPECT_EQ(synth_key_for(NamedKey::function(n)), SynthKey::F1) << int(n);
  EXPECT_EQ(synth_key_for({NamedKeyCode::Enter, 0}), SynthKey::Return);
  EXPECT_EQ(synth_key_for({NamedKeyCode::Meta, 0}), SynthKey::Meta);
  EXPECT_EQ(synth_key_for({NamedKeyCode::ArrowRight, 0}), SynthKey::Right);
}

TEST_F(InjectorFixture, PointerButtonsKeysAndText) {
  const auto calls = apply({
      {InputEvent::MouseMove{0.5f, 0.5f}},
      {InputEvent::MouseMove{1.0f, 1.0f}},
      {InputEvent::MouseButton{Button::Right, true}},
      {InputEvent::MouseButton{Button::Right, false}},
      {InputEvent::Key{NamedKey::function(5), true}},
      {InputEvent::Key{U'ü', true}},
      {InputEvent::Key{U'ü', false}},
      {InputEvent::Text{"abc"}},
  });
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "move 960 540",
                       "move 1919 1079",
                       "button 1 down",
                       "button 1 up",
                       fmt::format("key {} down", static_cast<int>(SynthKey::F5)),
                       "char U+00FC down",
                       "char U+00FC up",
                       "text abc",
                   }));
}

TEST_F(InjectorFixture, ScrollSignsTruncationAndNaN) {
  const auto calls = apply({
      {InputEvent::Scroll{0, 3}},
      {InputEvent::Scroll{0, -2.9f}},
      {InputEvent::Scroll{1.7f, 0}},
      {InputEvent::Scroll{0.4f, 0.5f}},
      {InputEvent::Scroll{0, kNaN}},
      {InputEvent::Scroll{0, 0}},
      {InputEvent::Scroll{0, -1e30f}},
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"scroll v -3", "scroll v 2", "scroll h 1", "scroll v 0", "scroll h 0",
                                             "scroll v 0", fmt::format("scroll v {}", MAX_WHEEL_STEPS)}));
}

// Each wheel step is a round trip to the display: a huge amount would keep
// the desktop scrolling long after the session.
TEST_F(InjectorFixture, OneEventTurnsTheWheelByABoundedNumberOfSteps) {
  const auto calls = apply({
      {InputEvent::Scroll{0, 1e10f}},
      {InputEvent::Scroll{-1e10f, 0}},
      {InputEvent::Scroll{0, -250}},
      {InputEvent::Scroll{static_cast<float>(MAX_WHEEL_STEPS), 0}},
  });
  EXPECT_EQ(calls, (std::vector<std::string>{
                       fmt::format("scroll v {}", -MAX_WHEEL_STEPS),
                       fmt::format("scroll h {}", -MAX_WHEEL_STEPS),
                       fmt::format("scroll v {}", MAX_WHEEL_STEPS),
                       fmt::format("scroll h {}", MAX_WHEEL_STEPS),
                   }));
}

TEST_F(InjectorFixture, LongTextIsCutAtACharacterBoundary) {
  const std::string at_limit(MAX_TYPED_TEXT_BYTES, 'a');
  // "ü" is two bytes; the one crossing the limit is dropped whole.
  const std::string crossing = std::string(MAX_TYPED_TEXT_BYTES - 1, 'b') + "ü" + std::string(5000, 'c');
  const auto calls = apply({{InputEvent::Text{at_limit}}, {InputEvent::Text{crossing}}});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "text " + at_limit);
  EXPECT_EQ(calls[1], "text " + std::string(MAX_TYPED_TEXT_BYTES - 1, 'b'));
  EXPECT_EQ(cut_utf8("aü", 2), "a");
  EXPECT_EQ(cut_utf8("aü", 3), "aü");
  EXPECT_EQ(cut_utf8("", 0), "");
}

// The injection thread on the recording synthesizer, with the session's
// shared state in reach of the test.
class InjectorThread {
 public:
  InjectorThread() {
    auto [tx, rx] = bounded_channel<InputEvent>(INPUT_CHANNEL_CAPACITY);
    tx_ = std::move(tx);
    auto [done_tx, done_rx] = bounded_channel<std::monostate>(1);
    finished_ = std::move(done_rx);
    thread_ = std::thread([this, rx = std::move(rx), done_tx = std::move(done_tx)]() mutable {
      input_injector_thread(std::move(rx), shared, [log = log] {
        return Result<std::unique_ptr<InputSynthesizer>>(std::make_unique<RecordingSynthesizer>(log));
      }, std::move(done_tx));
    });
  }
  ~InjectorThread() {
    shared.session_stop->store(true);
    thread_.join();
  }
  InjectorThread(const InjectorThread&) = delete;
  InjectorThread& operator=(const InjectorThread&) = delete;

  Sender<InputEvent>& input() { return tx_; }
  // Waits for the log to hold exactly `calls`.
  bool log_becomes(const std::vector<std::string>& calls) {
    for (int i = 0; i < 5000; ++i) {
      if (log->snapshot() == calls) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void join() { thread_.join(); thread_ = std::thread([] {}); }
  bool finished() {
    std::optional<std::monostate> none;
    return finished_.try_receive(none) == TryReceive::Closed;
  }

  std::shared_ptr<RecordingSynthesizer::Log> log = std::make_shared<RecordingSynthesizer::Log>();
  InjectorShared shared{std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<Guarded<MonitorArea>>(MonitorArea{{0, 0}, 100, 100}),
                        std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
                            std::chrono::steady_clock::now() + std::chrono::hours(1))};

 private:
  Sender<InputEvent> tx_;
  Receiver<std::monostate> finished_;
  std::thread thread_;
};

const std::string LEFT_DOWN = "button 0 down", LEFT_UP = "button 0 up";
const std::string RIGHT_DOWN = "button 1 down", RIGHT_UP = "button 1 up";
const std::string BACKSPACE_DOWN = fmt::format("key {} down", static_cast<int>(SynthKey::Backspace));
const std::string BACKSPACE_UP = fmt::format("key {} up", static_cast<int>(SynthKey::Backspace));

InputEvent left(bool pressed) { return {InputEvent::MouseButton{Button::Left, pressed}}; }
InputEvent backspace(bool pressed) { return {InputEvent::Key{NamedKey{NamedKeyCode::Backspace}, pressed}}; }

TEST(InputInjectorThread, InputQueuedWhenTheSessionEndsIsDroppedAndWhatIsHeldIsReleased) {
  InjectorThread injector;
  ASSERT_EQ(injector.input().try_send({InputEvent::Key{U'a', true}}), TrySend::Sent);
  ASSERT_TRUE(injector.log_becomes({"char U+0061 down"}));

  // The session ends with a backlog; none of it reaches the desktop, the
  // held key is let go, and the thread ends although the sending side is
  // still there.
  injector.shared.session_stop->store(true);
  // The thread may end at the first of them, which closes the channel.
  for (int i = 0; i < 10; ++i) [[maybe_unused]] const TrySend sent = injector.input().try_send({InputEvent::Scroll{0, 100}});
  injector.join();
  EXPECT_TRUE(injector.finished());
  EXPECT_EQ(injector.log->snapshot(), (std::vector<std::string>{"char U+0061 down", "char U+0061 up"}));
  EXPECT_EQ(injector.input().try_send({InputEvent::Text{"x"}}), TrySend::Closed);
}

// However the input stops coming (the channel closes with the input task, the
// session stops, the viewer falls silent), nothing stays held, and nothing
// is released that the viewer did not press.
TEST(InputInjectorThread, WhatTheViewerHoldsIsReleasedWhenItsInputStops) {
  enum class End { ChannelClosed, SessionStopped, ViewerSilent };
  for (const End end : {End::ChannelClosed, End::SessionStopped, End::ViewerSilent}) {
    SCOPED_TRACE(static_cast<int>(end));
    InjectorThread injector;
    for (const InputEvent& e : {left(true), backspace(true), InputEvent{InputEvent::MouseButton{Button::Right, true}},
                                InputEvent{InputEvent::MouseButton{Button::Right, false}}}) {
      ASSERT_EQ(injector.input().try_send(e), TrySend::Sent);
    }
    ASSERT_TRUE(injector.log_becomes({LEFT_DOWN, BACKSPACE_DOWN, RIGHT_DOWN, RIGHT_UP}));
    switch (end) {
      case End::ChannelClosed: injector.input() = Sender<InputEvent>(); break;
      case End::SessionStopped: injector.shared.session_stop->store(true); break;
      case End::ViewerSilent:
        injector.shared.last_heard->store(std::chrono::steady_clock::now() - VIEWER_SILENCE_LIMIT);
        break;
    }
    // The last pressed goes first.
    const std::vector<std::string> released{LEFT_DOWN, BACKSPACE_DOWN, RIGHT_DOWN, RIGHT_UP, BACKSPACE_UP, LEFT_UP};
    EXPECT_TRUE(injector.log_becomes(released)) << fmt::format("{}", fmt::join(injector.log->snapshot(), " | "));
    if (end == End::ViewerSilent) {
      // The silent viewer's session goes on; its end finds nothing left to release.
      EXPECT_FALSE(injector.finished());
      injector.shared.session_stop->store(true);
    }
    injector.join();
    EXPECT_TRUE(injector.finished());
    // Nothing was released twice, nor after the moment the log was seen whole.
    EXPECT_EQ(injector.log->snapshot(), released);
  }
}

// A viewer that was taken for gone comes back: its late releases change
// nothing, and what it presses again is held and released as before.
TEST(InputInjectorThread, AViewerBackFromSilencePressesAgain) {
  InjectorThread injector;
  ASSERT_EQ(injector.input().try_send(backspace(true)), TrySend::Sent);
  ASSERT_TRUE(injector.log_becomes({BACKSPACE_DOWN}));
  injector.shared.last_heard->store(std::chrono::steady_clock::now() - VIEWER_SILENCE_LIMIT);
  ASSERT_TRUE(injector.log_becomes({BACKSPACE_DOWN, BACKSPACE_UP}));

  injector.shared.last_heard->store(std::chrono::steady_clock::now() + std::chrono::hours(1));
  for (const InputEvent& e : {backspace(false), left(false), backspace(true)}) {
    ASSERT_EQ(injector.input().try_send(e), TrySend::Sent);
  }
  ASSERT_TRUE(injector.log_becomes({BACKSPACE_DOWN, BACKSPACE_UP, BACKSPACE_DOWN}));
  injector.shared.session_stop->store(true);
  injector.join();
  EXPECT_EQ(injector.log->snapshot(), (std::vector<std::string>{BACKSPACE_DOWN, BACKSPACE_UP, BACKSPACE_DOWN, BACKSPACE_UP}));
}

// Pointer fractions are of the rectangle the capturer reports at the time
// of the move, not of the one the session started with.
TEST(InputInjectorThread, PointerMovesFollowTheCapturedArea) {
  InjectorThread injector;
  ASSERT_EQ(injector.input().try_send({InputEvent::MouseMove{1.0f, 0.5f}}), TrySend::Sent);
  ASSERT_TRUE(injector.log_becomes({"move 99 50"}));
  injector.shared.area->set(MonitorArea{{640, 0}, 800, 600});
  ASSERT_EQ(injector.input().try_send({InputEvent::MouseMove{1.0f, 0.5f}}), TrySend::Sent);
  EXPECT_TRUE(injector.log_becomes({"move 99 50", "move 1439 300"}));
}

TEST_F(InjectorFixture, FailedOperationLosesOnlyThatEvent) {
  log->fail_on = "scroll v";
  const auto calls = apply({
      {InputEvent::MouseMove{0, 0}},
      {InputEvent::Scroll{2, 1}},  // vertical fails: horizontal not attempted
      {InputEvent::Scroll{2, 0}},
      {InputEvent::Text{"x"}},
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"move 0 0", "scroll h 2", "text x"}));
}

TEST(InputInjector, CreateFailureNamesTheService) {
  auto made = InputInjector::create({{0, 0}, 10, 10}, [] {
    return Result<std::unique_ptr<InputSynthesizer>>(Error("cannot open display"));
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "XTest başlatılamadı: cannot open display");
}

}  // namespace
}  // namespace vesk

#include "app/src/input/input_injector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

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
      {{{1000, 0}, 600, 900}, 1.0f, 1.0f, "move 1600 900"},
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
  for (const Case& c : {Case{1920, 0.5f, 960}, Case{1920, 1.0f, 1920}, Case{1920, 0.0003f, 1}, Case{1920, 1.5f, 2880},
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
                       "move 1920 1080",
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

TEST(InputInjectorThread, InputQueuedWhenTheSessionEndsIsDropped) {
  auto log = std::make_shared<RecordingSynthesizer::Log>();
  auto session_stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = bounded_channel<InputEvent>(INPUT_CHANNEL_CAPACITY);
  ASSERT_EQ(tx.try_send({InputEvent::Key{U'a', true}}), TrySend::Sent);
  std::atomic<bool> ended{false};
  std::thread injector([&, rx = std::move(rx)]() mutable {
    input_injector_thread({{0, 0}, 100, 100}, std::move(rx), session_stop, [log] {
      return Result<std::unique_ptr<InputSynthesizer>>(std::make_unique<RecordingSynthesizer>(log));
    });
    ended = true;
  });
  for (int i = 0; i < 500 && log->snapshot().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(log->snapshot(), std::vector<std::string>{"char U+0061 down"});

  // The session ends with a backlog; none of it reaches the desktop, and the
  // thread ends although the sending side is still there.
  session_stop->store(true);
  // The thread may end at the first of them, which closes the channel.
  for (int i = 0; i < 10; ++i) [[maybe_unused]] const TrySend sent = tx.try_send({InputEvent::Scroll{0, 100}});
  injector.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(log->snapshot(), std::vector<std::string>{"char U+0061 down"});
  EXPECT_EQ(tx.try_send({InputEvent::Text{"x"}}), TrySend::Closed);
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

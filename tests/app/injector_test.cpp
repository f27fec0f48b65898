#include "app/src/input/input_injector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/app/recording_synthesizer.h"

namespace vesk {
namespace {

using test::RecordingSynthesizer;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

struct InjectorFixture : ::testing::Test {
  InjectorFixture() {
    auto made = InputInjector::create(1920, 1080, [log = log] {
      return Result<std::unique_ptr<InputSynthesizer>>(std::make_unique<RecordingSynthesizer>(log));
    });
    EXPECT_TRUE(made);
    injector.emplace(std::move(made).value());
  }
  std::vector<std::string> apply(std::vector<InputEvent> events) {
    for (const auto& e : events) injector->apply(e);
    return log->snapshot();
  }

  std::shared_ptr<RecordingSynthesizer::Log> log = std::make_shared<RecordingSynthesizer::Log>();
  std::optional<InputInjector> injector;
};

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
                                             "scroll v 0", fmt::format("scroll v {}", kMax)}));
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
  auto made = InputInjector::create(
      10, 10, [] { return Result<std::unique_ptr<InputSynthesizer>>(Error("cannot open display")); });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "XTest başlatılamadı: cannot open display");
}

}  // namespace
}  // namespace vesk

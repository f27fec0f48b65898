#include "app/src/host/capture_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "app/src/host/rate_control.h"
#include "app/src/protocol/video_datagram.h"
#include "app/src/viewer/viewer_media.h"
#include "tests/app/detailed_screen.h"
#include "tests/app/session_doubles.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::MediaDoubles;
using test::ScreenScript;

TEST(KeyframeGate, ForcesAtMostOncePerSecondAndKeepsEarlyRequests) {
  const auto t = KeyframeGate::Clock::now();
  KeyframeGate gate(t);
  EXPECT_FALSE(gate.take(false, t));
  EXPECT_TRUE(gate.take(true, t));            // the first request goes at once
  EXPECT_FALSE(gate.take(true, t + 300ms));   // inside the second: kept for later
  EXPECT_TRUE(gate.pending());
  EXPECT_FALSE(gate.take(false, t + 1000ms)); // exactly one second: still too soon
  EXPECT_TRUE(gate.take(false, t + 1001ms));  // the kept request, without a new one
  EXPECT_FALSE(gate.pending());
  EXPECT_FALSE(gate.take(false, t + 3000ms)); // nothing kept twice
  EXPECT_TRUE(gate.take(true, t + 3000ms));
}

TEST(CursorFraction, InsideThePictureOnly) {
  struct Case {
    PointerPosition p;
    std::uint32_t w, h;
    std::optional<CursorPos> expected;
  };
  const Case cases[] = {
      {{0, 0}, 1920, 1080, CursorPos{0.0f, 0.0f}},
      {{960, 270}, 1920, 1080, CursorPos{0.5f, 0.25f}},
      {{1920, 1080}, 1920, 1080, CursorPos{1.0f, 1.0f}},
      {{-1, 10}, 1920, 1080, std::nullopt},
      {{10, 1081}, 1920, 1080, std::nullopt},
      {{10, 10}, 0, 1080, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cursor_fraction(c.p, c.w, c.h), c.expected) << c.p.x << "," << c.p.y;
}

class CaptureThreadTest : public ::testing::Test {
 protected:
  void start() { start(doubles.host_media()); }
  void start(HostMedia media) {
    auto [tx, rx] = bounded_channel<EncodedFrame>(FRAME_CHANNEL_CAPACITY);
    frames.emplace(std::move(rx));
    thread = std::thread(capture_encode_thread, std::move(tx), shared, std::move(media));
  }
  std::optional<EncodedFrame> next() { return frames->blocking_receive(); }
  // The next frame, unless none comes within `limit`.
  std::optional<EncodedFrame> next_within(std::chrono::milliseconds limit) {
    std::optional<EncodedFrame> frame;
    test::eventually([&] { return frames->try_receive(frame) != TryReceive::Empty; }, limit);
    return frame;
  }
  // The journal's make_encoder lines, in order.
  std::vector<std::string> encoders_made() const {
    std::vector<std::string> made;
    for (const auto& line : doubles.journal->lines())
      if (line.starts_with("make_encoder")) made.push_back(line);
    return made;
  }
  void TearDown() override {
    shared.session_stop->store(true);
    frames.reset();  // unblocks a pending send
    if (thread.joinable()) thread.join();
  }

  MediaDoubles doubles;
  CaptureShared shared{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<std::atomic<std::uint32_t>>(INITIAL_BITRATE)};
  std::optional<Receiver<EncodedFrame>> frames;
  std::thread thread;
};

TEST_F(CaptureThreadTest, EncodesImagesWithJoinedPacketsAndCursor) {
  start();
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, test::keyframe_bytes(0));  // two packets joined in order
  EXPECT_EQ(first->width, 64u);
  EXPECT_EQ(first->height, 48u);
  EXPECT_EQ(first->cursor, (CursorPos{0.5f, 0.25f}));
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, test::delta_bytes(1));
  // The first keyframe is made for a modest rate, what follows for the target.
  EXPECT_TRUE(doubles.journal->contains("make_encoder 64x48 15 1500000"));
  const auto lines = doubles.journal->lines();
  const auto to_target = std::find(lines.begin(), lines.end(), "set_bitrate 6000000");
  EXPECT_LT(std::find(lines.begin(), lines.end(), "encode 0 64x48"), to_target);
  EXPECT_LT(to_target, std::find(lines.begin(), lines.end(), "encode 1 64x48"));
}

// A still screen sends nothing new, so its modest first picture is made
// again at the target, once, without being asked, by an encoder that has not
// spent the first one's small budget.
TEST_F(CaptureThreadTest, StillScreenGetsItsFirstPictureAgainAtTheTarget) {
  doubles.screen->steps = {{ScreenScript::Step::Kind::Image, 64, 48}};
  doubles.screen->still_when_done = true;
  start();
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, test::keyframe_bytes(0));

  auto again = next_within(30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, test::keyframe_bytes(0));
  EXPECT_EQ(again->cursor, first->cursor);
  EXPECT_EQ(encoders_made(),
            (std::vector<std::string>{"make_encoder 64x48 15 1500000", "make_encoder 64x48 15 6000000"}));

  // Once only: twice the wait, counted in captures, brings nothing more.
  const unsigned now = doubles.screen->captures.load();
  ASSERT_TRUE(test::eventually(
      [&] { return doubles.screen->captures.load() >= now + 2 * (FIRST_PICTURE_REFRESH / FRAME_INTERVAL); }, 30s));
  std::optional<EncodedFrame> none;
  EXPECT_EQ(frames->try_receive(none), TryReceive::Empty);
  EXPECT_EQ(doubles.journal->count_prefix("make_encoder"), 2u);
}

// A keyframe asked for before the refresh is the refresh; none follows.
TEST_F(CaptureThreadTest, AKeyframeAskedForEarlyIsTheRefresh) {
  start();
  ASSERT_TRUE(next());
  shared.bitrate_target->store(2'000'000);
  shared.keyframe_requested->store(true);
  const unsigned from = doubles.screen->captures.load();
  while (doubles.screen->captures.load() < from + 2 * (FIRST_PICTURE_REFRESH / FRAME_INTERVAL)) ASSERT_TRUE(next());
  EXPECT_EQ(encoders_made(),
            (std::vector<std::string>{"make_encoder 64x48 15 1500000", "make_encoder 64x48 15 2000000"}));
  EXPECT_EQ(doubles.journal->count_prefix("force_keyframe"), 0u);
  EXPECT_FALSE(shared.keyframe_requested->load());
}

// With the real encoder on a detailed screen: the keyframe after the modest
// first one carries the target's detail, though the first overspent its
// budget many times over.
TEST_F(CaptureThreadTest, TheRefreshCarriesTheTargetsDetail) {
  HostMedia media = doubles.host_media();
  media.make_screen_source = test::detailed_screen(1920, 1080);
  media.make_encoder = system_host_media().make_encoder;
  start(std::move(media));
  auto first = next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(contains_keyframe(first->data));
  shared.keyframe_requested->store(true);
  std::optional<EncodedFrame> refresh;
  for (int frame = 0; frame < 100 && !refresh; ++frame) {
    auto made = next();
    ASSERT_TRUE(made);
    if (contains_keyframe(made->data)) refresh = std::move(made);
  }
  ASSERT_TRUE(refresh);
  EXPECT_GT(refresh->data.size(), 2 * first->data.size()) << "first keyframe " << first->data.size() << " bytes";
}

TEST_F(CaptureThreadTest, AppliesBitrateOnceAndForcesRequestedKeyframe) {
  // Made at the target from the start: no refresh of the first picture.
  shared.bitrate_target->store(FIRST_PICTURE_BITRATE);
  start();
  ASSERT_TRUE(next());
  shared.bitrate_target->store(4'200'000);
  shared.keyframe_requested->store(true);
  ASSERT_TRUE(next());
  auto after = next();
  ASSERT_TRUE(after);
  // The request was taken before the second image: it became a keyframe.
  EXPECT_EQ(doubles.journal->count_prefix("set_bitrate"), 1u);
  EXPECT_TRUE(doubles.journal->contains("set_bitrate 4200000"));
  EXPECT_EQ(doubles.journal->count_prefix("force_keyframe"), 1u);
  EXPECT_FALSE(shared.keyframe_requested->load());
  const auto lines = doubles.journal->lines();
  const auto bitrate_at = std::find(lines.begin(), lines.end(), "set_bitrate 4200000");
  const auto second_encode = std::find(lines.begin(), lines.end(), "encode 1 64x48");
  EXPECT_LT(bitrate_at, second_encode);
}

TEST_F(CaptureThreadTest, StillScreenAnswersKeyframeRequestsFromTheLastImage) {
  doubles.screen->steps = {{ScreenScript::Step::Kind::Image, 64, 48}};
  doubles.screen->still_when_done = true;
  // Made at the target from the start: no refresh of the first picture.
  shared.bitrate_target->store(FIRST_PICTURE_BITRATE);
  start();
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, test::keyframe_bytes(0));

  // Nothing new on the screen and nothing asked: nothing sent.
  std::this_thread::sleep_for(300ms);
  std::optional<EncodedFrame> none;
  EXPECT_EQ(frames->try_receive(none), TryReceive::Empty);

  shared.keyframe_requested->store(true);
  auto answer = next_within(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, test::keyframe_bytes(1));
  EXPECT_EQ(answer->width, 64u);
  EXPECT_EQ(answer->cursor, first->cursor);
  // A second request inside the forced keyframe's second is kept for later,
  // and answered from the same image.
  shared.keyframe_requested->store(true);
  auto later = next_within(5s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->data, test::keyframe_bytes(2));
  EXPECT_EQ(doubles.journal->count_prefix("force_keyframe"), 2u);
  EXPECT_EQ(doubles.journal->count_prefix("make_encoder"), 1u);
}

// With the real encoder and decoder: the answer decodes on its own, as for a
// viewer that has lost everything before it.
TEST_F(CaptureThreadTest, StillScreenKeyframeDecodesOnItsOwnWithinAboutASecond) {
  doubles.screen->steps = {{ScreenScript::Step::Kind::Image, 320, 240}};
  doubles.screen->still_when_done = true;
  // Made at the target from the start: no refresh of the first picture.
  shared.bitrate_target->store(FIRST_PICTURE_BITRATE);
  HostMedia media = doubles.host_media();
  media.make_encoder = system_host_media().make_encoder;
  start(std::move(media));
  auto first = next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(contains_keyframe(first->data));

  // Counted in captures, not in time, so a loaded machine cannot stretch it:
  // the forced keyframe comes on the first capture after its one-a-second
  // gate opens, a second's worth of captures at most.
  const unsigned asked_at = doubles.screen->captures.load();
  shared.keyframe_requested->store(true);
  auto answer = next_within(30s);
  ASSERT_TRUE(answer);
  EXPECT_LE(doubles.screen->captures.load() - asked_at, 1000ms / FRAME_INTERVAL + 2);
  EXPECT_TRUE(contains_keyframe(answer->data));

  auto decoder = system_viewer_media().make_decoder(320, 240);
  ASSERT_TRUE(decoder) << decoder.error().describe();
  auto pictures = (*decoder)->decode(answer->data);
  ASSERT_TRUE(pictures) << pictures.error().describe();
  ASSERT_EQ(pictures->size(), 1u);
  const DecodedFrame& picture = pictures->front();
  EXPECT_EQ(picture.width, 320u);
  ASSERT_GE(picture.height, 240u);
  // The screen double is grey 0x7f all over.
  const std::uint8_t* centre = &picture.rgba[(std::size_t{120} * picture.width + 160) * 4];
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], 0x7f, 4) << c;
}

TEST_F(CaptureThreadTest, NewImageSizeMakesANewEncoder) {
  doubles.screen->steps = {{ScreenScript::Step::Kind::Image, 64, 48}, {ScreenScript::Step::Kind::Nothing, 0, 0}};
  doubles.screen->width = 32;
  doubles.screen->height = 16;
  start();
  ASSERT_TRUE(next());
  auto resized = next();
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->width, 32u);
  EXPECT_EQ(resized->height, 16u);
  EXPECT_EQ(resized->data, test::keyframe_bytes(0));  // a fresh encoder starts with a keyframe
  // The pointer (32, 12) is at the far edge of the new 32-pixel width.
  EXPECT_EQ(resized->cursor, (CursorPos{1.0f, 0.75f}));
  // Only the session's first encoder starts below the target.
  EXPECT_TRUE(doubles.journal->contains("make_encoder 32x16 15 6000000"));
}

TEST_F(CaptureThreadTest, FailuresEndTheThread) {
  struct Case {
    const char* name;
    std::function<void(MediaDoubles&)> setup;
    std::size_t frames_before_end;
  };
  const Case cases[] = {
      {"screen", [](MediaDoubles& d) { d.screen_fails = true; }, 0},
      {"encoder", [](MediaDoubles& d) { d.encoder_failures = 1; }, 0},
      {"capture", [](MediaDoubles& d) {
         d.screen->steps = {{}, {ScreenScript::Step::Kind::Fail, 0, 0}};
       }, 1},
  };
  for (const Case& c : cases) {
    doubles = MediaDoubles{};
    c.setup(doubles);
    start();
    std::size_t received = 0;
    while (next()) ++received;  // the channel closes when the thread ends
    EXPECT_EQ(received, c.frames_before_end) << c.name;
    thread.join();
  }
}

TEST_F(CaptureThreadTest, EndsWhenTheReceiverGoesDuringABlockedSend) {
  start();
  ASSERT_TRUE(test::eventually([&] { return doubles.journal->count_prefix("encode") >= 3; }));
  frames.reset();  // two frames queued, the third send is blocked
  thread.join();
  SUCCEED();
}

TEST_F(CaptureThreadTest, SessionStopEndsTheLoop) {
  start();
  ASSERT_TRUE(next());
  shared.session_stop->store(true);
  while (next()) {
  }
  thread.join();
  SUCCEED();
}

}  // namespace
}  // namespace vesk

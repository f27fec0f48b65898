/*
 * Feeds decoder_thread a prepared queue of frames and checks what it leaves in the state shared
 * with the viewer: picture, cursor, status, frame count and repaints. The fixture's run() fills
 * and closes the channel, then starts the thread and joins it, so the tests read results after the
 * thread has returned. Doubles take the decoder's place, and their journal shows which decoders
 * were requested.
 */
#include "app/src/viewer/decoder_thread.h"

#include <gtest/gtest.h>

#include <memory>

#include <thread>

#include "tests/app/session_doubles.h"

namespace vesk {
namespace {

using test::MediaDoubles;

class DecoderThreadTest : public ::testing::Test {
 protected:
  // A given status is set before the thread starts, as if the session had already ended with
  // frames still queued. Each call builds new parts and replaces shared and handle, so a test may
  // call it repeatedly.
  void run(std::vector<EncodedFrame> frames, std::optional<ViewerStatus> status = {}) {
    auto parts = make_viewer_parts([repaints = repaints] { ++*repaints; });
    shared = parts.shared;
    if (status) shared.status->set(*status);
    handle.emplace(std::move(parts.handle));
    auto [tx, rx] = unbounded_channel<EncodedFrame>();
    for (auto& f : frames) ASSERT_EQ(tx.try_send(std::move(f)), TrySend::Sent);
    { auto done = std::move(tx); }
    std::thread(decoder_thread, std::move(rx), shared, doubles.viewer_media()).join();
  }

  MediaDoubles doubles;
  ViewerShared shared;
  std::optional<ViewerHandle> handle;
  // Shared: a detached worker may still repaint after the fixture is gone.
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
};

TEST_F(DecoderThreadTest, StoresPictureWithHeaderRowsAndCursor) {
  doubles.decoder_padding_rows = 8;
  run({EncodedFrame{test::keyframe_bytes(7), 4, 2, CursorPos{0.5f, 0.5f}}});
  const FrameBuffer fb = shared.frame_buffer->get();
  EXPECT_TRUE(fb.has_picture);
  EXPECT_EQ(fb.width, 4u);
  EXPECT_EQ(fb.height, 2u);  // padding rows cut
  EXPECT_EQ(fb.rgba, std::vector<std::uint8_t>(4 * 2 * 4, 7));
  EXPECT_EQ(fb.cursor, (CursorPos{0.5f, 0.5f}));
  EXPECT_EQ(shared.frames_received->load(), 1u);
  EXPECT_EQ(shared.status->get(), ViewerStatus::zividaved(4, 2));
  EXPECT_EQ(repaints->load(), 1);
}

TEST_F(DecoderThreadTest, NoPictureChangesNothingUntilOneIsHeldThenOnlyCursor) {
  // The first frame yields no picture while none is held, so it counts for nothing. The second
  // stores a 4x2 picture. The third yields none either but moves the cursor, and its 9x9 size is
  // ignored: two frames counted, two repaints.
  run({EncodedFrame{{}, 4, 2, CursorPos{0.1f, 0.1f}}, EncodedFrame{test::delta_bytes(1), 4, 2, std::nullopt},
       EncodedFrame{{}, 9, 9, CursorPos{0.9f, 0.2f}}});
  const FrameBuffer fb = shared.frame_buffer->get();
  EXPECT_EQ(fb.cursor, (CursorPos{0.9f, 0.2f}));
  EXPECT_EQ(fb.width, 4u);
  EXPECT_EQ(shared.frames_received->load(), 2u);
  EXPECT_EQ(repaints->load(), 2);
  EXPECT_EQ(shared.status->get(), ViewerStatus::zividaved(4, 2));
}

TEST_F(DecoderThreadTest, FailedCreationRetriesWithTheNextFrame) {
  // The 8x8 frame is lost with the failed decoder, so the count ends at 1 and the picture is 16
  // wide.
  doubles.decoder_failures = 1;
  run({EncodedFrame{test::keyframe_bytes(1), 8, 8, std::nullopt},
       EncodedFrame{test::keyframe_bytes(2), 16, 4, std::nullopt}});
  EXPECT_TRUE(doubles.journal->contains("make_decoder 8x8"));
  EXPECT_TRUE(doubles.journal->contains("make_decoder 16x4"));
  EXPECT_EQ(shared.frames_received->load(), 1u);
  EXPECT_EQ(shared.frame_buffer->get().width, 16u);
}

TEST_F(DecoderThreadTest, StatusStaysUntilFirstPicture) {
  run({EncodedFrame{{}, 4, 2, std::nullopt}});
  EXPECT_FALSE(shared.frame_buffer->get().has_picture);
  EXPECT_EQ(shared.frames_received->load(), 0u);
  EXPECT_EQ(shared.status->get(), ViewerStatus::zividaving());
  EXPECT_EQ(repaints->load(), 0);
}

TEST_F(DecoderThreadTest, FramesLeftAfterTheEndLeaveTheStatusEnded) {
  for (const ViewerStatus& ended : {ViewerStatus::closed(), ViewerStatus::failed("bitti")}) {
    run({EncodedFrame{test::keyframe_bytes(1), 4, 2, std::nullopt},
         EncodedFrame{test::delta_bytes(2), 4, 2, std::nullopt}},
        ended);
    EXPECT_EQ(shared.status->get(), ended);
  }
}

}  // namespace
}  // namespace vesk

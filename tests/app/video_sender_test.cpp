// The video-sending task over loopback QUIC: frame numbering and chunking,
// and the extra passes that let a keyframe through a lossy path.

#include "app/src/host/video_sender.h"

#include <gtest/gtest.h>

#include <map>

#include "app/src/protocol/video_datagram.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(VideoSender, NumbersFramesAndSendsKeyframesThreeTimes) {
  test::Loopback net;
  auto [host, viewer] = net.connect();
  auto [frames, frames_rx] = bounded_channel<EncodedFrame>(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn(net.runtime().executor(), send_video_datagrams(host, std::move(frames_rx), stop));

  // Big enough for several chunks whatever the payload size.
  std::vector<std::uint8_t> keyframe = test::keyframe_bytes(0);
  keyframe.resize(5000, 0x11);
  std::vector<std::uint8_t> delta = test::delta_bytes(1);
  delta.resize(5000, 0x22);
  ASSERT_TRUE(frames.blocking_send(EncodedFrame{keyframe, 640, 480, std::nullopt}));
  ASSERT_TRUE(frames.blocking_send(EncodedFrame{delta, 640, 480, std::nullopt}));
  { auto close = std::move(frames); }

  // (frame id, chunk index) -> copies received.
  std::map<std::pair<std::uint32_t, std::uint16_t>, int> copies;
  std::map<std::uint32_t, std::uint16_t> counts;
  for (;;) {
    auto got = net.runtime().block_on(timeout(2s, viewer.read_datagram()));
    if (!got) break;
    ASSERT_TRUE(*got);
    const auto header = VideoChunkHeader::parse(**got);
    ASSERT_TRUE(header);
    ++copies[{header->frame_id, header->chunk_index}];
    counts[header->frame_id] = header->chunk_count;
  }
  ASSERT_EQ(counts.size(), 2u);
  ASSERT_TRUE(counts.contains(1) && counts.contains(2));
  EXPECT_GT(counts[1], 3);
  for (const auto& [key, n] : copies) EXPECT_EQ(n, key.first == 1 ? 3 : 1) << key.first << "/" << key.second;
  EXPECT_EQ(copies.size(), std::size_t{counts[1]} + counts[2]);
  EXPECT_TRUE(net.runtime().block_on(timeout(2s, task.join())));
}

}  // namespace
}  // namespace vesk

#include "app/src/host/video_sender.h"

#include <spdlog/logger.h>

#include <limits>

#include "app/src/protocol/video_datagram.h"
#include "base/log.h"

namespace vesk {
namespace {

constexpr int KEYFRAME_PASSES = 3;

}  // namespace

asio::awaitable<void> send_video_datagrams(Connection connection, Receiver<EncodedFrame> frames,
                                           std::shared_ptr<std::atomic<bool>> session_stop) {
  const std::size_t payload_size = chunk_payload_size(connection.max_datagram_size());
  std::uint32_t frame_counter = 0;
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) co_return;
    const std::uint32_t frame_id = ++frame_counter;
    const auto datagrams = fragment_video_frame(frame_id, *frame, payload_size);
    if (datagrams.size() > std::numeric_limits<std::uint16_t>::max()) {
      // The chunk count cannot describe it; it would never reassemble.
      log::net().warn("kare çok büyük, gönderilmedi: {} parça", datagrams.size());
    } else {
      // A keyframe goes out three times, each pass after the whole previous
      // one: it spans hundreds of chunks, so on a path that loses 1 % of its
      // packets a single copy would almost never arrive whole (two copies
      // still fail a few times in a hundred), and the viewer waits for one.
      // The viewer ignores the copies it does not need.
      const int passes = contains_keyframe(frame->data) ? KEYFRAME_PASSES : 1;
      for (int pass = 0; pass < passes; ++pass) {
        for (const auto& datagram : datagrams) {
          if (connection.send_datagram(datagram) != DatagramSend::Sent && connection.close_reason()) co_return;
        }
      }
    }
    if (session_stop->load()) co_return;
  }
}

}  // namespace vesk

/*
 * Runs the loop that turns queued H.264 frames into the picture the window shows. The decoder is
 * made from the first frame's size and kept for the rest; its output goes to the shared frame
 * buffer under that buffer's lock, then the counter, the status and a repaint request follow.
 * Failures are logged and cost only the current frame.
 */
#include "app/src/viewer/decoder_thread.h"

#include <spdlog/logger.h>

#include <algorithm>

#include "base/log.h"

namespace vesk {

void decoder_thread(Receiver<EncodedFrame> frames, ViewerShared shared, ViewerMedia media) {
  std::unique_ptr<H264Decoder> decoder;
  while (auto frame = frames.blocking_receive()) {
    if (!decoder) {
      // `decoder` stays null on failure, so the next frame tries again with its own size.
      auto made = media.make_decoder(frame->width, frame->height);
      if (!made) {
        log::net().warn("H.264 çözücü kurulamadı: {}", made.error().message());
        continue;
      }
      decoder = std::move(made).value();
    }
    auto pictures = decoder->decode(frame->data);
    if (!pictures) {
      log::net().warn("H.264 çözme hatası: {}", pictures.error().message());
      continue;
    }
    // No new picture came out: only the cursor moves, and the frame is not counted until a picture
    // is held.
    if (pictures->empty()) {
      shared.frame_buffer->with([&](FrameBuffer& fb) {
        if (!fb.has_picture) return;
        fb.cursor = frame->cursor;
        shared.frames_received->fetch_add(1);
        request_repaint(shared.repaint);
      });
      continue;
    }
    for (DecodedFrame& picture : *pictures) {
      // Keep only the rows the header covers (the decoder may pad).
      const std::uint32_t rows = std::min(picture.height, frame->height);
      // A 1920x1088 picture under a 1080-row header keeps 1920 * 1080 * 4 = 8294400 bytes.
      // Widening to size_t first keeps the product out of 32-bit arithmetic.
      const std::size_t bytes =
          std::min(static_cast<std::size_t>(picture.width) * rows * 4, picture.rgba.size());
      picture.rgba.resize(bytes);
      shared.frame_buffer->with([&](FrameBuffer& fb) {
        fb.has_picture = true;
        fb.rgba = std::move(picture.rgba);
        fb.cursor = frame->cursor;
        fb.width = picture.width;
        fb.height = rows;
      });
    }
    // Counts once per queued frame; if it gave several pictures, the last one stays in the buffer.
    shared.frames_received->fetch_add(1);
    // Frames still queued when the session ended are decoded, but the
    // window keeps showing the end.
    shared.status->with([&](ViewerStatus& status) {
      if (!status.ended()) status = ViewerStatus::zividaved(frame->width, frame->height);
    });
    request_repaint(shared.repaint);
  }
}

}  // namespace vesk

#pragma once

#include <cstddef>

#include "app/src/protocol/encoded_frame.h"
#include "app/src/viewer/viewer_media.h"
#include "app/src/viewer/viewer_state.h"
#include "base/channel.h"

namespace vesk {

// Frames waiting for the decoder, besides the one being decoded.
inline constexpr std::size_t DECODER_QUEUE_CAPACITY = 2;

// The viewer's decoder thread: decodes each queued frame, publishes pictures
// (or cursor-only updates of a held picture) to the frame buffer and asks for
// a repaint; ends when the queue is closed and drained. Plain thread only.
void decoder_thread(Receiver<EncodedFrame> frames, ViewerShared shared, ViewerMedia media);

}  // namespace vesk

#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>

#include "app/src/protocol/encoded_frame.h"
#include "base/channel.h"
#include "net/src/lib/quic_connection.h"

namespace vesk {

// Numbers each encoded frame (from 1, wrapping), cuts it into chunks and sends
// them as datagrams. Ends when the frame channel closes, the connection is
// found closed after a failed send, or `session_stop` is set after a frame.
asio::awaitable<void> send_video_datagrams(Connection connection, Receiver<EncodedFrame> frames,
                                           std::shared_ptr<std::atomic<bool>> session_stop);

}  // namespace vesk

#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/src/viewer/viewer_media.h"
#include "app/src/viewer/viewer_state.h"
#include "base/channel.h"
#include "base/error.h"
#include "net/src/lib/quic_connection.h"

namespace vesk {

inline constexpr std::chrono::milliseconds VIEWER_STOP_POLL_INTERVAL{150};

// The outermost text of a session ended because the host went on sending
// pictures larger than the monitors it announced.
inline constexpr const char* OVERSIZED_PICTURES =
    "Uzak bilgisayar, bildirdiği ekrandan büyük görüntüler gönderdi; bağlantı kesildi";

// Pictures with an SPS refused in a row that end the session: the host is
// asked for a keyframe after each, and a screen that grew is announced on the
// session stream, which the first pictures of the new size may overtake.
inline constexpr int REFUSED_KEYFRAMES_BEFORE_END = 3;

// The outermost text of a session ended because its decoder thread failed.
inline constexpr const char* DECODER_FAILED = "görüntü çözücü çöktü; bağlantı kesildi";

// The viewer side of one session on a pinned connection: logs in, then shows
// the host's video and sends the window's input until the connection ends.
// Pictures larger than every monitor the host has announced this session (at
// login and whenever its screen changes; a modest monitor when it announces
// none) are refused before decoding, and a keyframe is asked for; a host that
// goes on sending such pictures ends the session with OVERSIZED_PICTURES, and
// a decoder thread that fails ends it with DECODER_FAILED.
// Otherwise it fails only during login; after a successful login it returns
// success, whatever ended the connection.
asio::awaitable<Status> run_viewer_session(Connection connection, std::string password, std::string device_name,
                                           ViewerShared shared, Receiver<InputEvent> input_rx,
                                           ViewerMedia media = system_viewer_media());

// Closes the connection with "kullanici kesti" once `stop` is set; looks at
// once, then every 150 ms.
asio::awaitable<void> watch_viewer_stop(std::shared_ptr<std::atomic<bool>> stop, Connection connection);

// Sends each input event as one `Input` frame on a unidirectional stream of
// its own, until the channel closes or a write fails.
asio::awaitable<void> send_input_events(Connection connection, Receiver<InputEvent> input_rx);

}  // namespace vesk

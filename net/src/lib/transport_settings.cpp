#include "net/src/lib/transport_settings.h"

namespace vesk {

std::shared_ptr<const TransportSettings> session_transport_config() {
  using std::chrono::seconds;
  auto settings = std::make_shared<TransportSettings>();
  settings->keep_alive = SESSION_KEEP_ALIVE;
  settings->idle_timeout = seconds(30);
  settings->stream_window = 400'000;
  settings->connection_window = 800'000;
  settings->datagram_rx_buffer = 524'288;
  // Room for a whole 1080p keyframe burst (several hundred datagrams) while
  // congestion control lets it out: a smaller queue sheds the keyframe's
  // first chunks, and a keyframe that never arrives whole freezes the picture.
  settings->datagram_tx_buffer = 2'097'152;
  return settings;
}

}  // namespace vesk

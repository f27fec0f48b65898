#include "net/src/lib/transport_settings.h"

namespace vesk {

std::shared_ptr<const TransportSettings> session_transport_config() {
  using std::chrono::seconds;
  auto settings = std::make_shared<TransportSettings>();
  settings->keep_alive = seconds(5);
  settings->idle_timeout = seconds(30);
  settings->stream_window = 400'000;
  settings->connection_window = 800'000;
  settings->datagram_rx_buffer = 524'288;
  settings->datagram_tx_buffer = 131'072;
  return settings;
}

}  // namespace vesk

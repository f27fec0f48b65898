#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <string>
#include <string_view>

#include "app/src/viewer/viewer_media.h"
#include "app/src/viewer/viewer_state.h"
#include "base/error.h"
#include "net/src/lib/identity.h"

namespace vesk {

// Everything a direct viewer needs; moved into its thread.
struct DirectViewerArgs {
  std::string address;  // "IPv4:port" or "[IPv6]:port"
  Fingerprint pin{};    // the host's certificate fingerprint
  std::string password;
  std::string device_name;
  ViewerShared shared;
  Receiver<InputEvent> input_rx;
  ViewerMedia media;
};

// Starts a viewer thread that connects to a host on the local network and
// runs the session; never fails here, later failures show in `status`.
ViewerHandle start_direct_viewer(std::string address, Fingerprint pin, std::string password,
                                 std::string device_name, RepaintHandle repaint,
                                 ViewerMedia media = system_viewer_media());

// The viewer thread's body: its own runtime, the session, then the final status.
void direct_viewer_thread(DirectViewerArgs args);

// Connects with the pinned certificate and runs the viewer session.
asio::awaitable<Status> run_direct_viewer(DirectViewerArgs args);

// An IP socket address, no name lookup: "1.2.3.4:7878" or "[::1]:7878".
Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace vesk

#pragma once

// DatagramSocket over a non-blocking UDP socket.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <memory>

#include "base/error.h"
#include "net/src/lib/datagram_socket.h"

namespace vesk {

// Binds a UDP socket at `local`. The error is the system's text.
Result<std::unique_ptr<DatagramSocket>> bind_udp_socket(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& local);

}  // namespace vesk

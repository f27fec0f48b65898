#pragma once

// The system's IPv4 route table and its network adapters, as the local
// address lookup reads them. Linux implementation: netlink for the routes,
// the interface list and getifaddrs for the adapters.

#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace vesk {

enum class AddressFamily { V4, V6 };

struct RouteRow {
  std::array<std::uint8_t, 4> destination{};  // network byte order
  std::uint32_t interface_index = 0;
};

// One unicast address record of an adapter. `family` 0 means the record
// carries no socket address; other families than V4/V6 may appear.
struct SocketAddress {
  int family = 0;  // AF_INET, AF_INET6, or anything else the system lists
  std::array<std::uint8_t, 16> bytes{};  // 4 used for AF_INET
};

struct Adapter {
  std::uint32_t interface_index = 0;
  std::vector<SocketAddress> unicast;  // in the system's order
};

// Why a table could not be read: the system has no such table (nothing to
// find), or a call failed with a system error code (errno).
struct TableFailure {
  bool nothing_found = false;
  int code = 0;
};

template <typename T>
using TableResult = std::variant<T, TableFailure>;

class NetworkTables {
 public:
  virtual ~NetworkTables() = default;
  // Every row of the IPv4 routing table, in table order.
  virtual TableResult<std::vector<RouteRow>> ipv4_routes() = 0;
  // The adapters in interface order, each with its unicast addresses of
  // `family`.
  virtual TableResult<std::vector<Adapter>> adapters(AddressFamily family) = 0;
};

// The tables of the network namespace of the calling thread.
std::unique_ptr<NetworkTables> system_network_tables();

}  // namespace vesk

#include "app/src/main/local_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vesk {
namespace {

// Keeps "there is no such table" apart from a failed call; only the latter carries system text.
LocalAddressError from_failure(const TableFailure& failure) {
  if (failure.nothing_found) return LocalAddressError::not_found();
  return LocalAddressError::system(system_message(failure.code));
}

}  // namespace

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = family == AddressFamily::V4 ? AF_INET : AF_INET6;
  if (inet_ntop(af, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string system_message(int code) {
  char buf[256] = {};
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string();
}

// `family` selects addresses only. The interfaces are chosen from IPv4 routes even for V6, so an
// interface with just an IPv6 default route contributes nothing.
AddressResult<std::vector<IpAddress>> default_route_addresses(NetworkTables& tables, AddressFamily family) {
  try {
    auto routes = tables.ipv4_routes();
    if (auto* failure = std::get_if<TableFailure>(&routes)) return from_failure(*failure);

    // Destination 0.0.0.0 counts whatever the mask; an index may repeat.
    std::vector<std::uint32_t> default_interfaces;
    for (const RouteRow& row : std::get<0>(routes)) {
      if (row.destination == std::array<std::uint8_t, 4>{}) default_interfaces.push_back(row.interface_index);
    }

    auto adapters = tables.adapters(family);
    if (auto* failure = std::get_if<TableFailure>(&adapters)) return from_failure(*failure);

    std::vector<IpAddress> result;
    for (const Adapter& adapter : std::get<0>(adapters)) {
      if (std::find(default_interfaces.begin(), default_interfaces.end(), adapter.interface_index) ==
          default_interfaces.end()) {
        continue;
      }
      for (const SocketAddress& address : adapter.unicast) {
        // Records of another family, including the 0 of a record without an address, match neither
        // branch and are dropped.
        if (address.family == AF_INET) {
          IpAddress ip{AddressFamily::V4, {}};
          // Copies just the four used bytes; the other twelve stay zero, which the defaulted
          // comparison of IpAddress depends on.
          std::copy_n(address.bytes.begin(), 4, ip.bytes.begin());
          result.push_back(ip);
        } else if (address.family == AF_INET6) {
          result.push_back(IpAddress{AddressFamily::V6, address.bytes});
        }
      }
    }
    return result;
  } catch (const std::bad_alloc&) {
    return LocalAddressError::system(system_message(ENOMEM));
  }
}

AddressResult<IpAddress> local_ipv4(NetworkTables& tables) {
  auto addresses = default_route_addresses(tables, AddressFamily::V4);
  if (auto* error = std::get_if<LocalAddressError>(&addresses)) return *error;
  for (const IpAddress& ip : std::get<0>(addresses)) {
    // The list's order decides: the first match wins, and an empty list falls through to NotFound.
    if (ip.family == AddressFamily::V4) return ip;
  }
  return LocalAddressError::not_found();
}

AddressResult<IpAddress> local_ipv4() {
  auto tables = system_network_tables();
  return local_ipv4(*tables);
}

}  // namespace vesk

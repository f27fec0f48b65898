#pragma once

// The address other computers on the LAN reach this one under: the first
// IPv4 unicast address of an interface that carries a default route.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/src/main/network_tables.h"

namespace vesk {

struct LocalAddressError {
  enum class Kind { NotFound, System };
  Kind kind = Kind::NotFound;
  std::string message;  // the system's text, for System

  static LocalAddressError not_found() { return {Kind::NotFound, {}}; }
  static LocalAddressError system(std::string text) { return {Kind::System, std::move(text)}; }
  bool operator==(const LocalAddressError&) const = default;
};

struct IpAddress {
  AddressFamily family = AddressFamily::V4;
  std::array<std::uint8_t, 16> bytes{};  // first 4 for V4

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {AddressFamily::V4, {a, b, c, d}};
  }
  // Dotted decimal for V4, the usual compressed text for V6.
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

template <typename T>
using AddressResult = std::variant<T, LocalAddressError>;

// The addresses of `family` on default-route interfaces: adapters in
// interface order, each adapter's addresses in its own order.
AddressResult<std::vector<IpAddress>> default_route_addresses(NetworkTables& tables, AddressFamily family);

// The first IPv4 address of that list; an empty list is NotFound.
AddressResult<IpAddress> local_ipv4(NetworkTables& tables);
AddressResult<IpAddress> local_ipv4();

// The system's text for an error code (errno).
std::string system_message(int code);

}  // namespace vesk

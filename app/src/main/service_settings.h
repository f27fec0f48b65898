#pragma once

#include <cstdint>
#include <string_view>

namespace vesk {

// The maker's web service: scheme and host, no trailing slash.
inline constexpr std::string_view SERVICE_BASE_URL = "https://bulut.vesk.app";

// The maker's shared relay. A deployment replaces the host name and the pin,
// the SHA-256 of the relay's certificate as 64 hex digits.
inline constexpr std::string_view PUBLIC_RELAY_HOST = "relay.vesk.app";
inline constexpr std::uint16_t PUBLIC_RELAY_PORT = 7879;
inline constexpr std::string_view BUILTIN_RELAY_PIN =
    "5f2c8e1a9b3d4f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8";

// The host part of SERVICE_BASE_URL, as the bottom bar shows it.
constexpr std::string_view service_host_name() {
  std::string_view url = SERVICE_BASE_URL;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of(":/"));
}

}  // namespace vesk

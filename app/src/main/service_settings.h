#pragma once

#include <string_view>

namespace vesk {

// The maker's web service: scheme and host, no trailing slash.
inline constexpr std::string_view SERVICE_BASE_URL = "https://bulut.vesk.app";

// The host part of SERVICE_BASE_URL, as the bottom bar shows it.
constexpr std::string_view service_host_name() {
  std::string_view url = SERVICE_BASE_URL;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of(":/"));
}

}  // namespace vesk

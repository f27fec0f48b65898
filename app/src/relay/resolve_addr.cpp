/*
 * Turns relay text into UDP endpoints in two stages: a literal address is parsed locally and
 * returned alone, and only when that fails does the host part go to getaddrinfo. Both stages split
 * at the last colon and share one port parser, so a port is judged alike for literals and names.
 */
#include "app/src/relay/resolve_addr.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace vesk {
namespace {

// Decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Wider than a port on purpose: 65536 fits here and fails the range test, while 4294967296
  // overflows and is caught through ec.
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port", without a lookup.
std::optional<asio::ip::udp::endpoint> parse_literal(std::string_view text) {
  // The last colon, because an IPv6 host has its own: "[::1]:443" gives host "[::1]" and port 443.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(v6, *port);
  }
  const auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(v4, *port);
}

struct AddrinfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

std::vector<asio::ip::udp::endpoint> look_up(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return {};
  // Owned from here on, so every later exit frees the whole list.
  const std::unique_ptr<addrinfo, AddrinfoDeleter> found(raw);
  std::vector<asio::ip::udp::endpoint> addresses;
  for (const addrinfo* info = found.get(); info != nullptr; info = info->ai_next) {
    if (info->ai_family != AF_INET && info->ai_family != AF_INET6) continue;
    asio::ip::udp::endpoint endpoint;
    // Guards the memcpy below, which writes into the endpoint's fixed storage.
    if (info->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), info->ai_addr, info->ai_addrlen);
    endpoint.resize(info->ai_addrlen);
    // The lookup was given no service, so the port has to be filled in here, before the comparison
    // for duplicates.
    endpoint.port(port);
    if (std::find(addresses.begin(), addresses.end(), endpoint) == addresses.end())
      addresses.push_back(endpoint);
  }
  return addresses;
}

}  // namespace

std::vector<asio::ip::udp::endpoint> resolve_relay_addrs(std::string_view text) {
  if (auto literal = parse_literal(text)) return {*literal};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return {};
  return look_up(std::string(text.substr(0, colon)), *port);
}

}  // namespace vesk

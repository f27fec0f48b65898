/*
 * Checks how the text of a relay address becomes socket addresses. One table holds texts that must
 * give exactly one address or none at all; a second test looks up a host name, where the number of
 * results depends on the machine.
 */
#include "app/src/relay/resolve_addr.h"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace {

struct ResolveCase {
  std::string text;
  std::optional<std::string> address;  // none: nothing resolves
  unsigned short port = 0;
};

TEST(ResolveRelayAddrs, LiteralsDirectlyNamesByLookupFailuresAsNothing) {
  const std::vector<ResolveCase> cases = {
      {"192.168.2.22:7879", "192.168.2.22", 7879},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:7879", "::1", 7879},
      {"[2001:db8::7]:65535", "2001:db8::7", 65535},
      // Not literals: split at the last colon and looked up (numeric forms need no DNS).
      {"::1:7879", "::1", 7879},
      {"127.1:80", "127.0.0.1", 80},
      {"192.168.2.22", std::nullopt},
      {"", std::nullopt},
      {"192.168.2.22:", std::nullopt},
      {"192.168.2.22:65536", std::nullopt},
      {"192.168.2.22:-1", std::nullopt},
      {"192.168.2.22:78x", std::nullopt},
      {"192.168.2.22: 7879", std::nullopt},
      {"[::1]", std::nullopt},
      {":7879", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto resolved = resolve_relay_addrs(c.text);
    // A failure is just an empty list, so a bad port and a missing one look the same to the
    // caller.
    if (!c.address) {
      EXPECT_TRUE(resolved.empty());
      continue;
    }
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].address(), asio::ip::make_address(*c.address));
    EXPECT_EQ(resolved[0].port(), c.port);
  }
}

TEST(ResolveRelayAddrs, HostNamesGiveEveryAddressOnce) {
  const auto resolved = resolve_relay_addrs("localhost:7879");
  ASSERT_FALSE(resolved.empty());
  for (const auto& address : resolved) {
    EXPECT_TRUE(address.address().is_loopback());
    EXPECT_EQ(address.port(), 7879);
    // Counting over the whole list catches a repeated address, which would give 2. Both loopback
    // families may come back, so the size itself is left open.
    EXPECT_EQ(std::count(resolved.begin(), resolved.end(), address), 1);
  }
}

}  // namespace
}  // namespace vesk

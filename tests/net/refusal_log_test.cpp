// What a host logs of the connections it turns away before login: one line
// per source per minute at most, saying how many refusals it stands for.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/src/lib/peer_source.h"
#include "net/src/lib/refusal_log.h"
#include "tests/support/log_capture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OneLinePerSourcePerMinuteCountingWhatItStandsFor) {
  test::LogCapture capture(log::net());
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  RefusalLog refusals([&] { return now; });

  EXPECT_TRUE(refusals.refused("192.0.2.1", Refusal::SourceLogins));
  for (int i = 0; i < 99; ++i) {
    now += 500ms;
    EXPECT_FALSE(
        refusals.refused("192.0.2.1", i % 2 ? Refusal::SourceLogins : Refusal::SourceHandshakes));
  }
  // Another source has a minute of its own.
  EXPECT_TRUE(refusals.refused("2001:db8::/64", Refusal::Logins));
  now += 11s;  // a minute since the first line
  EXPECT_TRUE(refusals.refused("192.0.2.1", Refusal::LoginTimedOut));

  EXPECT_EQ(refusals.lines(), 3u);
  EXPECT_EQ(refusals.count(Refusal::SourceLogins), 50u);
  EXPECT_EQ(refusals.count(Refusal::SourceHandshakes), 50u);
  EXPECT_EQ(refusals.count(Refusal::Logins), 1u);
  EXPECT_EQ(refusals.count(Refusal::LoginTimedOut), 1u);
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          "giriş öncesi bağlantı reddedildi: 192.0.2.1 (kaynağın bekleyen giriş sınırı; bu "
          "kaynaktan 1 ret)",
          "giriş öncesi bağlantı reddedildi: 2001:db8::/64 (bekleyen giriş eşiği; bu kaynaktan 1 "
          "ret)",
          "giriş öncesi bağlantı reddedildi: 192.0.2.1 (giriş süresi doldu; bu kaynaktan 100 ret)",
      }));
}

TEST(PeerSource, AddressOrItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
  };
  for (const auto& [address, source] : cases)
    EXPECT_EQ(peer_source(asio::ip::make_address(address)), source);
}

}  // namespace
}  // namespace vesk

/*
 * Checks the rule that turns the relay screen's inputs into a relay to contact or a message
 * refusing them. A table of cases covers the shared relay, which needs an access key and ignores
 * the custom fields, and an own relay, which needs a 64-digit code and ignores the key. Both
 * outcomes have the same result type, so one comparison covers them.
 */
#include "app/src/main/relay_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/main/service_settings.h"

namespace vesk {
namespace {

const std::string kCode = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Fingerprint code_bytes() {
  const auto parsed = parse_hex32(kCode);
  EXPECT_TRUE(parsed.has_value());
  // A failed parse is recorded above and then replaced by an empty value, so the tests go on
  // instead of reading an empty optional.
  return parsed.value_or(Fingerprint{});
}

Fingerprint builtin_pin() {
  const auto parsed = parse_hex32(BUILTIN_RELAY_PIN);
  EXPECT_TRUE(parsed.has_value()) << "the built-in pin must be 64 hex digits";
  return parsed.value_or(Fingerprint{});
}

RelayTargetChoice target(std::string addr, Fingerprint pin, std::string token) {
  return RelayTarget{std::move(addr), pin, std::move(token)};
}

// A refusal is the choice holding a plain string, the message for the user, where `target` fills
// in the other alternative.
RelayTargetChoice refused(const char* text) { return std::string(text); }

struct TargetCase {
  const char* name;
  bool builtin;
  std::string addr;
  std::string code;
  std::string key;
  RelayTargetChoice expected;
};

TEST(RelayTarget, SharedOrOwnRelayFromTheScreensInputs) {
  const std::string shared_addr = "relay.vesk.app:7879";
  // Replacing the first six digits through substr(6) keeps the code at 64 digits, and its upper
  // case must parse to the same bytes. The rows with 63 and 65 digits sit on either side of the
  // accepted length. An own relay's address is not judged here: even an empty one goes through
  // unchanged.
  const std::vector<TargetCase> cases = {
      {"shared, key trimmed", true, "", "", "  anahtar-1 \t\n",
       target(shared_addr, builtin_pin(), "anahtar-1")},
      {"shared, unicode blanks trimmed", true, "", "", "\u3000\u00a0k\u2003",
       target(shared_addr, builtin_pin(), "k")},
      {"shared ignores a broken custom code", true, "x:1", "zz", "k",
       target(shared_addr, builtin_pin(), "k")},
      {"shared, key only blanks", true, "", kCode, " \t ", refused("Erişim anahtarını gir.")},
      {"shared, no key", true, "", kCode, "", refused("Erişim anahtarını gir.")},
      {"own relay, key ignored", false, "10.1.2.3:7879", kCode, "anahtar",
       target("10.1.2.3:7879", code_bytes(), "")},
      {"own relay, upper case code and a line break", false, "relay.example:9",
       " ABCDEF" + kCode.substr(6) + "\n", "",
       target("relay.example:9", *parse_hex32("abcdef" + kCode.substr(6)), "")},
      {"own relay, address kept as typed", false, "  not an address ", kCode, "",
       target("  not an address ", code_bytes(), "")},
      {"own relay, empty address", false, "", kCode, "", target("", code_bytes(), "")},
      {"own relay, 63 digits", false, "10.1.2.3:7879", kCode.substr(1), "k",
       refused("Röle kodu 64 haneli olmalı.")},
      {"own relay, 65 digits", false, "10.1.2.3:7879", kCode + "0", "k",
       refused("Röle kodu 64 haneli olmalı.")},
      {"own relay, not hex", false, "10.1.2.3:7879", "g" + kCode.substr(1), "k",
       refused("Röle kodu 64 haneli olmalı.")},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure's message, since the loop checks every row on the same
    // line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_target(c.builtin, c.addr, c.code, c.key), c.expected);
  }
}

TEST(RelayTarget, SharedRelayAddressIsHostColonPort) {
  EXPECT_EQ(PUBLIC_RELAY_PORT, 7879);
  EXPECT_EQ(public_relay_addr(), std::string(PUBLIC_RELAY_HOST) + ":7879");
}

}  // namespace
}  // namespace vesk

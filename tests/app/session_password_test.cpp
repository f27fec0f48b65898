/*
 * Tests how session passwords are hashed and checked. Hashes are made and then matched against
 * right and wrong passwords, including one built directly with the Argon2 library and some that
 * cannot be parsed. The last test shares one hash between two holders and swaps it while threads
 * are checking.
 */
#include "app/src/host/session_password.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(SessionPassword, HashIsArgon2idPhcWithFreshSalt) {
  const std::string a = hash_session_password("123456");
  const std::string b = hash_session_password("123456");
  // In the PHC string, v=19 is Argon2 version 1.3, m is memory in KiB, t the passes and p the
  // lanes.
  EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(session_password_matches(a, "123456"));
  EXPECT_TRUE(session_password_matches(b, "123456"));
  EXPECT_FALSE(session_password_matches(a, "123457"));
  EXPECT_FALSE(session_password_matches(a, ""));
}

TEST(SessionPassword, VerifiesWithParametersOfTheStoredString) {
  // Argon2i with other costs and salt length: the PHC string decides.
  const char salt[] = "saltsaltsaltsalt-longer";
  char encoded[256] = {};
  // Three passes, 256 KiB, two lanes and a 24-byte tag; the null pointer skips the raw hash, as
  // only the encoded string is needed.
  ASSERT_EQ(argon2_hash(3, 256, 2, "pw", 2, salt, sizeof salt - 1, nullptr, 24, encoded, sizeof encoded, Argon2_i,
                        ARGON2_VERSION_10),
            ARGON2_OK);
  EXPECT_TRUE(session_password_matches(encoded, "pw"));
  EXPECT_FALSE(session_password_matches(encoded, "pW"));
  const std::string utf8 = hash_session_password("şifre ü");
  EXPECT_TRUE(session_password_matches(utf8, "şifre ü"));
}

TEST(SessionPassword, UnparsableHashMatchesNothing) {
  for (const char* phc : {"", "not-a-hash", "$argon2id$", "$scrypt$ln=1$abc$def"}) {
    EXPECT_FALSE(session_password_matches(phc, ""));
    EXPECT_FALSE(session_password_matches(phc, "123456"));
  }
}

TEST(SessionPassword, AReplacedHashTakesEffectForEveryCopyAndEveryCheckInFlight) {
  SessionPasswordHash host(hash_session_password("111111"));
  const SessionPasswordHash held_by_session = host;
  EXPECT_TRUE(held_by_session.matches("111111"));

  // Checks running on other threads while the hash is replaced never let the
  // old password in once the replacement has returned.
  std::atomic<bool> replaced{false};
  std::atomic<int> old_after_replace{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t) {
    checkers.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        // Read before the check: one that began before the replacement returned may still match
        // the old password and must not count.
        const bool was_replaced = replaced.load();
        if (held_by_session.matches("111111") && was_replaced) ++old_after_replace;
      }
    });
  }
  host.replace(hash_session_password("222222"));
  // Set only after replace() returns, so a thread that sees true starts its check against the new
  // hash.
  replaced = true;
  for (auto& t : checkers) t.join();
  EXPECT_EQ(old_after_replace.load(), 0);
  EXPECT_FALSE(held_by_session.matches("111111"));
  EXPECT_TRUE(held_by_session.matches("222222"));
  EXPECT_EQ(held_by_session.current(), host.current());
}

}  // namespace
}  // namespace vesk

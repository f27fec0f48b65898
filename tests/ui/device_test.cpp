/*
 * Pins down the device name lookup, the environment reader and the session password text. Name
 * lookups run against an in-memory map, while the reader is tried on the real process environment.
 * Both keep an empty value apart from a missing one.
 */
#include "app/src/main/device.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vesk {
namespace {

// The returned reader owns its map, so it works after the argument is gone. A missing name gives
// nullopt, a present but empty one gives an empty string.
EnvReader fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DeviceName, ComputerNameThenHostNameThenDefault) {
  EXPECT_EQ(device_name(fake_env({{"COMPUTERNAME", "OFIS-PC"}, {"HOSTNAME", "lab"}})), "OFIS-PC");
  EXPECT_EQ(device_name(fake_env({{"HOSTNAME", "lab"}})), "lab");
  EXPECT_EQ(device_name(fake_env({})), "vesk-cihaz");
  // An empty COMPUTERNAME still counts as set, so the lookup stops there instead of moving on to
  // HOSTNAME.
  EXPECT_EQ(device_name(fake_env({{"COMPUTERNAME", ""}, {"HOSTNAME", "lab"}})), "");
}

TEST(ReadEnv, InvalidUtf8CountsAsUnset) {
  ASSERT_EQ(setenv("VESK_UI_TEST_VAR", "\xff\xfe", 1), 0);
  EXPECT_EQ(read_env("VESK_UI_TEST_VAR"), std::nullopt);
  ASSERT_EQ(setenv("VESK_UI_TEST_VAR", "Çalışma-Masası", 1), 0);
  EXPECT_EQ(read_env("VESK_UI_TEST_VAR"), "Çalışma-Masası");
  ASSERT_EQ(setenv("VESK_UI_TEST_VAR", "", 1), 0);
  EXPECT_EQ(read_env("VESK_UI_TEST_VAR"), "");
  unsetenv("VESK_UI_TEST_VAR");
  EXPECT_EQ(read_env("VESK_UI_TEST_VAR"), std::nullopt);
}

TEST(SessionPassword, SixDigitsZeroPadded) {
  EXPECT_EQ(format_session_password(42), "000042");
  EXPECT_EQ(format_session_password(4217), "004217");
  EXPECT_EQ(format_session_password(0), "000000");
  EXPECT_EQ(format_session_password(999999), "999999");
}

TEST(SessionPassword, DrawsAreSixDigitTextsAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string password = new_session_password();
    ASSERT_EQ(password.size(), 6u);
    for (char c : password) ASSERT_TRUE(c >= '0' && c <= '9') << password;
    seen.insert(password);
  }
  // Repeats among the 20 draws are allowed; only 20 identical ones fail.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace vesk

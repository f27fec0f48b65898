#include "app/src/unattended/unattended_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using test::read_file;
using test::TempDir;

TEST(UnattendedConfigFile, WritesPrettyJsonInFieldOrder) {
  const UnattendedConfig config{"tok\"en", "pa\\ss", true, false};
  EXPECT_EQ(unattended_config_json(config),
            "{\n"
            "  \"device_token\": \"tok\\\"en\",\n"
            "  \"password\": \"pa\\\\ss\",\n"
            "  \"enabled\": true,\n"
            "  \"autostart\": false\n"
            "}");
}

TEST(UnattendedConfigFile, ReadsAnyOrderAndSkipsUnknownMembers) {
  const auto config = parse_unattended_config(
      R"({"autostart":true, "extra": [1, {"enabled": 3}], "enabled": false, "password": "şifre", "device_token": "t"})");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (UnattendedConfig{"t", "şifre", false, true}));
}

TEST(UnattendedConfigFile, RefusesWholeFilesThatAreNotExactlyTheSettings) {
  const char* refused[] = {
      "",
      "not json",
      "[]",
      R"({"device_token": "t", "password": "p", "enabled": true})",                   // missing
      R"({"device_token": "t", "password": "p", "enabled": true, "autostart": 1})",   // wrong type
      R"({"device_token": 5, "password": "p", "enabled": true, "autostart": true})",  // wrong type
      R"({"device_token": "t", "password": "p", "enabled": "true", "autostart": true})",  // wrong
                                                                                          // type
      R"({"device_token": "t", "password": "p", "enabled": true, "autostart": true, "enabled": true})",  // doubled
      R"({"device_token": "t", "password": "p", "enabled": true, "autostart": true} trailing)",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_unattended_config(text)) << text;
}

TEST(UnattendedConfigFile, SavedSecretsAreProtectedAndLoadBack) {
  TempDir dir;
  const auto protector = user_data_protector(dir / "key");
  const auto file = dir / UNATTENDED_CONFIG_FILE;
  const UnattendedConfig config{"device-token-42", "q\"u\\ote İğüş", true, true};
  ASSERT_TRUE(save_unattended_config(config, file, *protector));

  const std::string text = read_file(file);
  EXPECT_EQ(text.find("device-token-42"), std::string::npos);
  EXPECT_EQ(text.find("İğüş"), std::string::npos);
  const auto stored = parse_unattended_config(text);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->device_token.starts_with(PROTECTED_PREFIX));
  EXPECT_TRUE(stored->password.starts_with(PROTECTED_PREFIX));
  EXPECT_TRUE(stored->enabled);
  EXPECT_TRUE(stored->autostart);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(load_unattended_config(file, *protector), config);

  // Saving again replaces the whole content.
  ASSERT_TRUE(save_unattended_config(UnattendedConfig{}, file, *protector));
  EXPECT_EQ(load_unattended_config(file, *protector), UnattendedConfig{});
}

TEST(UnattendedConfigFile, SaveReplacesALinkAtTheNameInsteadOfWritingThroughIt) {
  TempDir dir;
  const auto protector = user_data_protector(dir / "key");
  const auto file = dir / UNATTENDED_CONFIG_FILE;
  const auto target = dir / "elsewhere.txt";
  std::ofstream(target) << "not the settings";
  std::filesystem::create_symlink(target, file);

  const UnattendedConfig config{"token", "123456", true, false};
  ASSERT_TRUE(save_unattended_config(config, file, *protector));
  EXPECT_EQ(read_file(target), "not the settings");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(load_unattended_config(file, *protector), config);
  // No temporary file is left beside it.
  std::size_t settings_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().find("unattended") != std::string::npos) ++settings_files;
  }
  EXPECT_EQ(settings_files, 1u);
}

TEST(UnattendedConfigFile, LoadFallsBackToTheDefault) {
  TempDir dir;
  const auto protector = user_data_protector(dir / "key");
  const auto file = dir / UNATTENDED_CONFIG_FILE;
  EXPECT_EQ(load_unattended_config(file, *protector), UnattendedConfig{});  // missing

  // Clear text from before protection is taken as it is.
  std::ofstream(file)
      << R"({"device_token": "düz", "password": "1234", "enabled": true, "autostart": false})";
  EXPECT_EQ(load_unattended_config(file, *protector),
            (UnattendedConfig{"düz", "1234", true, false}));

  // A file saved under another user's key gives the default, not half of it.
  TempDir other;
  ASSERT_TRUE(
      save_unattended_config({"t", "p", true, true}, file, *user_data_protector(other / "key")));
  EXPECT_EQ(load_unattended_config(file, *protector), UnattendedConfig{});

  // Without "autostart" the file is refused: unattended access stays off.
  std::ofstream(file, std::ios::trunc)
      << R"({"device_token": "t", "password": "p", "enabled": true})";
  EXPECT_FALSE(load_unattended_config(file, *protector).active());
}

TEST(UnattendedConfigFile, ActiveNeedsEnabledAndBothSecrets) {
  EXPECT_TRUE((UnattendedConfig{"t", "p", true, false}.active()));
  EXPECT_FALSE((UnattendedConfig{"t", "p", false, true}.active()));
  EXPECT_FALSE((UnattendedConfig{"", "p", true, true}.active()));
  EXPECT_FALSE((UnattendedConfig{"t", "", true, true}.active()));
}

}  // namespace
}  // namespace vesk

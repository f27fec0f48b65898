/*
 * Follows the unattended-access settings from JSON text to the file on disk and back. The first
 * tests take the text alone: how it is written, what a reader accepts and what it refuses whole.
 * The later ones save through a protector keyed by a file in a temporary directory, inspect the
 * raw content, mode and links, and load with the same protector. A refused load gives the default
 * settings, which leave access off, so these tests compare with a default UnattendedConfig. Where
 * a saved file is spoiled on purpose, the logged reason is checked as well.
 */
#include "app/src/unattended/unattended_config.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "base/log.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using test::read_file;

// What the window's logger writes while it lives.
class AppLogCapture {
 public:
  // The sink keeps the last 16 messages, and the pattern "%v" reduces each to its bare text,
  // without time or level.
  AppLogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
    sink_->set_pattern("%v");
    log::app().sinks().push_back(sink_);
  }
  // The logger outlives this object, so the sink has to be taken out again, or later captures
  // would pile up on it. The cast gives the pointer the element type of the sinks vector for the
  // comparison.
  ~AppLogCapture() { std::erase(log::app().sinks(), std::shared_ptr<spdlog::sinks::sink>(sink_)); }
  std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line + "\n";
    return all;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};
using test::TempDir;

TEST(UnattendedConfigFile, WritesPrettyJsonInFieldOrder) {
  // The quote and the backslash show the escaping: the token tok"en is written as tok\"en, the
  // password pa\ss as pa\\ss.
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
  // The "enabled" inside "extra" has the wrong type and sits one level down. It must count neither
  // as the setting nor as a second copy of it.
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
  // JSON escapes the quote and backslash in this password, so a search for the whole of it would
  // miss a clear-text copy. Its last word is written without escapes and would be found.
  EXPECT_EQ(text.find("İğüş"), std::string::npos);
  // Parsing does not undo the protection: the two secrets come out in their stored form, with the
  // prefix. Only the load below, which is given the protector, returns the clear values.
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

  // A save that fails names the file it could not write.
  const auto nowhere = dir / "yok" / UNATTENDED_CONFIG_FILE;
  // The directory "yok" does not exist, and saving does not create it, so the write fails even for
  // root, which a mode bit would not stop.
  const Status failed = save_unattended_config(config, nowhere, *protector);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ayar dosyası yazılamadı: " + nowhere.string());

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
  // Only names containing "unattended" are counted, so the key file and the link's former target
  // do not disturb the total.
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

  // A file saved under another user's key gives the default, not half of it.
  TempDir other;
  // The file itself is well formed and has the right owner and mode; only the key differs, because
  // this protector keeps its own in another directory.
  ASSERT_TRUE(
      save_unattended_config({"t", "p", true, true}, file, *user_data_protector(other / "key")));
  EXPECT_EQ(load_unattended_config(file, *protector), UnattendedConfig{});

  // Without "autostart" the file is refused: unattended access stays off.
  std::ofstream(file, std::ios::trunc)
      << R"({"device_token": "t", "password": "p", "enabled": true})";
  EXPECT_FALSE(load_unattended_config(file, *protector).active());
}

// Settings nobody but the user could have written: a file in the working
// directory that someone else planted or could have changed loads as "off",
// with the reason logged and no secret in the log.
TEST(UnattendedConfigFile, SettingsNotTheUsersAloneLoadAsOff) {
  TempDir dir;
  const auto protector = user_data_protector(dir / "key");
  const auto file = dir / UNATTENDED_CONFIG_FILE;
  const UnattendedConfig on{"device-token-42", "sabit-şifre", true, true};
  struct Case {
    const char* name;
    std::function<bool()> spoil;  // false: cannot be made here
    const char* reason;
  };
  const Case cases[] = {
      {"clear-text secret",
       [&] {
         // Mode 0600 and the user's own ownership leave the missing protection as the only thing
         // wrong with this file.
         std::ofstream(file, std::ios::trunc)
             << R"({"device_token": "device-token-42", "password": "sabit-şifre", "enabled": true, "autostart": true})";
         return ::chmod(file.c_str(), 0600) == 0;
       },
       "device_token: korumasız değer"},
      {"clear-text password only",
       [&] {
         // The text is read before the stream below truncates the file. The token keeps its
         // protected form, so the refusal has to come from the password alone.
         std::string text = read_file(file);
         const auto stored = parse_unattended_config(text);
         std::ofstream(file, std::ios::trunc) << unattended_config_json(
             {stored->device_token, "sabit-şifre", true, true});
         return true;
       },
       "password: korumasız değer"},
      {"mode 0666", [&] { return ::chmod(file.c_str(), 0666) == 0; },
       "dosyaya başkaları da yazabiliyor"},
      {"group-writable", [&] { return ::chmod(file.c_str(), 0620) == 0; },
       "dosyaya başkaları da yazabiliyor"},
      {"another user's file",
       [&] { return ::geteuid() == 0 && ::chown(file.c_str(), 4242, 4242) == 0; },
       "dosyanın sahibi başka bir kullanıcı"},
      {"a link to the user's own file",
       [&] {
         // The file behind the link keeps its content, owner and mode, so it is the link at the
         // name that gets refused. No reason is given for this case; the log must still name the
         // settings file.
         const auto real = dir / "başka.json";
         std::filesystem::rename(file, real);
         std::filesystem::create_symlink(real, file);
         return true;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file, so a mode, owner or link left by the case before cannot be
    // what the load refuses.
    std::filesystem::remove(file);
    ASSERT_TRUE(save_unattended_config(on, file, *protector));
    // The unspoiled file has to load first. That ties the default result further down to what the
    // case changed.
    ASSERT_EQ(load_unattended_config(file, *protector), on);
    // Giving a file away needs root. For other users the check stops before chown, the file stays
    // as it was, and the case is skipped instead of failing.
    if (!c.spoil()) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    // Capturing starts after the good load, so the text holds what the refused load logs. The sink
    // goes away at the end of each round.
    AppLogCapture log;
    EXPECT_EQ(load_unattended_config(file, *protector), UnattendedConfig{});
    const std::string logged = log.text();
    if (c.reason != nullptr) {
      EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
    }
    EXPECT_NE(logged.find(UNATTENDED_CONFIG_FILE), std::string::npos) << logged;
    EXPECT_EQ(logged.find("device-token-42"), std::string::npos) << logged;
    // The first part of the password is enough to look for, so a shortened copy in the log fails
    // the test too.
    EXPECT_EQ(logged.find("sabit"), std::string::npos) << logged;
  }
}

TEST(UnattendedConfigFile, ActiveNeedsEnabledAndBothSecrets) {
  // Autostart is false here and true in the three cases below: it neither grants access nor stands
  // in for a missing part.
  EXPECT_TRUE((UnattendedConfig{"t", "p", true, false}.active()));
  EXPECT_FALSE((UnattendedConfig{"t", "p", false, true}.active()));
  EXPECT_FALSE((UnattendedConfig{"", "p", true, true}.active()));
  EXPECT_FALSE((UnattendedConfig{"t", "", true, true}.active()));
}

}  // namespace
}  // namespace vesk

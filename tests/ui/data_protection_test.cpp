/*
 * Tests the sealing of secrets with a key kept in a file of the user's own directory. A protector
 * is made for a directory and creates the key when it first seals; protect_text and unprotect_text
 * add and require a prefix around the sealed value. The tests cover the round trip, the conditions
 * a key file must meet, several processes creating the key at once, and altered input. Protectors
 * made for the same directory have to share one key, which many of the checks rely on.
 */
#include "app/src/unattended/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using test::TempDir;

// A view that owns nothing, so the text has to outlive its use; the string literals passed here
// do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DataProtection, SealedTextOpensAgainForTheSameKeyOnly) {
  TempDir dir;
  const auto protector = user_data_protector(dir / "vesk");
  const std::string secret = "p\"a\\ss çĞü 🔒";
  auto sealed = protect_text(*protector, secret);
  ASSERT_TRUE(sealed) << sealed.error().describe();
  EXPECT_TRUE(sealed->starts_with(PROTECTED_PREFIX));
  EXPECT_EQ(sealed->find(secret), std::string::npos);
  auto opened = unprotect_text(*protector, *sealed);
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_EQ(*opened, secret);

  // Every seal takes a fresh nonce.
  EXPECT_NE(*protect_text(*protector, secret), *sealed);

  // Another user's (or machine's) key cannot open it, and does not get
  // created by trying.
  TempDir other;
  const auto stranger = user_data_protector(other / "vesk");
  EXPECT_FALSE(unprotect_text(*stranger, *sealed));
  // Opening must never create a key: a new one could not open the value anyway.
  EXPECT_FALSE(std::filesystem::exists(other / "vesk" / USER_KEY_FILE));
}

TEST(DataProtection, KeyFileIsPrivateAndCreatedOnce) {
  TempDir dir;
  const auto protector = user_data_protector(dir / "vesk");
  // Sealing for the first time is what creates the directory and the key checked below.
  ASSERT_TRUE(protector->protect(bytes("x")));
  struct stat st {};
  // lstat does not follow links, so a link to a regular file would fail the next check.
  ASSERT_EQ(::lstat((dir / "vesk" / USER_KEY_FILE).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::lstat((dir / "vesk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second protector on the same place uses the same key.
  auto sealed = protector->protect(bytes("gizli"));
  ASSERT_TRUE(sealed);
  // A new protector has to read the key from the file, which shows that the key is stored and not
  // just held in memory.
  auto opened = user_data_protector(dir / "vesk")->unprotect(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "gizli");
}

TEST(DataProtection, RefusesAKeyThatIsNotAPrivateRegularFile) {
  struct Case {
    const char* name;
    void (*arrange)(const std::filesystem::path& key, const std::filesystem::path& elsewhere);
  };
  // Each case breaks one condition. For the fifo a plain open for reading would wait for a writer,
  // so the refusal also has to come without blocking.
  const Case cases[] = {
      {"symlink",
       [](const std::filesystem::path& key, const std::filesystem::path& elsewhere) {
         // The file behind the link has the right size and mode, so the link itself is the only
         // reason to refuse it.
         std::ofstream(elsewhere) << std::string(32, 'k');
         ::chmod(elsewhere.c_str(), 0600);
         std::filesystem::create_symlink(elsewhere, key);
       }},
      {"directory", [](const std::filesystem::path& key,
                       const std::filesystem::path&) { std::filesystem::create_directory(key); }},
      {"fifo", [](const std::filesystem::path& key,
                  const std::filesystem::path&) { ::mkfifo(key.c_str(), 0600); }},
      {"readable by others",
       [](const std::filesystem::path& key, const std::filesystem::path&) {
         std::ofstream(key) << std::string(32, 'k');
         ::chmod(key.c_str(), 0644);
       }},
      {"wrong size",
       [](const std::filesystem::path& key, const std::filesystem::path&) {
         // One byte short of the 32 a key has, with the right mode.
         std::ofstream(key) << std::string(31, 'k');
         ::chmod(key.c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Made beforehand because arrange puts the key inside it.
    std::filesystem::create_directory(dir / "vesk");
    c.arrange(dir / "vesk" / USER_KEY_FILE, dir / "elsewhere");
    const auto protector = user_data_protector(dir / "vesk");
    EXPECT_FALSE(protector->protect(bytes("x"))) << c.name;
  }
}

// A key is at its name whole or not at all: an empty key (what a crash
// while writing it used to leave) counts as none and a whole one takes its
// place, and seals made at once by several processes, each making the key
// on its first use, all open with the one key left.
TEST(DataProtection, KeyAppearsWholeOrNotAtAll) {
  {
    TempDir dir;
    std::filesystem::create_directory(dir / "vesk");
    const auto key = dir / "vesk" / USER_KEY_FILE;
    std::ofstream(key).close();
    ::chmod(key.c_str(), 0600);
    const auto protector = user_data_protector(dir / "vesk");
    // With an empty key file there is nothing to open with, so this fails; the seal below then
    // puts a whole key in its place.
    EXPECT_FALSE(protector->unprotect(std::vector<std::uint8_t>(40, 1)));
    auto sealed = protector->protect(bytes("gizli"));
    ASSERT_TRUE(sealed) << sealed.error().describe();
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    EXPECT_TRUE(user_data_protector(dir / "vesk")->unprotect(*sealed));
  }
  constexpr int kProcesses = 6;
  // The outcome depends on timing, so the race is run several times, each round in a new directory
  // without a key.
  for (int round = 0; round < 8; ++round) {
    TempDir dir;
    std::vector<pid_t> children;
    // The pipe is a starting gate: the children wait in read until the last writing end is closed,
    // then all go on at about the same time. Each child closes its own copy of that end first, or
    // it would wait for itself.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);
        auto sealed = protect_text(*user_data_protector(dir / "vesk"), "gizli");
        // _exit skips destructors; an ordinary exit path would let the child's copy of dir delete
        // the directory the others still use.
        if (!sealed) ::_exit(1);
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // written out before _exit.
        std::ofstream(dir / ("sealed-" + std::to_string(i))) << *sealed;
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Made after all the children have ended, so it reads the one key that was left.
    const auto protector = user_data_protector(dir / "vesk");
    for (int i = 0; i < kProcesses; ++i) {
      std::string sealed;
      // Reads up to the first white space, which works because a sealed value contains none.
      std::ifstream(dir / ("sealed-" + std::to_string(i))) >> sealed;
      auto opened = unprotect_text(*protector, sealed);
      EXPECT_TRUE(opened && *opened == "gizli") << "process " << i << " of round " << round;
    }
  }
}

TEST(DataProtection, AlteredOrForeignTextIsNotOpened) {
  TempDir dir;
  const auto protector = user_data_protector(dir / "vesk");
  auto sealed = *protect_text(*protector, "token-123");
  std::string flipped = sealed;
  // Picks whichever of the two letters is not there already, so the text is changed in every run.
  flipped[PROTECTED_PREFIX.size() + 20] = flipped[PROTECTED_PREFIX.size() + 20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unprotect_text(*protector, flipped));
  EXPECT_FALSE(unprotect_text(*protector, std::string(PROTECTED_PREFIX) + "!!not base64!!"));
  // Well-formed Base64, but only three bytes long, too short for a sealed value.
  EXPECT_FALSE(unprotect_text(*protector, std::string(PROTECTED_PREFIX) + "AAAA"));
  // Clear text where a sealed value belongs is refused; no secret stays empty.
  const auto clear = unprotect_text(*protector, "düz-metin");
  ASSERT_FALSE(clear);
  // The message tells a value that was never sealed apart from one that is damaged.
  EXPECT_EQ(clear.error().message(), "korumasız değer");
  EXPECT_EQ(*unprotect_text(*protector, ""), "");
}

TEST(DataProtection, KeyDirectoryFollowsTheEnvironment) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Copied before the first setenv, which may invalidate the pointer.
  const std::string saved = old_config ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
  EXPECT_EQ(*user_key_dir(), std::filesystem::path("/srv/conf/vesk"));
  ::setenv("XDG_CONFIG_HOME", "relative/conf", 1);  // not absolute: ignored
  const char* home = std::getenv("HOME");
  // The fallback can be checked only if HOME is set and absolute; otherwise this part is skipped.
  if (home != nullptr && home[0] == '/') {
    EXPECT_EQ(*user_key_dir(), std::filesystem::path(home) / ".config/vesk");
  }
  if (old_config) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace vesk

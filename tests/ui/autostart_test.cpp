/*
 * Checks the desktop entry that starts the program at login: its text, the file it is written to,
 * and the paths that come from the system. The text is tested on its own through autostart_entry,
 * while write_autostart_entry is tested on real files in a temporary directory.
 */
#include "app/src/unattended/autostart.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using test::read_file;
using test::TempDir;

// Returns the Exec line without its newline, or an empty string if there is none. The search
// includes the newline before the key, so only a key at the start of a line matches.
std::string exec_line(const std::string& entry) {
  const auto start = entry.find("\nExec=");
  if (start == std::string::npos) return {};
  const auto end = entry.find('\n', start + 1);
  return entry.substr(start + 1, end - start - 1);
}

TEST(AutostartEntry, QuotesThePathSoNoCharacterChangesTheCommand) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // One backslash in the path becomes two inside the quotes and four in the file. A percent sign
  // is doubled because desktop entries use a single one for field codes.
  const Case cases[] = {
      {"/opt/vesk/vesk", R"(Exec="/opt/vesk/vesk")"},
      {"/home/a b/vesk", R"(Exec="/home/a b/vesk")"},
      // '"', '`', '$' and '\' are escaped inside the quotes, then each
      // backslash once more for the string value.
      {R"(/x/"q"/vesk)", R"(Exec="/x/\\"q\\"/vesk")"},
      {"/x/`id`$HOME/vesk", R"(Exec="/x/\\`id\\`\\$HOME/vesk")"},
      {R"(/x/back\slash)", R"(Exec="/x/back\\\\slash")"},
      {"/x/100%/vesk", R"(Exec="/x/100%%/vesk")"},
      {"/x/ç ğ/vesk", R"(Exec="/x/ç ğ/vesk")"},
  };
  for (const Case& c : cases) {
    auto entry = autostart_entry(c.path, "/home/u");
    ASSERT_TRUE(entry) << c.path;
    EXPECT_EQ(exec_line(*entry), c.exec) << c.path;
  }
  // A newline would end the value and begin a new line of the entry, so such paths give no entry
  // at all; a tab in the working directory is refused as well.
  EXPECT_FALSE(autostart_entry("/x/new\nline", "/home/u"));
  EXPECT_FALSE(autostart_entry("/x/vesk", "/home/tab\there"));
}

TEST(AutostartEntry, IsAnApplicationStartedInTheWorkingDirectory) {
  auto entry = autostart_entry("/opt/vesk/vesk", "/home/u/vesk data");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->starts_with("[Desktop Entry]\n"));
  EXPECT_NE(entry->find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry->find("\nPath=/home/u/vesk data\n"), std::string::npos);
}

TEST(AutostartEntry, WritingAndDeletingTheFile) {
  TempDir dir;
  // The autostart directory does not exist yet, so the first write has to create it.
  const auto entry = dir / "autostart" / "VeskZividav.desktop";
  ASSERT_TRUE(write_autostart_entry(true, entry, "/opt/vesk/vesk", "/w"));
  EXPECT_EQ(exec_line(read_file(entry)), R"(Exec="/opt/vesk/vesk")");

  // A link left at the entry's name is replaced, not followed.
  std::filesystem::remove(entry);
  std::ofstream(dir / "target") << "keep";
  std::filesystem::create_symlink(dir / "target", entry);
  ASSERT_TRUE(write_autostart_entry(true, entry, "/opt/vesk/vesk", "/w"));
  EXPECT_EQ(read_file(dir / "target"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(entry));

  ASSERT_TRUE(write_autostart_entry(false, entry, {}, {}));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(write_autostart_entry(false, entry, {}, {}));   // absent: no error
  EXPECT_TRUE(std::filesystem::is_empty(dir / "autostart"));  // no temp file left behind
}

TEST(AutostartEntry, PathAndProgramComeFromTheSystem) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_config ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
  EXPECT_EQ(*autostart_entry_path(),
            std::filesystem::path("/srv/conf/autostart/VeskZividav.desktop"));
  if (old_config) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  auto program = running_program_path();
  ASSERT_TRUE(program);
  EXPECT_TRUE(program->is_absolute());
  // The expected name is that of this test program, so renaming the program means changing it
  // here.
  EXPECT_EQ(program->filename(), "vesk_ui_tests");
}

}  // namespace
}  // namespace vesk

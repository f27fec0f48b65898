/*
 * Exercises the export of an audit trail to a CEF file through export_trail_to_cef, which returns
 * a success flag and the message for the user. Each test builds a trail in a directory of its own,
 * exports it, and checks the outcome together with what is on disk. Beyond the contents, the tests
 * pin down how the output file is replaced: a failure changes nothing, links are not followed, and
 * the result is readable by its owner only.
 */
#include "app/src/main/cef_export_action.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "audit/src/audit_log.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class CefExportAction : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time apart.
    dir_ = fs::temp_directory_path() /
           ("vesk-ui-cef-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that broke off may have left a directory of the same name if its process id
    // is used again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened also gives an empty string, so an empty result alone does not
  // prove that the file exists.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path dir_;
};

TEST_F(CefExportAction, TrailWithRecordsReportsTheCountAndTheFileName) {
  // The log is still open when the export reads the trail, so the records must have reached the
  // file by the time record returns.
  auto log = AuditLog::open(dir_ / "vesk-audit.jsonl");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->record(AuditEvent::AuthSucceeded{"192.168.1.7"}));
  ASSERT_TRUE(log->record(AuditEvent::AuthFailed{"192.168.1.8", "şifre hatalı"}));

  const auto outcome = export_trail_to_cef(dir_ / "vesk-audit.jsonl", dir_ / "vesk-audit.cef",
                                           direct_share_cef_messages());
  EXPECT_TRUE(outcome.ok);
  // The message names the file without its directory.
  EXPECT_EQ(outcome.message, "2 kayıt CEF'e aktarıldı: vesk-audit.cef");
  const std::string cef = contents(dir_ / "vesk-audit.cef");
  // Two records give two lines, the last one ended by a newline as well.
  EXPECT_EQ(std::count(cef.begin(), cef.end(), '\n'), 2);
  EXPECT_EQ(cef.rfind("CEF:0|", 0), 0u);
}

// An empty trail is not an error. The old export must still be emptied, or its lines would look
// like the result of this one.
TEST_F(CefExportAction, EmptyTrailSucceedsWithZeroAndEmptiesAnOldExport) {
  std::ofstream(dir_ / "vesk-audit.jsonl").close();
  std::ofstream(dir_ / "vesk-audit.cef") << "old line\n";
  const auto outcome = export_trail_to_cef(dir_ / "vesk-audit.jsonl", dir_ / "vesk-audit.cef",
                                           direct_share_cef_messages());
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.message, "0 kayıt CEF'e aktarıldı: vesk-audit.cef");
  EXPECT_EQ(contents(dir_ / "vesk-audit.cef"), "");
}

// A failed export is no export: the previous one stays whole, and none is
// made where there was none.
TEST_F(CefExportAction, FailedExportLeavesThePreviousExportAsItWas) {
  auto log = AuditLog::open(dir_ / "vesk-audit.jsonl");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->record(AuditEvent::AuthSucceeded{"192.168.1.7"}));
  ASSERT_TRUE(export_trail_to_cef(dir_ / "vesk-audit.jsonl", dir_ / "vesk-audit.cef",
                                  direct_share_cef_messages())
                  .ok);
  // Kept as text so that each failed export below can be compared with it byte for byte.
  const std::string previous = contents(dir_ / "vesk-audit.cef");
  ASSERT_FALSE(previous.empty());

  // A trail broken after its first line, then a trail that is gone.
  std::ofstream(dir_ / "vesk-audit.jsonl", std::ios::app) << "{\"seq\":\n";
  // The first record is still valid, so the error comes after a line that could already be
  // converted. That line must not reach the old export either.
  const auto broken = export_trail_to_cef(dir_ / "vesk-audit.jsonl", dir_ / "vesk-audit.cef",
                                          direct_share_cef_messages());
  EXPECT_FALSE(broken.ok);
  // Only the start of the message is fixed; the rest is the detail of the JSON error.
  EXPECT_EQ(broken.message.rfind("CEF export hatası: JSON hatası: ", 0), 0u) << broken.message;
  EXPECT_EQ(contents(dir_ / "vesk-audit.cef"), previous);

  fs::remove(dir_ / "vesk-audit.jsonl");
  const auto missing = export_trail_to_cef(dir_ / "vesk-audit.jsonl", dir_ / "vesk-audit.cef",
                                           direct_share_cef_messages());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message.rfind("CEF export hatası: IO hatası: ", 0), 0u) << missing.message;
  EXPECT_EQ(contents(dir_ / "vesk-audit.cef"), previous);

  fs::remove(dir_ / "vesk-audit.cef");
  EXPECT_FALSE(export_trail_to_cef(dir_ / "vesk-audit.jsonl", dir_ / "vesk-audit.cef",
                                   direct_share_cef_messages())
                   .ok);
  EXPECT_FALSE(fs::exists(dir_ / "vesk-audit.cef"));
  // The trail and the export have both been removed by now, so anything still in the directory
  // would be a leftover.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0)
      << "a temporary file was left behind";
}

// A link put at the export's name is replaced by the export; what it points
// to, existing or not, is not touched.
TEST_F(CefExportAction, LinkAtTheExportNameIsReplacedNotFollowed) {
  auto log = AuditLog::open(dir_ / "vesk-audit.jsonl");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->record(AuditEvent::AuthSucceeded{"192.168.1.7"}));
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "someone else's file\n";
  // Gives the target a mode other than the export's, so a change of mode made through the link
  // would show at the end.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  // Covers a link to an existing file and one to a name that does not exist, which must not be
  // created through the link.
  for (const fs::path& points_to : {target, dir_ / "absent"}) {
    // Removes the export left by the previous round so that the link can be created; in the first
    // round there is nothing to remove.
    fs::remove(dir_ / "vesk-audit.cef");
    fs::create_symlink(points_to, dir_ / "vesk-audit.cef");
    const auto outcome = export_trail_to_cef(dir_ / "vesk-audit.jsonl", dir_ / "vesk-audit.cef",
                                             direct_share_cef_messages());
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_FALSE(fs::is_symlink(dir_ / "vesk-audit.cef"));
    EXPECT_EQ(contents(dir_ / "vesk-audit.cef").rfind("CEF:0|", 0), 0u);
    // status follows links, so this mode belongs to the export only because the check above has
    // ruled out a link.
    EXPECT_EQ(fs::status(dir_ / "vesk-audit.cef").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(contents(target), "someone else's file\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(CefExportAction, ExportIsOwnerOnlyWhateverTheUmaskOrAnOlderFile) {
  auto log = AuditLog::open(dir_ / "vesk-audit.jsonl");
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->record(AuditEvent::AuthSucceeded{"192.168.1.7"}));
  // With this umask an ordinarily created file would be readable by group and others. The umask
  // holds for the whole process and is therefore put back at the end.
  const mode_t old_umask = ::umask(022);
  const auto mode_after_export = [&] {
    EXPECT_TRUE(export_trail_to_cef(dir_ / "vesk-audit.jsonl", dir_ / "vesk-audit.cef",
                                    direct_share_cef_messages())
                    .ok);
    return fs::status(dir_ / "vesk-audit.cef").permissions();
  };
  EXPECT_EQ(mode_after_export(), fs::perms::owner_read | fs::perms::owner_write);
  // Loosens the existing export, so the second run shows that the mode of an older file is not
  // carried over.
  fs::permissions(dir_ / "vesk-audit.cef", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(mode_after_export(), fs::perms::owner_read | fs::perms::owner_write);
  ::umask(old_umask);
}

TEST_F(CefExportAction, OutputThatCannotBeCreatedFailsWithTheFileError) {
  std::ofstream(dir_ / "vesk-audit.jsonl").close();
  fs::create_directories(dir_ / "vesk-audit.cef");  // a directory in the way
  const auto outcome = export_trail_to_cef(dir_ / "vesk-audit.jsonl", dir_ / "vesk-audit.cef",
                                           direct_share_cef_messages());
  EXPECT_FALSE(outcome.ok);
  // The system's error text follows the prefix directly, without the IO part that a missing trail
  // gives.
  EXPECT_EQ(outcome.message, "CEF export hatası: Is a directory");
}

}  // namespace
}  // namespace vesk

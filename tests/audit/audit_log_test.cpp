/*
 * Drives AuditLog against real files: trails are written, altered on disk, reopened and replayed.
 * Each stored record carries its seq, the hash of the record before it and its own hash, so most
 * tests build a good trail, change one thing and check which error and which seq come back. Other
 * tests make an append fail, or put a link at the trail's name, and check that the log's position
 * and the file still agree. A log object keeps its next seq and last hash between appends, so the
 * order of disk changes and appends within a test matters.
 */
#include "audit/src/audit_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "audit/src/json_writer.h"
#include "audit/src/record_reader.h"
#include "tests/audit/audit_test_util.h"

namespace vesk {
namespace {

using test::read_file;
using test::split_lines;
using test::write_file;

// The prev_hash of a trail's first record in hex: 32 zero bytes give 64 digits.
const std::string kZeroHex(64, '0');

// GoogleTest builds a new fixture object for each test, so a trail left broken by one test is not
// seen by the next.
class AuditLogTest : public ::testing::Test {
 protected:
  // A trail of one record per event, ts_millis 1000, 1001, ...
  std::filesystem::path make_trail(const std::string& name = "vesk-audit.jsonl") {
    // EXPECT is used here because ASSERT returns without a value and so does not compile in a
    // function that returns a path.
    const auto path = dir_ / name;
    auto log = AuditLog::open(path);
    EXPECT_TRUE(log.ok());
    std::uint64_t ts = 1000;
    // Line i of the file holds the record with seq i and ts_millis 1000 + i. The tampering tests
    // index lines by that rule, so the order of the events matters to them.
    for (auto& event : test::one_of_each_event()) EXPECT_TRUE(log->append(ts++, event).ok());
    return path;
  }

  // Variant must be an error kind with a seq member, in practice ChainBroken or HashMismatch. A
  // failed ASSERT leaves only this helper, and the calling test runs on.
  template <typename Variant>
  void expect_open_fails(const std::filesystem::path& path, std::uint64_t seq) {
    auto log = AuditLog::open(path);
    ASSERT_FALSE(log.ok());
    const auto* error = log.error().template get_if<Variant>();
    ASSERT_NE(error, nullptr) << debug_string(log.error());
    EXPECT_EQ(error->seq, seq);
  }

  test::TempDir dir_;
};

TEST_F(AuditLogTest, AbsentFileOpensAtGenesisAndFirstAppendCreatesIt) {
  const auto path = dir_ / "vesk-audit.jsonl";
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->next_seq(), 0u);
  EXPECT_EQ(log->last_hash(), AuditHash{});
  EXPECT_EQ(log->path(), path);
  // Opening alone leaves the disk untouched; the file appears with the first append.
  EXPECT_FALSE(std::filesystem::exists(path));

  auto record = log->append(5, AuditEvent::AuthFailed{"röle", "şifre hatalı"});
  ASSERT_TRUE(record.ok()) << debug_string(record.error());
  EXPECT_EQ(record->seq, 0u);
  EXPECT_EQ(record->prev_hash, kZeroHex);
  // Same bytes as an independent writer produces for this record.
  EXPECT_EQ(
      read_file(path),
      "{\"seq\":0,\"ts_millis\":5,\"event\":{\"AuthFailed\":{\"viewer_ip\":\"röle\",\"reason\":"
      "\"şifre hatalı\"}},\"prev_hash\":\"" +
          kZeroHex +
          "\",\"hash\":\"fb74186661c22e32344a9450c70428edf3e4fa0390766f77afef59b2dcad257a\"}\n");
  EXPECT_EQ(log->next_seq(), 1u);
  EXPECT_EQ(hash_hex(log->last_hash()), record->hash);
}

TEST_F(AuditLogTest, AppendedTrailReopensWhereItEndedAndContinuesTheChain) {
  const auto path = make_trail();
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok()) << debug_string(log.error());
  // One record for each of the eight events, seq 0 to 7, so the next one is 8.
  EXPECT_EQ(log->next_seq(), 8u);

  const auto lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 8u);
  auto last = parse_audit_record(lines.back());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(hash_hex(log->last_hash()), last->hash);

  // Unlike append, record takes no time from the caller. The bound checked below, 1.6e12 ms, falls
  // in September 2020, so a stamp in seconds or one left at zero would fail.
  auto next = log->record(AuditEvent::ControlGranted{"s2"});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->seq, 8u);
  EXPECT_EQ(next->prev_hash, last->hash);
  EXPECT_GT(next->ts_millis, 1'600'000'000'000u);  // stamped from the clock

  auto reopened = AuditLog::open(path);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->next_seq(), 9u);
  EXPECT_EQ(hash_hex(reopened->last_hash()), next->hash);
}

TEST_F(AuditLogTest, BlankLinesCarriageReturnsAndAMissingFinalLineFeedVerify) {
  const auto path = make_trail();
  const auto lines = split_lines(read_file(path));
  // Taken before the loop overwrites the file, as the reference for the last hash.
  const auto summary = replay_audit_log(path);
  ASSERT_TRUE(summary.ok());

  // Three layouts of the same eight records. The first adds blank lines made of a space and tab,
  // and of a no-break space with an ideographic space (U+00A0, U+3000), plus a last line of spaces
  // only. The second ends its lines in CR LF. The third drops the final line feed, and must stay
  // last because the code after the loop appends to what the loop leaves on disk.
  const std::string variants[] = {
      "\n \t\n" + lines[0] + "\n\n\xC2\xA0\xE3\x80\x80\n" + lines[1] + "\n" +
          test::join_lines({lines.begin() + 2, lines.end()}) + "   \n",
      [&] {
        std::string crlf;
        for (const auto& l : lines) crlf += l + "\r\n";
        return crlf;
      }(),
      test::join_lines(lines).substr(0, test::join_lines(lines).size() - 1),
  };
  for (const auto& content : variants) {
    write_file(path, content);
    auto replay = replay_audit_log(path);
    ASSERT_TRUE(replay.ok()) << debug_string(replay.error());
    EXPECT_EQ(replay->count, 8u);
    EXPECT_EQ(replay->last_hash, summary->last_hash);
  }

  // After the trail without a final line feed, a new record lands on a line of its own.
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(log->append(1, AuditEvent::ControlRevoked{"s"}).ok());
  auto reopened = AuditLog::open(path);
  ASSERT_TRUE(reopened.ok()) << debug_string(reopened.error());
  EXPECT_EQ(reopened->next_seq(), 9u);
}

TEST_F(AuditLogTest, EmptyOrWhiteSpaceFileOpensLikeAnAbsentOne) {
  // All three contents share one path. write_file truncates, so the record appended in one round
  // is gone before the next.
  for (const std::string content : {"", "\n\n", " \t \r\n  \n"}) {
    const auto path = dir_ / "blank.jsonl";
    write_file(path, content);
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log->next_seq(), 0u);
    EXPECT_EQ(log->last_hash(), AuditHash{});
    auto record = log->append(1, AuditEvent::ControlGranted{"s"});
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->prev_hash, kZeroHex);
    EXPECT_TRUE(AuditLog::open(path).ok());
  }
}

// Edits a record line's text, keeping everything else.
std::string edited(std::string line, const std::string& from, const std::string& to) {
  // Replaces the first match only. If the text is absent, the check reports it and replace then
  // throws std::out_of_range, because npos lies past the end of the line.
  const auto at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return line.replace(at, from.size(), to);
}

TEST_F(AuditLogTest, TamperedValuesFailAtTheirRecord) {
  const auto path = make_trail();
  const std::string original = read_file(path);
  const auto lines = split_lines(original);
  // The stored link of record 3, which is the hash of record 2.
  const std::string prev3 = parse_audit_record(lines[3])->prev_hash;

  struct Tamper {
    std::size_t line;
    std::string from, to;
    bool hash_mismatch;  // else ChainBroken
    // The seq the error must carry, which is the one read from the offending record and not its
    // place in the file.
    std::uint64_t seq;
  };
  const Tamper cases[] = {
      {2, "şifre hatalı", "tamam", true, 2},
      {3, "1700000000000-5000", "1700000000000-5001", true, 3},
      {1, "\"ts_millis\":1001", "\"ts_millis\":1002", true, 1},
      {4, "\"size_bytes\":1024", "\"size_bytes\":1025", true, 4},
      {4, "\"ToHost\"", "\"ToViewer\"", true, 4},
      {3, prev3, std::string(64, 'f'), false, 3},
      {3, prev3.substr(0, 8),
       [&] {
         std::string upper = prev3.substr(0, 8);
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(),
       false, 3},
      {5, "\"seq\":5", "\"seq\":6", false, 6},
  };
  for (const auto& c : cases) {
    // Each case starts from the good lines, so edits do not pile up.
    auto copy = lines;
    copy[c.line] = edited(copy[c.line], c.from, c.to);
    if (copy[c.line] == lines[c.line]) continue;  // an all-digit hash has no upper case
    write_file(path, test::join_lines(copy));
    if (c.hash_mismatch) {
      expect_open_fails<AuditError::HashMismatch>(path, c.seq);
    } else {
      expect_open_fails<AuditError::ChainBroken>(path, c.seq);
    }
  }
}

TEST_F(AuditLogTest, RemovedOrSwappedRecordsBreakTheChainAfterTheGap) {
  const auto path = make_trail();
  const auto lines = split_lines(read_file(path));

  auto without_middle = lines;
  // Record 4 now sits where seq 3 is expected, and the error names the record found, 4.
  without_middle.erase(without_middle.begin() + 3);
  write_file(path, test::join_lines(without_middle));
  expect_open_fails<AuditError::ChainBroken>(path, 4);

  auto swapped = lines;
  // Record 5 comes third, where seq 2 is expected, so reading stops there and record 2 further
  // down is not reached.
  std::swap(swapped[2], swapped[5]);
  write_file(path, test::join_lines(swapped));
  expect_open_fails<AuditError::ChainBroken>(path, 5);

  auto without_first = lines;
  // Even a first record must have seq 0: record 1 at the top is refused.
  without_first.erase(without_first.begin());
  write_file(path, test::join_lines(without_first));
  expect_open_fails<AuditError::ChainBroken>(path, 1);
}

TEST_F(AuditLogTest, CuttingTheEndGoesUnnoticedAndTheChainContinuesFromTheCut) {
  const auto path = make_trail();
  const auto lines = split_lines(read_file(path));
  // Keeps records 0 to 4. What remains is a whole chain in itself, and nothing in the file tells
  // how long it used to be.
  write_file(path, test::join_lines({lines.begin(), lines.begin() + 5}));
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->next_seq(), 5u);
  auto record = log->append(9, AuditEvent::ControlGranted{"s"});
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->seq, 5u);
  EXPECT_EQ(record->prev_hash, parse_audit_record(lines[4])->hash);
  EXPECT_TRUE(AuditLog::open(path).ok());
}

// The stored line may be laid out differently as long as it parses to the same values, since the
// hash is computed over the event written out anew.
TEST_F(AuditLogTest, HashCoversCanonicalEventTextNotStoredCharacters) {
  const auto path = make_trail();
  auto lines = split_lines(read_file(path));
  // Changes spacing and member order, adds an unknown member and writes one letter as an escape.
  // The parsed AuthFailed event stays the same.
  lines[2] = edited(
      lines[2], R"({"AuthFailed":{"viewer_ip":"röle","reason":"şifre hatalı"}})",
      R"({ "AuthFailed" : { "reason" : "şifre hatalı" , "note" : 1, "viewer_ip" : "r\u00f6le" } })");
  // An event's fields may also come as an array, which is read by position in declaration order.
  lines[3] =
      edited(lines[3], R"({"session_id":"1700000000000-5000","duration_secs":42,"reason":"bitti"})",
             R"([ "1700000000000-5000", 42, "bitti" ])");
  // Moves seq from the front of the record to its end. The line now closes with a brace and a
  // space, so size() - 2 is the index of the brace and the insert lands just before it.
  lines[1] = " " + edited(lines[1], "\"seq\":1,", "") + " ";
  lines[1].insert(lines[1].size() - 2, ",\"seq\":1");
  write_file(path, test::join_lines(lines));
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok()) << debug_string(log.error());
  EXPECT_EQ(log->next_seq(), 8u);
}

TEST_F(AuditLogTest, UnreadableOrMalformedTrailsFailAndStayUntouched) {
  const auto path = make_trail();
  const auto lines = split_lines(read_file(path));

  struct Case {
    std::string content;
    bool io;  // else Json
  };
  // Bytes that are not valid UTF-8 count as a read failure and give Io, while valid text that is
  // not a record gives Json. In the last row 0xC3 announces a two-byte character, but a colon
  // follows.
  const Case cases[] = {
      {lines[0] + "\n" + "{\"seq\":1,\n", false},
      {lines[0] + "\nnot json\n" + lines[1] + "\n", false},
      {lines[0] + "\n\xFF\xFE\n", true},
      {lines[0] + "\n" + edited(lines[1], "192.168.1.7", "192.168.1.\xC3") + "\n", true},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto log = AuditLog::open(path);
    ASSERT_FALSE(log.ok());
    if (c.io) {
      EXPECT_NE(log.error().get_if<AuditError::Io>(), nullptr) << debug_string(log.error());
    } else {
      EXPECT_NE(log.error().get_if<AuditError::Json>(), nullptr) << debug_string(log.error());
    }
    // A failed open must not repair, cut or extend the file.
    EXPECT_EQ(read_file(path), c.content);
  }

  std::filesystem::create_directory(dir_ / "a-directory");
  auto log = AuditLog::open(dir_ / "a-directory");
  ASSERT_FALSE(log.ok());
  ASSERT_NE(log.error().get_if<AuditError::Io>(), nullptr);
  EXPECT_EQ(format_audit_error(log.error()), "IO hatası: Is a directory");
}

// A link at the trail's name, dangling or not, is refused on open, and
// an append that finds one there goes on in a fresh trail: the file it names
// is neither created nor written.
TEST_F(AuditLogTest, LinkAtTheTrailNameIsRefusedNotFollowed) {
  namespace fs = std::filesystem;
  const auto trail = make_trail("real.jsonl");
  const std::string kept = read_file(trail);
  const auto link = dir_ / "vesk-audit.jsonl";
  const std::string refused = "IO hatası: sembolik bağlantı izlenmez: " + link.string();
  // One target exists and one does not, and both must be refused with the same text. fs::remove
  // deletes the link itself, and on the first round it finds nothing and merely returns false.
  for (const fs::path& target : {trail, dir_ / "absent.jsonl"}) {
    fs::remove(link);
    fs::create_symlink(target, link);
    auto log = AuditLog::open(link);
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(format_audit_error(log.error()), refused);
  }
  // Put in place after the log was opened on an absent file.
  fs::remove(link);
  auto log = AuditLog::open(link);
  ASSERT_TRUE(log.ok());
  // The log took the name for an absent file, so only the append can notice the link that is there
  // now.
  fs::create_symlink(dir_ / "absent.jsonl", link);
  auto appended = log->append(1, AuditEvent::ControlGranted{"s"});
  ASSERT_TRUE(appended.ok()) << debug_string(appended.error());
  // Nothing had been recorded yet, so the fresh trail starts at seq 0 under another name in the
  // same directory.
  EXPECT_EQ(appended->seq, 0u);
  EXPECT_NE(log->path(), link);
  EXPECT_EQ(log->path().parent_path(), dir_.path());
  fs::remove(link);
  // Points the old name at a real trail. The log has already moved to its new path, so this append
  // must leave that trail alone too.
  fs::create_symlink(trail, link);
  EXPECT_TRUE(log->append(2, AuditEvent::ControlGranted{"s"}).ok());

  EXPECT_EQ(read_file(trail), kept);
  // exists follows links, but here it is asked about the target itself, which would be there had
  // the append written through the link.
  EXPECT_FALSE(fs::exists(dir_ / "absent.jsonl"));
  EXPECT_TRUE(fs::is_symlink(link));
  auto fresh = AuditLog::open(log->path());
  ASSERT_TRUE(fresh.ok()) << debug_string(fresh.error());
  EXPECT_EQ(fresh->next_seq(), 2u);
}

TEST_F(AuditLogTest, TrailOthersCouldReadIsNarrowedToItsOwnerOnOpen) {
  namespace fs = std::filesystem;
  const auto path = make_trail();
  const std::string kept = read_file(path);
  // Mode 0644. The open below must bring it down to 0600 without changing the bytes.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(AuditLog::open(path).ok());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(path), kept);

  // A trail that does not verify is left exactly as it was.
  write_file(path, kept + "not json\n");
  // Truncating an existing file keeps its mode, so it is still 0600 from the open above and this
  // makes it 0640. The failed open must leave 0640 in place.
  fs::permissions(path, fs::perms::group_read, fs::perm_options::add);
  ASSERT_FALSE(AuditLog::open(path).ok());
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(AuditLogTest, FailedAppendLeavesTheLogWhereItWas) {
  const auto path = dir_ / "later" / "vesk-audit.jsonl";
  // The parent directory does not exist yet either, and that still counts as an absent trail.
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "later"));
  auto first = log->append(1, AuditEvent::ControlGranted{"s"});
  ASSERT_TRUE(first.ok());

  // Takes the file and its directory away from under the log, so the next append has nowhere to
  // write.
  std::filesystem::remove_all(dir_ / "later");
  auto failed = log->append(2, AuditEvent::ControlGranted{"lost"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_audit_error(failed.error()), "IO hatası: No such file or directory");
  // The failed record used up no seq: only the first append counts.
  EXPECT_EQ(log->next_seq(), 1u);

  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "later"));
  // Puts back the first record's line from the record itself. The log still holds that record's
  // hash, so the next append links to it and the file verifies as a whole.
  write_file(path, test::join_lines({[&] {
               std::string line;
               write_record_json(*first, line);
               return line;
             }()}));
  auto second = log->append(3, AuditEvent::ControlGranted{"kept"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->seq, 1u);
  EXPECT_EQ(second->prev_hash, first->hash);
  EXPECT_TRUE(AuditLog::open(path).ok());
}

// A write cut short by the file size limit must not leave half a line behind.
TEST_F(AuditLogTest, WriteCutShortIsTakenBack) {
  const auto path = make_trail();
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok());
  const std::string before = read_file(path);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write fail with an error the log can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old_limit;
  // Leaves room for 10 more bytes, while the record has a reason of 200 characters, so the line
  // can be written only in part. Just the soft limit is lowered, which lets the process raise it
  // again.
  tight.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto failed = log->append(7, AuditEvent::SessionEnded{"s", 1, std::string(200, 'r')});
  // Restored ahead of the checks below, because the limit covers the whole process and the next
  // append needs the room.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().get_if<AuditError::Io>(), nullptr);
  EXPECT_EQ(read_file(path), before);
  auto next = log->append(8, AuditEvent::ControlGranted{"s"});
  ASSERT_TRUE(next.ok());
  // The trail held seq 0 to 7 and the cut record gave its number back, so 8 is used now.
  EXPECT_EQ(next->seq, 8u);
  auto reopened = AuditLog::open(path);
  ASSERT_TRUE(reopened.ok()) << debug_string(reopened.error());
  EXPECT_EQ(reopened->next_seq(), 9u);
}

TEST_F(AuditLogTest, TimeBefore1970StampsZeroAndVerifies) {
  using namespace std::chrono;
  // A negative count put into an unsigned value would become a huge time, so it is held at 0.
  EXPECT_EQ(unix_millis(system_clock::time_point(-seconds(5))), 0u);
  // 1,234,567 microseconds are 1234.567 ms, and the fraction is dropped.
  EXPECT_EQ(unix_millis(system_clock::time_point(microseconds(1'234'567))), 1234u);

  const auto path = dir_ / "t.jsonl";
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(log->append(0, AuditEvent::ControlGranted{"s"}).ok());
  // Two records may share a time, even 0: their order rests on seq and prev_hash.
  ASSERT_TRUE(log->append(0, AuditEvent::ControlRevoked{"s"}).ok());
  auto reopened = AuditLog::open(path);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->next_seq(), 2u);
}

// Replay differs from AuditLog::open here, which takes a missing file as an empty trail.
TEST_F(AuditLogTest, ReplayOfAMissingFileIsAnIoError) {
  auto replay = replay_audit_log(dir_ / "missing.jsonl");
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(format_audit_error(replay.error()), "IO hatası: No such file or directory");
}

}  // namespace
}  // namespace vesk

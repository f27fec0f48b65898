/*
 * Tests the export of audit trails as CEF lines, from the escaping of a single text, through the
 * line made for one record, to whole files. The export verifies the chain while it writes, so on a
 * bad trail the sink keeps the lines of the good records before the break and the call returns an
 * error. Several tests therefore check both the returned result and what reached the sink. The
 * fixture builds a short good trail, which the tests then rewrite on disk.
 */
#include "audit/src/cef_export.h"

#include <gtest/gtest.h>

#include <functional>

#include <sstream>

#include "audit/src/audit_log.h"
#include "audit/src/shared_audit_log.h"
#include "base/utf8.h"
#include "tests/audit/audit_test_util.h"

namespace vesk {
namespace {

// The order shows in the text \= which must become \\\= with three backslashes. The backslash is
// doubled first, then the equals sign gets its own. Done the other way round, the backslash added
// for the equals sign would be doubled as well, giving four.
TEST(CefEscape, BackslashFirstThenEqualsThenLineFeed) {
  const std::pair<std::string, std::string> cases[] = {
      {"a=b\\c\n", "a\\=b\\\\c "},
      {"plain", "plain"},
      {"\\=", "\\\\\\="},
      {"pipe|cr\r", "pipe|cr\\r"},
      {"şifre\n\nhatalı", "şifre  hatalı"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(cef_escape(text), escaped) << text;
}

// Nothing a peer puts in a text can end a CEF line for a reader that splits
// on any line break, or steer the terminal or the direction of what follows.
TEST(CefEscape, LineBreaksControlsAndDirectionOverridesBecomeVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\rb", "a\\rb"},
      {"\r\n", "\\r "},
      {"\x1b[2Jkırmızı", "\\x1b[2Jkırmızı"},
      {"tab\tnul" + std::string(1, '\0') + "del\x7f", "tab\\x09nul\\x00del\\x7f"},
      {"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xa9|\xc2\x9b", "\\u{0085}|\\u{2028}|\\u{2029}|\\u{009b}"},
      {"abc\u202efdp.exe", "abc\\u{202e}fdp.exe"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"Ayşe'nin PC'si 😀", "Ayşe'nin PC'si 😀"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(cef_escape(text), escaped) << escaped;
}

TEST(ToCef, EveryVariantHasItsHeaderAndExtension) {
  // Each expected text starts after the fixed header: event id, name, severity, then the
  // extension. A file sent to the viewer has severity 6 and one sent to the host 4. The largest
  // 64-bit size and 32-bit monitor id must print unsigned.
  const std::pair<AuditEvent, std::string> cases[] = {
      {AuditEvent::SessionStarted{"1-2", "ofis=pc\\", "10.0.0.1:9"},
       "session_start|Oturum başladı|3|rt=5 seq=4 src=10.0.0.1:9 suser=ofis\\=pc\\\\ "
       "cs1Label=sessionId cs1=1-2"},
      {AuditEvent::AuthSucceeded{"röle"},
       "auth_ok|Kimlik doğrulama başarılı|3|rt=5 seq=4 src=röle outcome=success"},
      {AuditEvent::AuthFailed{"röle", "şifre hatalı"},
       "auth_fail|Kimlik doğrulama BAŞARISIZ|8|rt=5 seq=4 src=röle outcome=failure msg=şifre "
       "hatalı"},
      {AuditEvent::SessionEnded{"s", 42, "a=b\\c\n"},
       "session_end|Oturum bitti|3|rt=5 seq=4 cs1Label=sessionId cs1=s cn1Label=durationSec cn1=42 "
       "msg=a\\=b\\\\c "},
      {AuditEvent::FileTransferred{"s", "f=1.txt", 1024, Direction::ToHost},
       "file_transfer|Dosya aktarımı|4|rt=5 seq=4 cs1Label=sessionId cs1=s fname=f\\=1.txt "
       "fsize=1024 deviceDirection=in"},
      {AuditEvent::FileTransferred{"s", "f", 18446744073709551615u, Direction::ToViewer},
       "file_transfer|Dosya aktarımı|6|rt=5 seq=4 cs1Label=sessionId cs1=s fname=f "
       "fsize=18446744073709551615 deviceDirection=out"},
      {AuditEvent::ControlGranted{"s"},
       "control_grant|Kontrol verildi|5|rt=5 seq=4 cs1Label=sessionId cs1=s"},
      {AuditEvent::ControlRevoked{"s"},
       "control_revoke|Kontrol alındı|3|rt=5 seq=4 cs1Label=sessionId cs1=s"},
      {AuditEvent::MonitorSelected{"s", 4294967295u},
       "monitor_select|Monitör seçildi|2|rt=5 seq=4 cs1Label=sessionId cs1=s cn2Label=monitorId "
       "cn2=4294967295"},
  };
  for (const auto& [event, tail] : cases) {
    // Seq 4 and time 5 reappear as seq=4 and rt=5. The hashes are mere filler of the right length,
    // since to_cef formats a record without verifying it.
    const AuditRecord record{4, 5, event, std::string(64, '0'), std::string(64, '1')};
    EXPECT_EQ(record.to_cef(), "CEF:0|Vesk|VeskZividav|1.0|" + tail);
  }
}

class CefExportTest : public ::testing::Test {
 protected:
  // Three records, seq 0 to 2 at times 5 to 7. If a trail already exists at this path, the records
  // are added to it, so a test that calls this again must remove the file first.
  std::filesystem::path make_trail() {
    const auto path = dir_ / "vesk-audit.jsonl";
    auto log = AuditLog::open(path);
    EXPECT_TRUE(log.ok());
    EXPECT_TRUE(log->append(5, AuditEvent::AuthFailed{"röle", "şifre hatalı"}).ok());
    EXPECT_TRUE(log->append(6, AuditEvent::AuthSucceeded{"röle"}).ok());
    EXPECT_TRUE(log->append(7, AuditEvent::ControlGranted{"s"}).ok());
    return path;
  }

  test::TempDir dir_;
};

TEST_F(CefExportTest, WritesOneLinePerRecordSkippingBlankLines) {
  const auto path = make_trail();
  const auto lines = test::split_lines(test::read_file(path));
  // Mixes a blank first line, a CR LF ending, a line of spaces and a last record without a line
  // feed. None of these may show up in the output.
  test::write_file(path, "\n" + lines[0] + "\r\n  \n" + lines[1] + "\n\n" + lines[2]);
  std::ostringstream sink;
  auto count = export_cef(path, sink);
  ASSERT_TRUE(count.ok()) << debug_string(count.error());
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(sink.str(),
            "CEF:0|Vesk|VeskZividav|1.0|auth_fail|Kimlik doğrulama BAŞARISIZ|8|rt=5 seq=0 src=röle "
            "outcome=failure msg=şifre hatalı\n"
            "CEF:0|Vesk|VeskZividav|1.0|auth_ok|Kimlik doğrulama başarılı|3|rt=6 seq=1 src=röle "
            "outcome=success\n"
            "CEF:0|Vesk|VeskZividav|1.0|control_grant|Kontrol verildi|5|rt=7 seq=2 "
            "cs1Label=sessionId cs1=s\n");
}

TEST_F(CefExportTest, EmptyTrailExportsNothingAndMissingTrailIsIo) {
  test::write_file(dir_ / "empty.jsonl", "");
  std::ostringstream sink;
  auto count = export_cef(dir_ / "empty.jsonl", sink);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(sink.str(), "");

  auto missing = export_cef(dir_ / "missing.jsonl", sink);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(format_audit_error(missing.error()), "IO hatası: No such file or directory");
}

// A name made to forge records: each record is still exactly one line, for a
// reader that splits on line feeds, carriage returns or Unicode separators.
TEST_F(CefExportTest, HostileNameGivesOneLinePerRecord) {
  const auto path = dir_ / "vesk-audit.jsonl";
  const std::string forged =
      "CEF:0|Vesk|VeskZividav|1.0|auth_ok|Kimlik doğrulama başarılı|3|rt=1 seq=9 src=x";
  std::string name = "pc";
  // Each way of breaking a line is followed by text that looks like a whole CEF record, so one
  // break let through would yield a forged line.
  for (const char* brk :
       {"\r", "\n", "\r\n", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\x85", "\x0b", "\x0c"}) {
    name += brk + forged;
  }
  // Adds a terminal sequence that clears the screen and a right-to-left override (U+202E).
  name += "\x1b[2J\xe2\x80\xae";
  auto log = AuditLog::open(path);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(log->append(5, AuditEvent::SessionStarted{"1-2", name, "10.0.0.1:9"}).ok());
  ASSERT_TRUE(log->append(6, AuditEvent::SessionEnded{"1-2", 0, "a\rb"}).ok());
  std::ostringstream sink;
  auto count = export_cef(path, sink);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2u);
  const std::string cef = sink.str();
  std::size_t breaks = 0;
  // Walks the output by code point, not by byte, because separators such as U+2028 take three
  // bytes in UTF-8. Only line feeds may stand unescaped, one for each of the two records.
  for (std::size_t pos = 0; pos < cef.size();) {
    const Utf8Step step = decode_utf8(cef, pos);
    ASSERT_TRUE(step.valid);
    if (step.code_point == U'\n') {
      ++breaks;
    } else {
      EXPECT_FALSE(is_hidden_control(step.code_point)) << pos;
    }
    pos += step.length;
  }
  EXPECT_EQ(breaks, 2u);
  EXPECT_NE(cef.find("suser=pc\\rCEF:0|Vesk|"), std::string::npos) << cef;
  // The sequence and the override come out as visible text, and the extension goes on after them.
  EXPECT_NE(cef.find("\\x1b[2J\\u{202e} cs1Label=sessionId"), std::string::npos) << cef;
  EXPECT_NE(cef.find("msg=a\\rb\n"), std::string::npos) << cef;
}

// A trail edited in place is reported where its chain breaks, never passed
// on as whole: the records before the break, and nothing of it or after it.
TEST_F(CefExportTest, EditedTrailEndsTheExportWhereItsChainBreaks) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
    AuditError error;
    // Lines that must have reached the sink before the export stopped.
    std::size_t exported;
  };
  // With record 1 altered, record 0 is exported and the hash of 1 fails. With 1 and 2 swapped,
  // record 2 arrives where 1 is due, again after one line. With record 0 removed, the first record
  // read is 1, so nothing is exported.
  const Case cases[] = {
      {"reason changed",
       [](auto& lines) {
         // size() counts bytes: this word has four letters but takes five bytes in UTF-8, and all
         // of them must go.
         const auto at = lines[1].find("röle");
         lines[1].replace(at, std::string("röle").size(), "ofis");
       },
       AuditError::HashMismatch{1}, 1},
      {"records swapped", [](auto& lines) { std::swap(lines[1], lines[2]); }, AuditError::ChainBroken{2}, 1},
      {"record removed", [](auto& lines) { lines.erase(lines.begin()); }, AuditError::ChainBroken{1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // make_trail opens the path, and an open would fail on the broken trail left by the case
    // before.
    std::filesystem::remove(dir_ / "vesk-audit.jsonl");
    const auto path = make_trail();
    auto lines = test::split_lines(test::read_file(path));
    c.edit(lines);
    test::write_file(path, test::join_lines(lines));
    // The plain open refuses the same trail, so the export is no more lenient than the log.
    ASSERT_FALSE(AuditLog::open(path).ok());

    std::ostringstream sink;
    auto count = export_cef(path, sink);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error(), c.error) << debug_string(count.error());
    EXPECT_EQ(test::split_lines(sink.str()).size(), c.exported);
  }
}

// Whoever swaps another trail in under the trail's name (a whole chain of
// its own making) does not get it exported as the host's: the export reads
// the file the host's log holds.
TEST_F(CefExportTest, TrailSwappedInUnderTheNameIsNotExportedAsTheHosts) {
  const auto path = dir_ / "vesk-audit.jsonl";
  // The log must stay alive through both renames, since the file it holds is what the export
  // reads.
  SharedAuditLog log(std::move(AuditLog::open(path)).value());
  ASSERT_TRUE(log.append(5, AuditEvent::AuthFailed{"192.0.2.7:4000", "şifre hatalı"}).ok());
  ASSERT_TRUE(log.append(6, AuditEvent::AuthFailed{"192.0.2.7:4000", "şifre hatalı"}).ok());

  const auto forged_path = dir_ / "forged.jsonl";
  {
    auto forged = AuditLog::open(forged_path);
    ASSERT_TRUE(forged.ok());
    ASSERT_TRUE(forged->append(5, AuditEvent::AuthSucceeded{"192.0.2.7:4000"}).ok());
  }
  // A rename changes only the name. The file already open in the log stays the same file, now
  // found under moved-away.jsonl, while the trail's old name leads to the forged one.
  std::filesystem::rename(path, dir_ / "moved-away.jsonl");
  std::filesystem::rename(forged_path, path);

  const TrailState trail = log.state();
  ASSERT_TRUE(trail.file);
  std::ostringstream sink;
  // Exports from the held file and not from a path. Looked up by name, the trail would give the
  // forged auth_ok record.
  auto count = export_cef(trail.file->get(), sink);
  ASSERT_TRUE(count.ok()) << debug_string(count.error());
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(sink.str().find("auth_ok"), std::string::npos) << sink.str();
  EXPECT_NE(sink.str().find("auth_fail"), std::string::npos) << sink.str();
}

TEST_F(CefExportTest, BrokenLineStopsTheExportAfterTheLinesBefore) {
  const auto path = make_trail();
  const auto lines = test::split_lines(test::read_file(path));
  // The second line is cut-off JSON. Record 1 after it is sound but must not be exported, so one
  // line is expected.
  test::write_file(path, lines[0] + "\n{\"seq\":\n" + lines[1] + "\n");
  std::ostringstream sink;
  auto count = export_cef(path, sink);
  ASSERT_FALSE(count.ok());
  EXPECT_NE(count.error().get_if<AuditError::Json>(), nullptr);
  // rfind with position 0 looks only at the start of the text, so a result of 0 means it begins
  // with this prefix.
  EXPECT_EQ(format_audit_error(count.error()).rfind("JSON hatası: ", 0), 0u);
  EXPECT_EQ(test::split_lines(sink.str()).size(), 1u);

  // 0xC3 needs a continuation byte and 0x28 is an opening parenthesis, so the line is not UTF-8
  // and the error is Io instead of Json.
  test::write_file(path, lines[0] + "\n\xC3\x28\n");
  std::ostringstream sink2;
  auto bad_utf8 = export_cef(path, sink2);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_NE(bad_utf8.error().get_if<AuditError::Io>(), nullptr);
  EXPECT_EQ(test::split_lines(sink2.str()).size(), 1u);
}

// Accepts `room` bytes, then refuses.
class FullBuffer : public std::streambuf {
 public:
  explicit FullBuffer(std::size_t room) : room_(room) {}
  std::string taken;

 protected:
  // Takes what still fits and returns that count. With 40 bytes left and 100 offered it keeps 40,
  // and the short count makes the stream fail. The subtraction cannot wrap, because taken grows
  // only here and by no more than the room left.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto take = std::min<std::size_t>(room_ - taken.size(), static_cast<std::size_t>(n));
    taken.append(s, take);
    return static_cast<std::streamsize>(take);
  }
  // No put area is set, so single characters written to the buffer end up here and are refused
  // even while room is left.
  int_type overflow(int_type) override { return traits_type::eof(); }

 private:
  std::size_t room_;
};

TEST_F(CefExportTest, RefusingSinkIsIo) {
  const auto path = make_trail();
  // The first CEF line takes 124 bytes, so 150 ends inside the second. The sink must hold exactly
  // those 150 bytes, and the export must return an error instead of a count.
  FullBuffer buffer(150);
  std::ostream sink(&buffer);
  auto count = export_cef(path, sink);
  ASSERT_FALSE(count.ok());
  ASSERT_NE(count.error().get_if<AuditError::Io>(), nullptr);
  EXPECT_EQ(format_audit_error(count.error()).rfind("IO hatası: ", 0), 0u);
  EXPECT_EQ(buffer.taken.size(), 150u);
}

}  // namespace
}  // namespace vesk

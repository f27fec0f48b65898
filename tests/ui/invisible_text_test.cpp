// Invisible format characters in a peer's text show as escapes on the
// screens, in the log and in the CEF export; letters stay as they are.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/src/protocol/peer_text.h"
#include "app/src/main/status_text.h"
#include "audit/src/audit_log.h"
#include "audit/src/cef_export.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

struct Case {
  std::string text;  // what the peer sent
  std::string shown;  // what every place shows
};

const Case kCases[] = {
    // "Ali" with a zero-width space no longer passes as "Ali".
    {"Ali\u200b", "Ali\\u{200b}"},
    {"a\u200cb\u200dc\u200ed\u200fe", "a\\u{200c}b\\u{200d}c\\u{200e}d\\u{200f}e"},
    {"\u061cfatura", "\\u{061c}fatura"},
    {"x\u2060\u2061\u2062\u2063\u2064y", "x\\u{2060}\\u{2061}\\u{2062}\\u{2063}\\u{2064}y"},
    {"\ufeffEV-PC", "\\u{feff}EV-PC"},
    // Other format characters: soft hyphen, Mongolian vowel separator,
    // interlinear annotation, language tag and tag letters.
    {"Ay\u00adşe", "Ay\\u{00ad}şe"},
    {"a\u180eb\ufff9c", "a\\u{180e}b\\u{fff9}c"},
    {"pc\U000E0001\U000E0074\U000E007F", "pc\\u{e0001}\\u{e0074}\\u{e007f}"},
    // Direction controls, as before.
    {"ab\u202ecd\u2066", "ab\\u{202e}cd\\u{2066}"},
    // Turkish letters, spaces and their neighbours stay as they are.
    {"Çağrı'nın İş Bilgisayarı: ğüşöçıİĞÜŞÖÇ", "Çağrı'nın İş Bilgisayarı: ğüşöçıİĞÜŞÖÇ"},
    {"a\u200ab\u2010c\u2065d", "a\u200ab\u2010c\u2065d"},
};

TEST(InvisibleFormatCharacters, EscapedOnScreensInTheLogAndInCef) {
  // The trail keeps the text as sent; its CEF export shows it escaped.
  test::TempDir dir;
  auto trail = AuditLog::open(dir / "vesk-audit.jsonl");
  ASSERT_TRUE(trail.ok());
  for (const Case& c : kCases) {
    ASSERT_TRUE(trail->append(7, AuditEvent::SessionStarted{"1-2", c.text, "10.0.0.1:9"}).ok());
  }
  std::ostringstream cef;
  ASSERT_TRUE(export_cef(dir / "vesk-audit.jsonl", cef).ok());
  std::istringstream cef_lines(cef.str());

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    // The host's screen, with the viewer's name.
    EXPECT_EQ(direct_host_status_line(HostStatus::sharing(c.text)).text,
              "🔴 Bağlı: " + c.shown + " (ekranınız paylaşılıyor)");
    // The viewer's screen, with a host's reason.
    EXPECT_EQ(viewer_status_line(ViewerStatus::failed(c.text)).text, "⚠ Başarısız: " + c.shown);
    // The log lines that carry peer text.
    EXPECT_EQ(printable_peer_text(c.text), c.shown);
    // The CEF export.
    std::string line;
    ASSERT_TRUE(std::getline(cef_lines, line));
    EXPECT_TRUE(line.ends_with(" src=10.0.0.1:9 suser=" + c.shown + " cs1Label=sessionId cs1=1-2")) << line;
  }
}

}  // namespace
}  // namespace vesk

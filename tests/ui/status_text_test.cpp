#include "app/src/main/status_text.h"

#include <gtest/gtest.h>

#include <ctime>

namespace vesk {
namespace {

// Today at the given local time of day.
std::chrono::system_clock::time_point local_time(int hour, int minute, int second) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

TEST(ViewerStatusLine, TextAndColourPerState) {
  const std::pair<ViewerStatus, StatusLine> cases[] = {
      {ViewerStatus::zividaving(), {"Bağlanıyor…", Colour{0xA0A0A0}}},
      {ViewerStatus::authenticating(), {"Kimlik doğrulanıyor…", Colour{0xA0A0A0}}},
      {ViewerStatus::zividaved(1920, 1080),
       {"🟢 Bağlı • 1920×1080 • 🔒", Colour{0x50C878}}},
      {ViewerStatus::failed("handshake/pin doğrulaması başarısız"),
       {"⚠ Başarısız: handshake/pin doğrulaması başarısız", Colour{0xDC5050}}},
      {ViewerStatus::closed(), {"Kapandı", Colour{0xA0A0A0}}},
      // A host's reason cannot break the bar's line or turn text around.
      {ViewerStatus::failed("kimlik doğrulama başarısız: a\nb\u202ec"),
       {"⚠ Başarısız: kimlik doğrulama başarısız: a\\x0ab\\u{202e}c", Colour{0xDC5050}}},
  };
  for (const auto& [status, line] : cases) EXPECT_EQ(viewer_status_line(status), line) << line.text;
}

TEST(DirectHostStatusLine, TextAndColourPerState) {
  const std::pair<HostStatus, StatusLine> cases[] = {
      {HostStatus::waiting(), {"🟢 Dinleniyor — bağlantı bekleniyor", Colour{0x50C878}}},
      {HostStatus::sharing("192.168.1.7:50123"),
       {"🔴 Bağlı: 192.168.1.7:50123 (ekranınız paylaşılıyor)", Colour{0xE6785A}}},
      // The viewer's name stays on one line and cannot reverse the rest.
      {HostStatus::sharing("EV\n\n\x1b[2J\u202eCP"),
       {"🔴 Bağlı: EV\\x0a\\x0a\\x1b[2J\\u{202e}CP (ekranınız paylaşılıyor)", Colour{0xE6785A}}},
      {HostStatus::sharing(std::string(1000, 'x')),
       {"🔴 Bağlı: " + std::string(128, 'x') + "… (ekranınız paylaşılıyor)", Colour{0xE6785A}}},
      {HostStatus::error("bind: sunucu endpoint"),
       {"⚠ Hata: bind: sunucu endpoint", Colour{0xDC5050}}},
  };
  for (const auto& [status, line] : cases)
    EXPECT_EQ(direct_host_status_line(status), line) << line.text;
}

TEST(RelayHostStatusLine, TextAndColourPerState) {
  struct Case {
    HostStatus status;
    bool ended;
    StatusLine line;
  };
  const Case cases[] = {
      {HostStatus::waiting(), false,
       {"🟢 Hazır — karşı tarafın bağlanmasını bekliyor", Colour{0x50C878}}},
      {HostStatus::sharing("EV-PC"), false,
       {"🔴 Bağlı — ekranınız paylaşılıyor", Colour{0xE6785A}}},  // no label
      {HostStatus::error("iptal (bekleme)"), false, {"⚠ iptal (bekleme)", Colour{0xDC5050}}},
      // An ended host never claims to wait: its session ended it, or an error.
      {HostStatus::waiting(), true, {"⏹ Oturum sona erdi", Colour{0xE6785A}}},
      {HostStatus::sharing("EV-PC"), true, {"⏹ Oturum sona erdi", Colour{0xE6785A}}},
      {HostStatus::error("bağlantı reddedildi"), true,
       {"⚠ bağlantı reddedildi", Colour{0xDC5050}}},
      // The relay's refusal reason is the relay's text.
      {HostStatus::error("röle reddetti: a\n\nb"), false,
       {"⚠ röle reddetti: a\\x0a\\x0ab", Colour{0xDC5050}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relay_host_status_line(c.status, c.ended), c.line) << c.line.text;
}

TEST(UnattendedHostStatusLine, TextAndColourPerState) {
  struct Case {
    HostStatus status;
    bool ended;
    StatusLine line;
  };
  const Case cases[] = {
      {HostStatus::waiting(), false, {"• röleye kayıtlı, bağlantı bekliyor", Colour{0x8CA0B4}}},
      {HostStatus::sharing("gözetimsiz"),
       false,
       {"• birisi bağlı (ekran paylaşılıyor)", Colour{0xE6785A}}},
      {HostStatus::error("host çevrimiçi değil"),
       false,
       {"⚠ host çevrimiçi değil (yeniden deneniyor)", Colour{0xDC8C3C}}},
      // A host that has stopped for good does not promise a retry.
      {HostStatus::error("röle adresi çözülemedi: x:1"),
       true,
       {"⚠ röle adresi çözülemedi: x:1", Colour{0xDC8C3C}}},
      {HostStatus::error("röle reddetti: \u202ea\rb"),
       false,
       {"⚠ röle reddetti: \\u{202e}a\\x0db (yeniden deneniyor)", Colour{0xDC8C3C}}},
      // A failed attempt of a host that tries again: when the next one comes.
      {HostStatus::retrying("röle reddetti: dolu", local_time(14, 32, 5)),
       false,
       {"⚠ röle reddetti: dolu (yeniden deneniyor, sonraki deneme 14:32:05)", Colour{0xDC8C3C}}},
      {HostStatus::retrying("röle reddetti: dolu", local_time(9, 3, 0)),
       true,
       {"⚠ röle reddetti: dolu", Colour{0xDC8C3C}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unattended_host_status_line(c.status, c.ended), c.line) << c.line.text;
}

// Under a running host's trail: nothing while records reach it, why they
// wait, or why no session opens.
TEST(TrailNoticeLine, SaysWhyRecordsDoNotReachTheTrail) {
  TrailState fine;
  fine.records = 3;
  EXPECT_EQ(trail_notice_line(fine), std::nullopt);

  TrailState waiting = fine;
  waiting.waiting = 2;
  EXPECT_EQ(trail_notice_line(waiting),
            (StatusLine{"⏳ Denetim izi başka bir programın kilidinde; 2 kayıt sırada bekliyor", Colour{0xA0A0A0}}));

  TrailState unwritable = waiting;
  unwritable.unwritable = "IO hatası: No space left on device";
  EXPECT_EQ(trail_notice_line(unwritable),
            (StatusLine{"⚠ Denetim izi yazılamıyor, yeni oturum açılmıyor: IO hatası: No space left on device",
                        Colour{0xDC5050}}));
}

}  // namespace
}  // namespace vesk

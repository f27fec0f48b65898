/*
 * Maps the status of a viewer, a host or the audit trail to a text and a colour, keeping nothing
 * between calls. The switches over a status kind have no default case; the return after each one
 * gives an empty line for a value outside the listed kinds.
 */
#include "app/src/main/status_text.h"

#include <fmt/format.h>

#include <ctime>

#include "app/src/protocol/peer_text.h"

namespace vesk {

std::string clock_time_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // localtime_r fills the caller's own struct, so threads do not share a result buffer. It returns
  // null when the time cannot be converted, and the line then shows "?".
  if (::localtime_r(&seconds, &local) == nullptr) return "?";
  // Each part is padded to two digits, so five past nine and seven seconds reads "09:05:07".
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

StatusLine viewer_status_line(const ViewerStatus& status) {
  switch (status.kind) {
    case ViewerStatus::Kind::Zividaving:
      return {"Bağlanıyor…", WAITING_GREY};
    case ViewerStatus::Kind::Authenticating:
      return {"Kimlik doğrulanıyor…", WAITING_GREY};
    case ViewerStatus::Kind::Zividaved:
      return {fmt::format("🟢 Bağlı • {}×{} • 🔒", status.width, status.height),
              READY_GREEN};
    case ViewerStatus::Kind::Failed:
      // May carry the host's refusal or close reason.
      return {fmt::format("⚠ Başarısız: {}",
                          printable_peer_text(status.text, 4 * MAX_LOGGED_PEER_TEXT)),
              ERROR_RED};
    case ViewerStatus::Kind::Closed:
      return {"Kapandı", WAITING_GREY};
  }
  return {"", WAITING_GREY};
}

StatusLine direct_host_status_line(const HostStatus& status) {
  switch (status.kind) {
    case HostStatus::Kind::Waiting:
      return {"🟢 Dinleniyor — bağlantı bekleniyor", READY_GREEN};
    case HostStatus::Kind::Sharing:
      // The viewer's device name: one line, whatever the viewer chose.
      return {fmt::format("🔴 Bağlı: {} (ekranınız paylaşılıyor)", printable_peer_text(status.text)),
              SHARING_ORANGE};
    case HostStatus::Kind::Error:
      return {fmt::format("⚠ Hata: {}", status.text), ERROR_RED};
  }
  return {"", ERROR_RED};
}

// `ended` is looked at before the kind because the last status may still say Waiting or Sharing.
// An error goes on to the switch even then, so that its reason stays on the screen.
StatusLine relay_host_status_line(const HostStatus& status, bool ended) {
  // Only its one session ends a share-screen host without an error.
  if (ended && status.kind != HostStatus::Kind::Error) return {"⏹ Oturum sona erdi", SHARING_ORANGE};
  switch (status.kind) {
    case HostStatus::Kind::Waiting:
      return {"🟢 Hazır — karşı tarafın bağlanmasını bekliyor", READY_GREEN};
    case HostStatus::Kind::Sharing:
      return {"🔴 Bağlı — ekranınız paylaşılıyor", SHARING_ORANGE};
    case HostStatus::Kind::Error:
      // May carry the relay's refusal reason.
      return {fmt::format("⚠ {}", printable_peer_text(status.text, 4 * MAX_LOGGED_PEER_TEXT)),
              ERROR_RED};
  }
  return {"", ERROR_RED};
}

// Here `ended` matters to the error case alone; the other two lines depend on the kind only.
StatusLine unattended_host_status_line(const HostStatus& status, bool ended) {
  switch (status.kind) {
    case HostStatus::Kind::Waiting:
      return {"• röleye kayıtlı, bağlantı bekliyor", Colour{0x8CA0B4}};
    case HostStatus::Kind::Sharing:
      return {"• birisi bağlı (ekran paylaşılıyor)", SHARING_ORANGE};
    case HostStatus::Kind::Error: {
      const std::string why = printable_peer_text(status.text, 4 * MAX_LOGGED_PEER_TEXT);
      // Tested before `retry_at`: a host that has stopped for good makes no further attempt, so a
      // time left in its status must not be shown.
      if (ended) return {fmt::format("⚠ {}", why), Colour{0xDC8C3C}};
      // `retry_at` is optional. Without it the line falls through to the text that promises a
      // retry but names no time.
      if (status.retry_at) {
        return {fmt::format("⚠ {} (yeniden deneniyor, sonraki deneme {})", why,
                            clock_time_text(*status.retry_at)),
                Colour{0xDC8C3C}};
      }
      return {fmt::format("⚠ {} (yeniden deneniyor)", why), Colour{0xDC8C3C}};
    }
  }
  return {"", ERROR_RED};
}

std::optional<StatusLine> trail_notice_line(const TrailState& trail) {
  // Only one line is returned, and an unwritable trail outranks waiting records because it is what
  // keeps new sessions from opening.
  if (trail.unwritable) {
    return StatusLine{fmt::format("⚠ Denetim izi yazılamıyor, yeni oturum açılmıyor: {}", *trail.unwritable),
                      ERROR_RED};
  }
  if (trail.waiting > 0) {
    return StatusLine{
        fmt::format("⏳ Denetim izi başka bir programın kilidinde; {} kayıt sırada bekliyor", trail.waiting),
        WAITING_GREY};
  }
  return std::nullopt;
}

}  // namespace vesk

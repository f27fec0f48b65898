#include "app/src/main/cef_export_action.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "app/src/main/local_address.h"
#include "audit/src/cef_export.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace vesk {

CefExportOutcome export_trail_to_cef(const std::filesystem::path& audit_path,
                                     const std::filesystem::path& out,
                                     const CefExportMessages& messages) {
  CefExportOutcome outcome;
  {
    // The export copies the owner-only trail, so it is owner-only too; an
    // older export made with wider access is narrowed.
    UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file || ::fchmod(file.get(), 0600) != 0) {
      outcome.message = messages.failure(system_message(errno != 0 ? errno : EIO));
    } else {
      std::ostringstream lines;
      auto exported = export_cef(audit_path, lines);
      if (!exported) {
        outcome.message = messages.failure(format_audit_error(exported.error()));
      } else if (Status written = write_all(file.get(), lines.view()); !written) {
        outcome.message = messages.failure(written.error().message());
      } else {
        outcome.ok = true;
        outcome.message = messages.success(*exported);
      }
    }
  }  // the file is closed here in every case
  if (outcome.ok) {
    log::app().info("{}", outcome.message);
  } else {
    log::app().warn("{}", outcome.message);
  }
  return outcome;
}

CefExportMessages direct_share_cef_messages() {
  return {
      [](std::uint64_t records) {
        return fmt::format("{} kayıt CEF'e aktarıldı: {}", records, CEF_EXPORT_FILE);
      },
      [](const std::string& error) { return fmt::format("CEF export hatası: {}", error); },
  };
}

CefExportMessages relay_share_cef_messages() {
  return {
      [](std::uint64_t records) { return fmt::format("{} kayıt CEF'e aktarıldı", records); },
      [](const std::string& error) { return fmt::format("CEF hatası: {}", error); },
  };
}

}  // namespace vesk

#include "app/src/main/cef_export_action.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>

#include "app/src/main/local_address.h"
#include "audit/src/cef_export.h"
#include "base/log.h"

namespace vesk {

CefExportOutcome export_trail_to_cef(const std::filesystem::path& audit_path,
                                     const std::filesystem::path& out,
                                     const CefExportMessages& messages) {
  CefExportOutcome outcome;
  {
    errno = 0;
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    if (!file) {
      outcome.message = messages.failure(system_message(errno != 0 ? errno : EIO));
    } else {
      auto exported = export_cef(audit_path, file);
      if (exported) {
        outcome.ok = true;
        outcome.message = messages.success(*exported);
      } else {
        outcome.message = messages.failure(format_audit_error(exported.error()));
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

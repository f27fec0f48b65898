/*
 * Exports an audit trail as CEF text, puts it in the output file and logs how it went. Both
 * overloads collect the lines in memory and leave the rest to write_export, which words the result
 * with the caller's messages. The outcome is also returned.
 */
#include "app/src/main/cef_export_action.h"

#include <fmt/format.h>

#include <sstream>

#include "audit/src/cef_export.h"
#include "base/file_io.h"
#include "base/log.h"

namespace vesk {

namespace {

CefExportOutcome write_export(const AuditResult<std::uint64_t>& exported, const std::ostringstream& lines,
                              const std::filesystem::path& out, const CefExportMessages& messages) {
  CefExportOutcome outcome;
  // A failed export ends here before the output file is touched, even if some lines were already
  // collected.
  if (!exported) {
    outcome.message = messages.failure(format_audit_error(exported.error()));
  } else if (Status written = replace_file(out, lines.view(), 0600); !written) {
    outcome.message = messages.failure(written.error().message());
  } else {
    outcome.ok = true;
    // The number in the message is the record count that the export returned.
    outcome.message = messages.success(*exported);
  }
  if (outcome.ok) {
    log::app().info("{}", outcome.message);
  } else {
    log::app().warn("{}", outcome.message);
  }
  return outcome;
}

}  // namespace

CefExportOutcome export_trail_to_cef(const std::filesystem::path& audit_path,
                                     const std::filesystem::path& out,
                                     const CefExportMessages& messages) {
  std::ostringstream lines;
  const auto exported = export_cef(audit_path, lines);
  return write_export(exported, lines, out, messages);
}

CefExportOutcome export_trail_to_cef(const TrailState& trail, const std::filesystem::path& out,
                                     const CefExportMessages& messages) {
  std::ostringstream lines;
  // Without a file the count is 0 and the lines stay empty; write_export treats this as a good
  // export and replaces the output with an empty file.
  const auto exported = trail.file ? export_cef(trail.file->get(), lines) : AuditResult<std::uint64_t>(0);
  return write_export(exported, lines, out, messages);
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

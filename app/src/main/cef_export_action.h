#pragma once

// The share screens' "export to SIEM" click: the trail as CEF lines in
// "vesk-audit.cef", reported only in the log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "audit/src/shared_audit_log.h"

namespace vesk {

inline constexpr const char* CEF_EXPORT_FILE = "vesk-audit.cef";

struct CefExportMessages {
  std::function<std::string(std::uint64_t records)> success;
  std::function<std::string(const std::string& error)> failure;
};

struct CefExportOutcome {
  bool ok = false;
  std::string message;  // the line written to the log
};

// Exports the trail at `audit_path` and puts the lines in place of `out` in
// one step, owner-only (it copies the owner-only trail): a failed export
// leaves the previous one as it was, and a link at `out` is replaced, never
// followed. Logs the outcome on the window's target: INFO on success, WARN
// on failure.
CefExportOutcome export_trail_to_cef(const std::filesystem::path& audit_path,
                                     const std::filesystem::path& out,
                                     const CefExportMessages& messages);

// The same for the trail a host writes: read through the handle its log
// holds, so whatever was put at the trail's name is not exported as the
// host's. A trail with no file yet has no records to export.
CefExportOutcome export_trail_to_cef(const TrailState& trail, const std::filesystem::path& out,
                                     const CefExportMessages& messages);

// The direct share screen's wording.
CefExportMessages direct_share_cef_messages();

// The relay share screen's wording.
CefExportMessages relay_share_cef_messages();

}  // namespace vesk

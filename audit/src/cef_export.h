#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "audit/src/audit_error.h"

namespace vesk {

// Escapes a CEF extension value: backslash doubled, "=" as "\=", line feed as
// a space, carriage return as "\r" (CEF's own escape), other control
// characters as "\x1b", direction overrides and isolates and the line and
// paragraph separators as "\u{202e}", and bytes that are not UTF-8 as "\xff".
// So one record stays one line for any reader. Everything else, "|"
// included, passes.
std::string cef_escape(std::string_view text);

// Writes one CEF line per record of the trail at `path` to `sink`, each ending
// in "\n", and returns how many were written. Lines are read as they stand: the
// hash chain is not checked. Fails with Io (file, UTF-8, sink) or Json (a line
// that is no record; later lines are not exported). The caller owns the sink.
AuditResult<std::uint64_t> export_cef(const std::filesystem::path& path, std::ostream& sink);

}  // namespace vesk

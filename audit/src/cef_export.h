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
// in "\n", and returns how many were written. The hash chain is verified as
// the records are read, as opening does: a record that breaks it ends the
// export with ChainBroken or HashMismatch, so an edited trail is never
// passed on as whole. Fails too with Io (file, UTF-8, sink) or Json (a line
// that is no record). Later lines are not exported; the caller owns the sink
// and keeps what it took only on success.
AuditResult<std::uint64_t> export_cef(const std::filesystem::path& path, std::ostream& sink);
// The same over the trail file open as `trail`, from its start (`trail`'s
// offset stays): the file a log holds, whatever has its name now.
AuditResult<std::uint64_t> export_cef(int trail, std::ostream& sink);

}  // namespace vesk

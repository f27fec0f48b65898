#pragma once

#include <string>
#include <string_view>

#include "audit/src/audit_event.h"
#include "audit/src/expected.h"

namespace vesk {

// The JSON reader's error: what it expected and, for syntax errors, where.
struct JsonError {
  std::string message;
  bool operator==(const JsonError&) const = default;
};

// Reads one trail line (without its line break) strictly: members in any
// order or the array form, unknown members skipped, duplicate and missing
// fields refused, integers only within their exact range, nothing but JSON
// white space after the record. Never yields part of a record.
Expected<AuditRecord, JsonError> parse_audit_record(std::string_view line);

}  // namespace vesk

#pragma once

#include <string>
#include <string_view>

#include "audit/src/audit_event.h"

namespace vesk {

// Canonical compact JSON of the trail. The bytes are hashed, so every choice
// here (member order, escapes, number form) is part of the file format.

// Appends `text` as a JSON string. Ill-formed UTF-8 is written as U+FFFD per
// maximal subpart, so a line never stops being valid UTF-8 (replay refuses such
// lines) and rewriting what was read gives the same bytes.
void write_json_string(std::string_view text, std::string& out);

// Appends the event's externally tagged JSON, e.g.
// {"AuthFailed":{"viewer_ip":"röle","reason":"şifre hatalı"}}.
void write_event_json(const AuditEvent& event, std::string& out);

// Appends the record's line without its line break.
void write_record_json(const AuditRecord& record, std::string& out);

// The byte buffers start with room for this much and grow as needed.
inline constexpr std::size_t kJsonBufferReserve = 128;

}  // namespace vesk

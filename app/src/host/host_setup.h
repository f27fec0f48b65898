#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "audit/src/shared_audit_log.h"
#include "net/src/lib/identity.h"

namespace vesk {

inline constexpr const char* AUDIT_TRAIL_FILE = "vesk-audit.jsonl";

// The identity a host serves: the key file's, or a temporary one for this
// host only when the file cannot be used (logged). A key file that is not the
// user's alone is refused (logged): the host must not start, and the error
// says why. Stops the program when not even a temporary identity can be made.
Result<Identity> load_host_identity(const std::filesystem::path& key_file);

struct HostTrail {
  std::shared_ptr<SharedAuditLog> log;
  std::string path;  // the trail actually written, shown by the share screens
};

// Opens "vesk-audit.jsonl" in `dir` through the process's shared registry, so
// hosts running together continue one chain. A trail that cannot be read or
// does not verify, or any file that is not this user's alone (a FIFO, a
// link, another user's file), is left alone and a new
// "vesk-audit-{ms}-{random}.jsonl" is created exclusively (logged). When no
// new file can be created in `dir` at all, the log takes such a name and
// makes the file with its first record, which fails until it can: the host
// runs, and refuses sessions meanwhile.
HostTrail open_host_audit_trail(const std::filesystem::path& dir);

}  // namespace vesk

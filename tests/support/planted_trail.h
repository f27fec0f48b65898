#pragma once

// What someone else may put at the trail's name, shared by the trail's own
// tests and the host's: each thing with the reason the host gives for
// leaving it alone.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audit/src/audit_log.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

inline constexpr uid_t kOtherUser = 65534;  // nobody

// Something planted at `at` by someone else; false when this machine cannot
// make it (another user's file needs root).
using Plant = std::function<bool(const std::filesystem::path& at, const std::filesystem::path& dir)>;

struct Planted {
  const char* what;
  Plant plant;
  const char* reason;  // why it is no trail, as logged
};

// The text of a trail of one record, as the host writes it.
inline std::string one_record_trail(const std::filesystem::path& dir) {
  const auto scratch = dir / "scratch.jsonl";
  {
    auto log = AuditLog::open(scratch);
    if (!log || !log->append(1, AuditEvent::AuthSucceeded{"203.0.113.9:4000"})) return {};
  }
  std::string text = read_file(scratch);
  std::filesystem::remove(scratch);
  return text;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<Planted> planted_things() {
  namespace fs = std::filesystem;
  return {
      {"FIFO", [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0666) == 0; },
       "düzenli dosya değil"},
      {"link to a file of the user",
       [](const fs::path& at, const fs::path& dir) {
         write_text(dir / "bait", "do not touch\n");
         fs::create_symlink(dir / "bait", at);
         return true;
       },
       "sembolik bağlantı"},
      {"trail others may write",
       [](const fs::path& at, const fs::path& dir) {
         write_text(at, one_record_trail(dir));
         return ::chmod(at.c_str(), 0666) == 0;
       },
       "dosyaya başkaları da yazabiliyor"},
      {"trail with a second name",
       [](const fs::path& at, const fs::path& dir) {
         write_text(at, one_record_trail(dir));
         fs::create_hard_link(at, dir / "second-name");
         return true;
       },
       "dosyanın başka adları da var"},
      {"trail of another user",
       [](const fs::path& at, const fs::path& dir) {
         if (::geteuid() != 0) return false;
         write_text(at, one_record_trail(dir));
         return ::chmod(at.c_str(), 0600) == 0 && ::chown(at.c_str(), kOtherUser, kOtherUser) == 0;
       },
       "dosyanın sahibi başka bir kullanıcı"},
  };
}

}  // namespace vesk::test

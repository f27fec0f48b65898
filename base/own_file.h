#pragma once

// The one check of whether a file found at a name of ours (key file,
// settings, audit trail) is this user's alone, so nobody else can have
// planted or read what it holds.

#include <sys/stat.h>

#include <optional>
#include <string_view>

namespace vesk {

struct OwnFileRules {
  // A file holding a secret must not be readable by group or others.
  bool secret = false;
  // A file that must not change under another name (a hard link elsewhere).
  bool single_name = false;
};

// Why the file described by `info` (from fstat, or lstat for a link) is not
// this user's alone, or none when it is: a link, anything but a regular file,
// another user's file, one others may write, one others may read (a secret),
// one with more names (single_name).
std::optional<std::string_view> not_own_file_reason(const struct stat& info, OwnFileRules rules);

inline constexpr std::string_view OWN_FILE_LINK = "sembolik bağlantı";
inline constexpr std::string_view OWN_FILE_NOT_REGULAR = "düzenli dosya değil";
inline constexpr std::string_view OWN_FILE_OTHER_OWNER = "dosyanın sahibi başka bir kullanıcı";
inline constexpr std::string_view OWN_FILE_OTHERS_WRITE = "dosyaya başkaları da yazabiliyor";
inline constexpr std::string_view OWN_FILE_OTHERS_READ = "dosyayı başkaları da okuyabiliyor";
inline constexpr std::string_view OWN_FILE_MORE_NAMES = "dosyanın başka adları da var";

}  // namespace vesk

/*
 * Tests the stat data in a fixed order and returns the first reason that applies, or none.
 */
#include "base/own_file.h"

#include <unistd.h>

namespace vesk {

std::optional<std::string_view> not_own_file_reason(const struct stat& info, OwnFileRules rules) {
  if (S_ISLNK(info.st_mode)) return OWN_FILE_LINK;
  if (!S_ISREG(info.st_mode)) return OWN_FILE_NOT_REGULAR;
  if (info.st_uid != ::geteuid()) return OWN_FILE_OTHER_OWNER;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return OWN_FILE_OTHERS_WRITE;
  // Execute bits count as well: a secret file passes with mode 0600, not 0610.
  if (rules.secret && (info.st_mode & (S_IRGRP | S_IROTH | S_IXGRP | S_IXOTH)) != 0) return OWN_FILE_OTHERS_READ;
  if (rules.single_name && info.st_nlink > 1) return OWN_FILE_MORE_NAMES;
  return std::nullopt;
}

}  // namespace vesk

#include "app/src/unattended/user_config_dir.h"

#include <cstdlib>

namespace vesk {

Result<std::filesystem::path> user_config_home() {
  // Relative values are invalid for XDG variables and are ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Error("HOME tanımlı değil");
  return std::filesystem::path(home) / ".config";
}

}  // namespace vesk

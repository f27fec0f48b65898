#pragma once

// Per-user protection of small secrets at rest: a protected value can only be
// opened again by the same user on the same machine.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

class DataProtector {
 public:
  virtual ~DataProtector() = default;

  // Seals `plain` for the current user. May create the user's key on first use.
  virtual Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) const = 0;

  // Opens what protect() sealed. Fails for data sealed by another user or
  // machine, and for anything altered.
  virtual Result<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> sealed) const = 0;
};

// AES-256-GCM under a random per-user key kept in `key_dir`/USER_KEY_FILE,
// created (mode 0600, exclusively) by the first protect().
std::unique_ptr<DataProtector> user_data_protector(std::filesystem::path key_dir);

inline constexpr const char* USER_KEY_FILE = "user-data.key";

// $XDG_CONFIG_HOME/vesk, or ~/.config/vesk when that is unset or relative;
// read from the environment at each call.
Result<std::filesystem::path> user_key_dir();

// Text form of a protected value inside a settings file: PROTECTED_PREFIX
// followed by the sealed bytes in base64.
inline constexpr std::string_view PROTECTED_PREFIX = "vdp1:";

Result<std::string> protect_text(const DataProtector& protector, std::string_view plain);

// A value with PROTECTED_PREFIX is opened; the empty text stays empty; any
// other value is clear text that this program never writes, and is refused
// ("korumasız değer").
Result<std::string> unprotect_text(const DataProtector& protector, std::string_view stored);

}  // namespace vesk

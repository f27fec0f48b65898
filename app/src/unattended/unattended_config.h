#pragma once

// The unattended-access settings and their file in the working directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/unattended/data_protection.h"
#include "base/error.h"

namespace vesk {

inline constexpr const char* UNATTENDED_CONFIG_FILE = "vesk-unattended.json";

struct UnattendedConfig {
  std::string device_token;  // from the web service; the relay registration token
  std::string password;      // the fixed access password, as typed
  bool enabled = false;
  bool autostart = false;

  // Enabled with both secrets present: the only test of "unattended access is on".
  bool active() const { return enabled && !device_token.empty() && !password.empty(); }

  bool operator==(const UnattendedConfig&) const = default;
};

// The file's text: pretty JSON, members in field order, two-space indent, no
// final line break. Secrets go in as given (the caller protects them).
std::string unattended_config_json(const UnattendedConfig& config);

// The members in any order, unknown ones skipped; nothing when the text is
// not one JSON object or a member is missing, doubled or of the wrong type.
std::optional<UnattendedConfig> parse_unattended_config(std::string_view text);

// Reads `file`, opening protected secrets with `protector`; any failure gives
// the default settings.
UnattendedConfig load_unattended_config(const std::filesystem::path& file,
                                        const DataProtector& protector);

// Protects the two secrets and writes `file` whole (mode 0600 when created).
// Failure: "ayar dosyası yazılamadı: {full path}" over the cause.
Status save_unattended_config(const UnattendedConfig& config, const std::filesystem::path& file,
                              const DataProtector& protector);

// `file` as the owner is shown it: its full path when that can be found.
std::string shown_path(const std::filesystem::path& file);

// The working directory's file with the current user's protector.
UnattendedConfig load_unattended_config();
Status save_unattended_config(const UnattendedConfig& config);

}  // namespace vesk

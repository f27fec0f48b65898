#include "app/src/unattended/unattended_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <set>
#include <system_error>

#include "base/file_io.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/unique_fd.h"

namespace vesk {
namespace {

constexpr const char* TOKEN = "device_token";
constexpr const char* PASSWORD = "password";
constexpr const char* ENABLED = "enabled";
constexpr const char* AUTOSTART = "autostart";

// Biggest settings file read; anything larger is not ours.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

// The file's text when it is ours alone: a regular file of the current user
// that nobody else can write, so nobody else can have planted its settings.
// None when there is no file.
Result<std::optional<std::string>> read_own_file(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO put in its place cannot hang the window.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd && errno == ENOENT) return std::optional<std::string>();
  if (!fd) return errno_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (auto why = not_own_file_reason(st, {})) return Error(std::string(*why));
  std::string text;
  char buf[4096];
  while (text.size() <= MAX_FILE_BYTES) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    if (n == 0) return std::optional<std::string>(std::move(text));
    text.append(buf, static_cast<std::size_t>(n));
  }
  return Error("dosya çok büyük");
}

// Why the settings were not used, in the log: never a secret, only the file
// and the reason.
UnattendedConfig refused(const std::filesystem::path& file, std::string_view why) {
  log::app().warn("gözetimsiz erişim ayarları kullanılmadı ({}): {}", shown_path(file), why);
  return {};
}

Status write_sealed(const UnattendedConfig& config, const std::filesystem::path& file,
                    const DataProtector& protector) {
  UnattendedConfig stored = config;
  VESK_TRY_ASSIGN(stored.device_token, protect_text(protector, config.device_token));
  VESK_TRY_ASSIGN(stored.password, protect_text(protector, config.password));
  // Written beside and renamed over: a crash mid-save keeps the old settings,
  // and a link at the name is replaced, never followed.
  return replace_file(file, unattended_config_json(stored), 0600);
}

}  // namespace

std::string shown_path(const std::filesystem::path& file) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  return (ec ? file : absolute).string();
}

std::string unattended_config_json(const UnattendedConfig& config) {
  nlohmann::ordered_json json;
  json[TOKEN] = config.device_token;
  json[PASSWORD] = config.password;
  json[ENABLED] = config.enabled;
  json[AUTOSTART] = config.autostart;
  // Invalid UTF-8 in a secret is written replaced rather than refused.
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<UnattendedConfig> parse_unattended_config(std::string_view text) {
  // The library keeps the last of doubled keys; count the top level's keys
  // while parsing to refuse them.
  std::multiset<std::string> keys;
  const auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                              nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1)
      keys.insert(parsed.get<std::string>());
    return true;
  };
  const nlohmann::json json = nlohmann::json::parse(text, watch_keys, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  for (const char* name : {TOKEN, PASSWORD, ENABLED, AUTOSTART}) {
    if (keys.count(name) != 1) return std::nullopt;
  }
  const auto& token = json[TOKEN];
  const auto& password = json[PASSWORD];
  const auto& enabled = json[ENABLED];
  const auto& autostart = json[AUTOSTART];
  if (!token.is_string() || !password.is_string() || !enabled.is_boolean() ||
      !autostart.is_boolean()) {
    return std::nullopt;
  }
  return UnattendedConfig{token.get<std::string>(), password.get<std::string>(),
                          enabled.get<bool>(), autostart.get<bool>()};
}

UnattendedConfig load_unattended_config(const std::filesystem::path& file,
                                        const DataProtector& protector) {
  auto text = read_own_file(file);
  if (!text) return refused(file, text.error().message());
  if (!*text) return {};
  auto config = parse_unattended_config(**text);
  if (!config) return refused(file, "ayar dosyası bozuk");
  auto token = unprotect_text(protector, config->device_token);
  if (!token) return refused(file, fmt::format("device_token: {}", token.error().message()));
  auto password = unprotect_text(protector, config->password);
  if (!password) return refused(file, fmt::format("password: {}", password.error().message()));
  config->device_token = std::move(*token);
  config->password = std::move(*password);
  return *config;
}

Status save_unattended_config(const UnattendedConfig& config, const std::filesystem::path& file,
                              const DataProtector& protector) {
  return write_sealed(config, file, protector)
      .context(fmt::format("ayar dosyası yazılamadı: {}", shown_path(file)));
}

UnattendedConfig load_unattended_config() {
  auto dir = user_key_dir();
  if (!dir) return {};
  return load_unattended_config(UNATTENDED_CONFIG_FILE, *user_data_protector(*dir));
}

Status save_unattended_config(const UnattendedConfig& config) {
  VESK_TRY_ASSIGN(auto dir, user_key_dir());
  return save_unattended_config(config, UNATTENDED_CONFIG_FILE, *user_data_protector(dir));
}

}  // namespace vesk

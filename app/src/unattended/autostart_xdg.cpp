/*
 * Builds, writes and deletes the desktop entry that starts the program at login. Enabling runs
 * from the entry's path through the program's path and working directory to the escaped text,
 * which then replaces the file; disabling needs only the entry's path. Errors pass up as results,
 * gaining context on the way.
 */
#include "app/src/unattended/autostart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/src/unattended/user_config_dir.h"
#include "base/file_io.h"

namespace vesk {
namespace {

bool has_control_character(const std::string& text) {
  for (const char c : text) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A desktop-entry string value: backslash is its only escape we need, the
// control characters having been refused.
std::string string_value(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One quoted Exec argument: inside double quotes '"', '`', '$' and '\' take
// a backslash, '%' is doubled so it is no field code; then the string
// escaping of the whole value applies on top.
std::string quoted_exec_argument(const std::string& arg) {
  // Two layers of escaping add up: a$b becomes "a\$b" here and "a\\$b" after string_value, and a
  // single backslash in the path ends up as four.
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return string_value(quoted);
}

Status write_replacing(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  // The autostart directory may not exist yet; one that already exists is no error.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Error(ec.message());
  return replace_file(file, text, 0644);
}

}  // namespace

Result<std::string> autostart_entry(const std::filesystem::path& program,
                                    const std::filesystem::path& work_dir) {
  // Checked before any text is built, since a newline in either path would end its line and let
  // the rest be read as another key.
  if (has_control_character(program.string()) || has_control_character(work_dir.string())) {
    return Error("yolda denetim karakteri var");
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=Vesk Vuvuzoz\n";
  text += "Exec=" + quoted_exec_argument(program.string()) + "\n";
  // Path is a plain string value, not a command line, so it gets neither quotes nor doubled
  // percent signs.
  text += "Path=" + string_value(work_dir.string()) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Status write_autostart_entry(bool enabled, const std::filesystem::path& entry_file,
                             const std::filesystem::path& program,
                             const std::filesystem::path& work_dir) {
  if (!enabled) {
    // ENOENT counts as success, so switching off twice is harmless.
    if (::unlink(entry_file.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
    return ok_status();
  }
  VESK_TRY_ASSIGN(const std::string text, autostart_entry(program, work_dir));
  return write_replacing(entry_file, text);
}

Result<std::filesystem::path> autostart_entry_path() {
  VESK_TRY_ASSIGN(auto config, user_config_home());
  return config / "autostart" / (std::string(AUTOSTART_NAME) + ".desktop");
}

Result<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message()).context("programın yolu bulunamadı");
  return path;
}

Status set_autostart(bool enabled) {
  VESK_TRY_ASSIGN(auto entry, autostart_entry_path().context("otomatik başlatma girdisi bulunamadı"));
  const std::string failed = fmt::format(
      "otomatik başlatma girdisi {}: {}", enabled ? "yazılamadı" : "silinemedi", entry.string());
  // Handled before the program and directory lookups, so the entry can still be removed when
  // either of those would fail.
  if (!enabled) return write_autostart_entry(false, entry, {}, {}).context(failed);
  VESK_TRY_ASSIGN(auto program, running_program_path().context(failed));
  std::error_code ec;
  auto work_dir = std::filesystem::current_path(ec);
  if (ec) return Error(ec.message()).context("çalışma dizini bulunamadı").context(failed);
  return write_autostart_entry(true, entry, program, work_dir).context(failed);
}

}  // namespace vesk

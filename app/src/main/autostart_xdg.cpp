/*
 * Turns starting at login on or off by writing or removing a desktop entry in the user's autostart
 * directory. set_autostart gathers the entry's path, the running program and the working
 * directory; autostart_entry turns them into text, and write_replacing puts that text in place
 * through a temporary file. Errors are returned to the caller at each step.
 */
#include "app/src/main/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/src/main/user_config_dir.h"
#include "audit/src/unique_fd.h"

namespace vesk {
namespace {

Error errno_error(int err) { return Error(std::system_category().message(err)); }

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
  // The two escapings multiply: a backslash in the path becomes two here and four after
  // string_value, a dollar sign ends up behind two backslashes, and a percent sign is simply
  // doubled.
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
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Error(ec.message());
  // A fresh file renamed into place: never follows a link left at the
  // entry's name, and a reader never sees half an entry.
  std::string tmpl = (file.parent_path() / ".vesk-autostart-XXXXXX").string();
  // Created in the entry's own directory so that the rename stays within one file system. mkostemp
  // writes the chosen name into tmpl, which unlink and rename then use.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return errno_error(errno);
  // Takes the error number as an argument, so it is read before unlink can change errno.
  const auto fail = [&](int err) {
    ::unlink(tmpl.c_str());
    return errno_error(err);
  };
  std::size_t put = 0;
  // write may take only part of the text, so the loop goes on from what was put.
  while (put < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    put += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file for the owner only, hence the mode change. The data is synced before
  // the rename so that a crash does not leave the entry's name on an incomplete file.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) return fail(errno);
  fd.reset();
  if (::rename(tmpl.c_str(), file.c_str()) != 0) return fail(errno);
  return ok_status();
}

}  // namespace

Result<std::string> autostart_entry(const std::filesystem::path& program,
                                    const std::filesystem::path& work_dir) {
  // A line break in a path would end its line and start another key in the entry.
  if (has_control_character(program.string()) || has_control_character(work_dir.string())) {
    return Error("yolda denetim karakteri var");
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=Vesk Vuvuzoz\n";
  text += "Exec=" + quoted_exec_argument(program.string()) + "\n";
  text += "Path=" + string_value(work_dir.string()) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Status write_autostart_entry(bool enabled, const std::filesystem::path& entry_file,
                             const std::filesystem::path& program,
                             const std::filesystem::path& work_dir) {
  if (!enabled) {
    // An entry that is already gone counts as success, so switching off twice is fine.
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
  VESK_TRY_ASSIGN(auto entry, autostart_entry_path());
  // Switching off needs only the entry's path, so it works even when the program or working
  // directory cannot be found.
  if (!enabled) return write_autostart_entry(false, entry, {}, {});
  VESK_TRY_ASSIGN(auto program, running_program_path());
  std::error_code ec;
  // The directory current at this moment is recorded as Path, so a later start at login runs from
  // it.
  auto work_dir = std::filesystem::current_path(ec);
  if (ec) return Error(ec.message()).context("çalışma dizini bulunamadı");
  return write_autostart_entry(true, entry, program, work_dir);
}

}  // namespace vesk

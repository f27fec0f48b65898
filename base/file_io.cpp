#include "base/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/unique_fd.h"

namespace vesk {

Error errno_error(int err) { return Error(std::system_category().message(err)); }

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok_status();
}

namespace {

std::span<const std::uint8_t> byte_view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Status write_all(int fd, std::string_view text) { return write_all(fd, byte_view(text)); }

namespace {

// A synced file beside `path` holding `bytes` with `mode`; its name comes back
// in `tmpl`, and it is removed again on failure.
Status write_aside(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode,
                   std::string& tmpl) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  tmpl = (dir / (path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates with O_EXCL and mode 0600.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return errno_error(errno);
  const auto fail = [&](int err) {
    ::unlink(tmpl.c_str());
    return errno_error(err);
  };
  if (auto written = write_all(fd.get(), bytes); !written) {
    ::unlink(tmpl.c_str());
    return written;
  }
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  return ok_status();
}

}  // namespace

Result<bool> create_file_once(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                              mode_t mode) {
  std::string aside;
  VESK_TRY(write_aside(path, bytes, mode, aside));
  // link() never replaces: the first writer's file keeps the name. A file
  // system without hard links gets the same from a rename that may not
  // replace.
  int placed = ::link(aside.c_str(), path.c_str());
  int err = errno;
  if (placed != 0 && (err == EPERM || err == EOPNOTSUPP)) {
    placed = ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    err = errno;
  }
  ::unlink(aside.c_str());
  if (placed == 0) return true;
  if (err == EEXIST) return false;
  return errno_error(err);
}

Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    mode_t mode) {
  std::string aside;
  VESK_TRY(write_aside(path, bytes, mode, aside));
  if (::rename(aside.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(aside.c_str());
    return errno_error(err);
  }
  return ok_status();
}

Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  return replace_file(path, byte_view(text), mode);
}

}  // namespace vesk

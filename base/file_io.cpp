#include "base/file_io.h"

#include <fcntl.h>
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

Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::string tmpl = (dir / (path.filename().string() + ".XXXXXX")).string();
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
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  return ok_status();
}

Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  return replace_file(path, byte_view(text), mode);
}

}  // namespace vesk

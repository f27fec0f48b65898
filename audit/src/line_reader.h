#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "audit/src/audit_error.h"
#include "base/unique_fd.h"

namespace vesk {

// The longest trail line that is read or written (128 MiB). Records are a few
// hundred bytes, but a viewer's announced name may fill a whole session frame
// (16 MiB, up to six bytes per character once escaped), and such a record must
// still be written. The bound keeps a hostile file from growing one line
// without end.
inline constexpr std::size_t kMaxAuditLineLen = std::size_t{128} << 20;

// Reads a trail file line by line through an 8 KiB buffer. A line ends at a
// line feed, a carriage return right before it is dropped, and the last line
// needs no line feed. Lines must be UTF-8 and at most `max_line` bytes.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  // Opens only a regular file: a FIFO or a device at the path is refused
  // without waiting for a writer.
  static Expected<LineReader, IoError> open(const std::filesystem::path& path,
                                            std::size_t max_line = kMaxAuditLineLen);

  // Reads the file that `fd` has open from its start; `fd`'s offset stays.
  static Expected<LineReader, IoError> from_start(int fd, std::size_t max_line = kMaxAuditLineLen);

  // Reads the next line into `line`; false at the end of the file.
  Expected<bool, IoError> next(std::string& line);

 private:
  LineReader(UniqueFd fd, std::size_t max_line) : fd_(std::move(fd)), max_line_(max_line) {}

  // Refills the buffer; false at the end of the file.
  Expected<bool, IoError> fill();

  UniqueFd fd_;
  std::size_t max_line_;
  off_t offset_ = 0;
  std::array<char, kBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

IoError invalid_utf8_error();
// A path that names something other than a regular file.
IoError not_regular_file_error(const std::filesystem::path& path);
IoError line_too_long_error(std::size_t max_line);

}  // namespace vesk

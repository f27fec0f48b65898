#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include "audit/src/audit_error.h"
#include "audit/src/unique_fd.h"

namespace vesk {

// The longest trail line that is read or written. Records are a few hundred
// bytes; the bound keeps a hostile file from growing one line without end.
inline constexpr std::size_t kMaxAuditLineLen = 1 << 20;

// Reads a trail file line by line through an 8 KiB buffer. A line ends at a
// line feed, a carriage return right before it is dropped, and the last line
// needs no line feed. Lines must be UTF-8 and at most kMaxAuditLineLen bytes.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  static Expected<LineReader, IoError> open(const std::filesystem::path& path);

  // Reads the next line into `line`; false at the end of the file.
  Expected<bool, IoError> next(std::string& line);

 private:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // Refills the buffer; false at the end of the file.
  Expected<bool, IoError> fill();

  UniqueFd fd_;
  std::array<char, kBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

IoError invalid_utf8_error();
IoError line_too_long_error();

}  // namespace vesk

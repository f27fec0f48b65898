/*
 * Reads a file line by line through a fixed buffer, with a cap on line length and a UTF-8 check on
 * each line returned. Both factories end up with a descriptor the reader owns; next() takes bytes
 * from the buffer and calls fill() when it is used up.
 */
#include "audit/src/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace vesk {

IoError invalid_utf8_error() {
  return IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                 "stream did not contain valid UTF-8"};
}

IoError line_too_long_error(std::size_t max_line) {
  return IoError{std::make_error_code(std::errc::value_too_large),
                 "line longer than " + std::to_string(max_line) + " bytes"};
}

IoError not_regular_file_error(const std::filesystem::path& path) {
  return IoError{std::make_error_code(std::errc::invalid_argument),
                 "düzenli dosya değil: " + path.string()};
}

Expected<LineReader, IoError> LineReader::open(const std::filesystem::path& path,
                                               std::size_t max_line) {
  // Non-blocking, so a FIFO opens at once and is then refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return IoError::from_errno(errno);
  struct stat info {};
  // The check is made on the open descriptor rather than the path, so it describes the very file
  // that will be read.
  if (::fstat(fd.get(), &info) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(info.st_mode)) return not_regular_file_error(path);
  return LineReader(std::move(fd), max_line);
}

Expected<LineReader, IoError> LineReader::from_start(int fd, std::size_t max_line) {
  // The reader closes its own duplicate, and the caller's descriptor stays open.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return IoError::from_errno(errno);
  return LineReader(std::move(own), max_line);
}

// Overwrites the buffer, so it may be called only once everything in it is consumed. False means
// end of file.
Expected<bool, IoError> LineReader::fill() {
  for (;;) {
    // At its own offset, so a duplicated handle's holder keeps its place.
    const ssize_t n = ::pread(fd_.get(), buffer_.data(), buffer_.size(), offset_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    offset_ += n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

Expected<bool, IoError> LineReader::next(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return std::move(more).error();
      if (!*more) break;
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : available;
    // Checked before appending, so the line never grows past the limit. A carriage return still
    // counts here: with a limit of 10, ten characters and "\r\n" are refused.
    if (line.size() + take > max_line_) return line_too_long_error(max_line_);
    line.append(start, take);
    begin_ += take;
    if (newline) {
      ++begin_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      break;
    }
  }
  // Tells the end of the file from an empty line, which returns true. A last line without a line
  // break is returned too.
  if (!any) return false;
  // Checked on the whole line, because a character may be split between two buffer fills.
  if (!is_valid_utf8(line)) return invalid_utf8_error();
  return true;
}

}  // namespace vesk

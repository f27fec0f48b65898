// A trail file of arbitrary bytes read line by line. The first byte picks the
// line limit; the rest is the file. Every line read is UTF-8, holds no line
// feed, keeps to the limit, and the lines never add up to more than the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audit/src/line_reader.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Small limits reach the too-long path; the default is the trail's own.
  const std::size_t max_line = data[0] == 0xFF ? vesk::kMaxAuditLineLen : data[0];
  const std::size_t file_size = size - 1;

  // An in-memory file, opened again by path as the trail is.
  const int fd = ::memfd_create("trail", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < file_size) {
    const ssize_t n = ::write(fd, data + 1 + written, file_size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto reader = vesk::LineReader::open(path, max_line);
  if (!reader) std::abort();
  std::string line;
  std::size_t total = 0;
  for (;;) {
    auto more = reader->next(line);
    if (!more || !*more) break;
    if (line.size() > max_line || line.find('\n') != std::string::npos ||
        !vesk::is_valid_utf8(line))
      std::abort();
    total += line.size();
    if (total > file_size) std::abort();
  }
  ::close(fd);
  return 0;
}

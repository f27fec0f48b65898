/*
 * Attaches a ring buffer sink to an existing logger while the object lives and reads the formatted
 * messages back from it. The logger must outlive the capture, because the destructor edits its
 * sink list.
 */
#pragma once

// Collects the lines one of the program's loggers writes while it lives,
// message text only.

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger, std::size_t capacity = 256)
      : logger_(logger), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
    sink_->set_pattern("%v");
    // spdlog walks this list without a lock, so no thread may log through the logger while a
    // capture starts or ends.
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_.sinks(), std::shared_ptr<spdlog::sinks::sink>(sink_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    // The formatter ends each message with a line break, which callers should not see.
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }
  // Lines that hold `part`.
  std::size_t count(std::string_view part) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(all, [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace vesk::test

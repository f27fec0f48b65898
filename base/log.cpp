/*
 * Gives the process four named spdlog loggers that all write to one standard-output sink. An
 * accessor such as app() looks its logger up in spdlog's registry and creates it on first use, so
 * install_subscriber merely does that work early. For each event the sink calls LineFormatter,
 * which gets the text from format_line; that function takes the colour choice as an argument and
 * keeps no state.
 */
#include "base/log.h"

#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace vesk::log {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";

// Each text is five characters wide, padded on the left, so the fields after it line up. Critical
// shares ERROR.
const char* level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    default: return "     ";
  }
}

const char* level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_line(msg, colour_);
    // spdlog's sinks write the formatter's output as it is, so the line end has to be added here.
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

std::shared_ptr<spdlog::sinks::sink> shared_sink() {
  // Built once, even when several threads get here first together. NO_COLOR is therefore read a
  // single time, and a later change to it has no effect.
  static const std::shared_ptr<spdlog::sinks::sink> sink = [] {
    auto s = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    s->set_formatter(std::make_unique<LineFormatter>(colour_wanted()));
    return s;
  }();
  return sink;
}

spdlog::logger& logger_for(std::string_view target) {
  static std::mutex mutex;
  // Lookup and registration must be one step: two threads could otherwise both miss the name, and
  // register_logger throws on a name that is already taken.
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return *existing;
  auto made = std::make_shared<spdlog::logger>(name, shared_sink());
  made->set_level(spdlog::level::info);
  made->flush_on(spdlog::level::info);
  spdlog::register_logger(made);
  // The registry holds a shared pointer too, which keeps the logger alive after `made` goes out of
  // scope.
  return *made;
}

}  // namespace

std::string format_line(const spdlog::details::log_msg& msg, bool colour) {
  using namespace std::chrono;
  const auto since_epoch = msg.time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  // What is left after the whole seconds: 1.25 s after the epoch gives secs 1 and micros 250000,
  // printed as ".250000".
  const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  std::string line;
  line.reserve(64 + msg.payload.size());
  if (colour) line += kDim;
  line += stamp;
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += level_colour(msg.level);
  line += level_text(msg.level);
  if (colour) line += kReset;
  line += ' ';
  if (colour) line += kDim;
  line.append(msg.logger_name.data(), msg.logger_name.size());
  line += ':';
  if (colour) line += kReset;
  line += ' ';
  line.append(msg.payload.data(), msg.payload.size());
  return line;
}

void install_subscriber() {
  for (auto target : {kApp, kNet, kInput, kTunnel}) logger_for(target);
}

spdlog::logger& app() { return logger_for(kApp); }
spdlog::logger& net() { return logger_for(kNet); }
spdlog::logger& input() { return logger_for(kInput); }
spdlog::logger& tunnel() { return logger_for(kTunnel); }

}  // namespace vesk::log

/*
 * Checks the exact text of a formatted log line, plain and coloured, on messages built by hand
 * without a logger.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <regex>

namespace vesk::log {
namespace {

TEST(LogLine, PlainLayoutMatchesTheSubscriberFormat) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "vesk::net", spdlog::level::info,
                               "host QUIC 7878 portunda dinliyor");
  // Counted from the epoch in UTC; the last six digits, 123456, are the fraction in the expected
  // line.
  msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1797422400123456LL));
  EXPECT_EQ(format_line(msg, false),
            "2026-12-16T12:00:00.123456Z  INFO vesk::net: host QUIC 7878 portunda dinliyor");
  msg.level = spdlog::level::warn;
  // The timestamp takes 27 characters, so the slice starts at the space after it. WARN is padded
  // to five characters, the width ERROR fills.
  EXPECT_EQ(format_line(msg, false).substr(27, 12), "  WARN vesk:");
  msg.level = spdlog::level::err;
  EXPECT_EQ(format_line(msg, false).substr(27, 12), " ERROR vesk:");
}

TEST(LogLine, ColouredLineKeepsTheTextBetweenEscapes) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "vesk", spdlog::level::info, "x");
  const std::string line = format_line(msg, true);
  const std::string stripped = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_TRUE(std::regex_match(stripped, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vesk: x)")))
      << stripped;
  EXPECT_NE(line, stripped);
}

}  // namespace
}  // namespace vesk::log

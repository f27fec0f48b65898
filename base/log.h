#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace vesk::log {

// The module targets every event carries.
inline constexpr std::string_view kApp = "vesk";
inline constexpr std::string_view kNet = "vesk::net";
inline constexpr std::string_view kInput = "vesk::input";
inline constexpr std::string_view kTunnel = "vesk_net::tunnel";

// Installs the process's log subscriber: one text line per event on standard
// output, INFO and above, ANSI colours unless NO_COLOR is set to a non-empty
// value. Safe to call more than once; the loggers below work without it too.
void install_subscriber();

spdlog::logger& app();
spdlog::logger& net();
spdlog::logger& input();
spdlog::logger& tunnel();

// Formats one line as the subscriber prints it (no trailing newline); exposed
// so the layout can be tested without capturing standard output.
std::string format_line(const spdlog::details::log_msg& msg, bool colour);

}  // namespace vesk::log

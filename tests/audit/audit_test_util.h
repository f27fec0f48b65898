/*
 * Helpers for building and editing trail files in the audit tests. The usual path is to read a
 * trail, split it into lines, change some, join them and write the file back, so split_lines and
 * join_lines must undo each other for text that ends in a line feed.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audit/src/audit_event.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

// Replaces the whole content. Binary mode keeps the CR, NUL and broken UTF-8 bytes that tests put
// in.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The file's lines without their line feeds (a final empty piece dropped).
inline std::vector<std::string> split_lines(const std::string& text) {
  // "a\n\nb" gives "a", "" and "b": blank lines inside are kept, and so is a carriage return.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Puts a line feed after the last line too, as a trail has it.
inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// One event of every variant, in declaration order.
inline std::vector<AuditEvent> one_of_each_event() {
  return {
      AuditEvent::SessionStarted{"1700000000000-5000", "ofis-pc", "192.168.1.7:5000"},
      AuditEvent::AuthSucceeded{"192.168.1.7:5000"},
      AuditEvent::AuthFailed{"röle", "şifre hatalı"},
      AuditEvent::SessionEnded{"1700000000000-5000", 42, "bitti"},
      AuditEvent::FileTransferred{"s1", "rapor.pdf", 1024, Direction::ToHost},
      AuditEvent::ControlGranted{"s1"},
      AuditEvent::ControlRevoked{"s1"},
      AuditEvent::MonitorSelected{"s1", 2},
  };
}

}  // namespace vesk::test

#pragma once

// Splits a fuzz input into records: a little-endian u16 length, then that
// many bytes (the last record takes whatever is left). The seed generator
// writes the same form.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::fuzz {

inline std::vector<std::span<const std::uint8_t>> split_records(std::span<const std::uint8_t> in) {
  std::vector<std::span<const std::uint8_t>> out;
  while (in.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(in[0] | (in[1] << 8), in.size() - 2);
    out.push_back(in.subspan(2, len));
    in = in.subspan(2 + len);
  }
  return out;
}

inline void append_record(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> record) {
  const std::size_t len = std::min<std::size_t>(record.size(), 0xFFFF);
  out.push_back(static_cast<std::uint8_t>(len));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.insert(out.end(), record.begin(), record.begin() + static_cast<std::ptrdiff_t>(len));
}

}  // namespace vesk::fuzz

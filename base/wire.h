#pragma once

// Little-endian body encoding shared by the session and relay messages.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace vesk {

namespace wire {

inline constexpr std::string_view kUnexpectedEof = "io error: unexpected end of file";
// A String whose count runs past the input: the reader reports an empty io error.
inline constexpr std::string_view kShortString = "io error: ";
inline constexpr std::string_view kInvalidChar = "char is not valid";

inline Error variant_out_of_range(std::uint64_t index, std::uint32_t count) {
  return Error("invalid value: integer `" + std::to_string(index) +
               "`, expected variant index 0 <= i < " + std::to_string(count));
}

inline std::string describe_utf8_fault(const Utf8Fault& fault) {
  if (fault.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*fault.error_len) + " bytes from index " +
           std::to_string(fault.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
}

inline Status check_utf8(std::string_view text) {
  const auto fault = find_utf8_fault(text);
  if (fault) return Error("string is not valid utf8: " + describe_utf8_fault(*fault));
  return ok_status();
}

}  // namespace wire

// A decoding position over a body: reads values front to back and never past
// the end. Every failure carries the decoder's error text.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // How many of `count` records, each at least `min_len` bytes, the unread
  // bytes can hold: the most worth reserving for a count read from the input.
  std::size_t records_left(std::uint64_t count, std::size_t min_len) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / min_len));
  }

  // The next `n` bytes, in place.
  Result<std::span<const std::uint8_t>> read_bytes(std::size_t n) {
    if (n > remaining()) return Error(std::string(wire::kUnexpectedEof));
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  Result<std::uint8_t> read_u8() { return read_le<std::uint8_t>(); }
  Result<std::uint16_t> read_u16() { return read_le<std::uint16_t>(); }
  Result<std::uint32_t> read_u32() { return read_le<std::uint32_t>(); }
  Result<std::uint64_t> read_u64() { return read_le<std::uint64_t>(); }

  Result<float> read_f32() {
    VESK_TRY_ASSIGN(std::uint32_t bits, read_u32());
    return std::bit_cast<float>(bits);
  }

  Result<bool> read_bool() {
    VESK_TRY_ASSIGN(std::uint8_t b, read_u8());
    if (b > 1) {
      return Error("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
    }
    return b == 1;
  }

  // An Option's tag: true when a value follows.
  Result<bool> read_option_tag() {
    VESK_TRY_ASSIGN(std::uint8_t b, read_u8());
    if (b > 1) return Error("tag for enum is not valid, found " + std::to_string(b));
    return b == 1;
  }

  // An enumeration's u32 index, checked against its number of variants.
  Result<std::uint32_t> read_variant_index(std::uint32_t count) {
    VESK_TRY_ASSIGN(std::uint32_t index, read_u32());
    if (index >= count) return wire::variant_out_of_range(index, count);
    return index;
  }

  // One char as its UTF-8 bytes, with no length before it.
  Result<char32_t> read_char() {
    VESK_TRY_ASSIGN(std::uint8_t first, read_u8());
    const std::size_t width = utf8_width(first);
    if (width == 1) return static_cast<char32_t>(first);
    if (width == 0 || width - 1 > remaining()) return Error(std::string(wire::kInvalidChar));
    auto tail = bytes_.subspan(pos_, width - 1);
    pos_ += width - 1;
    char seq[4] = {static_cast<char>(first), 0, 0, 0};
    std::memcpy(seq + 1, tail.data(), tail.size());
    const Utf8Step step = decode_utf8(std::string_view(seq, width), 0);
    if (!step.valid) return Error(std::string(wire::kInvalidChar));
    return step.code_point;
  }

 private:
  template <typename T>
  Result<T> read_le() {
    if (sizeof(T) > remaining()) return Error(std::string(wire::kUnexpectedEof));
    T value = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) {
      value |= static_cast<T>(static_cast<T>(bytes_[pos_ + k]) << (8 * k));
    }
    pos_ += sizeof(T);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// One String: u64 byte count, that many bytes, which must be UTF-8.
inline Result<std::string> decode_string(WireReader& in) {
  VESK_TRY_ASSIGN(std::uint64_t count, in.read_u64());
  if (count > in.remaining()) return Error(std::string(wire::kShortString));
  VESK_TRY_ASSIGN(auto bytes, in.read_bytes(static_cast<std::size_t>(count)));
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  VESK_TRY(wire::check_utf8(text));
  return text;
}

// One byte vector: u64 count, then the bytes.
inline Result<std::vector<std::uint8_t>> decode_byte_vector(WireReader& in) {
  VESK_TRY_ASSIGN(std::uint64_t count, in.read_u64());
  if (count > in.remaining()) return Error(std::string(wire::kUnexpectedEof));
  VESK_TRY_ASSIGN(auto bytes, in.read_bytes(static_cast<std::size_t>(count)));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Writes a body into a buffer sized beforehand; the encoders compute the exact
// size first so the body is allocated once.
class WireWriter {
 public:
  explicit WireWriter(std::size_t exact_size) { out_.reserve(exact_size); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void f32(float v) { le(std::bit_cast<std::uint32_t>(v)); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void string(std::string_view v) {
    u64(v.size());
    out_.insert(out_.end(), v.begin(), v.end());
  }
  void byte_vector(std::span<const std::uint8_t> v) {
    u64(v.size());
    bytes(v);
  }
  // A scalar value's UTF-8 bytes; the caller has checked `c`.
  void character(char32_t c) {
    const std::size_t width = utf8_encoded_len(c);
    if (width == 1) {
      u8(static_cast<std::uint8_t>(c));
      return;
    }
    static constexpr std::uint8_t kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    u8(static_cast<std::uint8_t>(kLead[width] | (c >> (6 * (width - 1)))));
    for (std::size_t k = width - 1; k > 0; --k) {
      u8(static_cast<std::uint8_t>(0x80 | ((c >> (6 * (k - 1))) & 0x3F)));
    }
  }

  std::vector<std::uint8_t> take() && { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  template <typename T>
  void le(T v) {
    for (std::size_t k = 0; k < sizeof(T); ++k)
      out_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }

  std::vector<std::uint8_t> out_;
};

// Sizes of the String and byte-vector encodings.
constexpr std::size_t wire_string_size(std::size_t n) { return 8 + n; }

}  // namespace vesk

#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include "audit/src/expected.h"
#include "audit/src/record_reader.h"
#include "base/error.h"

namespace vesk {

// An I/O failure: the system error and its text (the system's own message, or
// ours for conditions the system does not name, such as a line not in UTF-8).
struct IoError {
  std::error_code code;
  std::string text;

  static IoError from_errno(int errno_value);
  bool operator==(const IoError&) const = default;
};

// The error of every trail operation.
class AuditError {
 public:
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct Json {
    JsonError error;
    bool operator==(const Json&) const = default;
  };
  struct ChainBroken {
    std::uint64_t seq;
    bool operator==(const ChainBroken&) const = default;
  };
  struct HashMismatch {
    std::uint64_t seq;
    bool operator==(const HashMismatch&) const = default;
  };
  // A stored hash whose hex text has the wrong length. No trail operation
  // reports it (a bad hash shows as ChainBroken or HashMismatch); it is kept
  // so the error set matches the one other tools know.
  struct BadHex {
    bool operator==(const BadHex&) const = default;
  };

  using Variant = std::variant<Io, Json, ChainBroken, HashMismatch, BadHex>;

  AuditError(Io e) : value_(std::move(e)) {}    // NOLINT: implicit
  AuditError(Json e) : value_(std::move(e)) {}  // NOLINT: implicit
  AuditError(ChainBroken e) : value_(e) {}      // NOLINT: implicit
  AuditError(HashMismatch e) : value_(e) {}     // NOLINT: implicit
  AuditError(BadHex e) : value_(e) {}           // NOLINT: implicit

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The error chain: the display text over the carried I/O or JSON error's
  // text, if any.
  Error to_error() const;

  bool operator==(const AuditError&) const = default;

 private:
  Variant value_;
};

template <typename T>
using AuditResult = Expected<T, AuditError>;

// The display form, e.g. "hash uyuşmazlığı: sıra 3 — kayıt KURCALANMIŞ olabilir".
std::string format_audit_error(const AuditError& error);
std::ostream& operator<<(std::ostream& out, const AuditError& error);

// The debug form: the variant's name and its content, e.g. "ChainBroken { seq: 3 }".
std::string debug_string(const AuditError& error);

// Test frameworks print values through this.
void PrintTo(const AuditError& error, std::ostream* out);

}  // namespace vesk

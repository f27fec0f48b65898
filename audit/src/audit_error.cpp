/*
 * Turns trail errors into text in two forms, and into the base Error chain. format_audit_error
 * gives the display form, which the stream operator and to_error reuse; debug_string gives the
 * variant's name with its fields, which PrintTo writes. Both visit the variant with one overload
 * per alternative, so a new alternative stops the build until both visitors handle it.
 */
#include "audit/src/audit_error.h"

#include "audit/src/json_writer.h"

namespace vesk {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

// Empty for alternatives that carry no nested error; to_error asks only after checking for Io or
// Json.
std::string cause_text(const AuditError& error) {
  if (const auto* io = error.get_if<AuditError::Io>()) return io->error.text;
  if (const auto* json = error.get_if<AuditError::Json>()) return json->error.message;
  return {};
}

}  // namespace

// Code and text come from the same value, so they agree; pass errno before another call can
// overwrite it.
IoError IoError::from_errno(int errno_value) {
  std::error_code code(errno_value, std::system_category());
  return IoError{code, code.message()};
}

Error AuditError::to_error() const {
  // The nested text is the root and the display text its context, so an I/O text "x" ends up under
  // "IO hatası: x".
  if (get_if<Io>() || get_if<Json>()) {
    return Error(cause_text(*this)).context(format_audit_error(*this));
  }
  return Error(format_audit_error(*this));
}

std::string format_audit_error(const AuditError& error) {
  struct Visitor {
    std::string operator()(const AuditError::Io& e) const { return "IO hatası: " + e.error.text; }
    std::string operator()(const AuditError::Json& e) const {
      return "JSON hatası: " + e.error.message;
    }
    std::string operator()(const AuditError::ChainBroken& e) const {
      return "zincir bozuk: sıra " + std::to_string(e.seq) +
             " beklenen sırayla/önceki hash ile uyuşmuyor";
    }
    std::string operator()(const AuditError::HashMismatch& e) const {
      return "hash uyuşmazlığı: sıra " + std::to_string(e.seq) + " — kayıt KURCALANMIŞ olabilir";
    }
    std::string operator()(const AuditError::BadHex&) const { return "geçersiz hex hash uzunluğu"; }
  };
  return std::visit(Visitor{}, error.value());
}

std::ostream& operator<<(std::ostream& out, const AuditError& error) {
  return out << format_audit_error(error);
}

std::string debug_string(const AuditError& error) {
  struct Visitor {
    std::string operator()(const AuditError::Io& e) const {
      // The code prints as its bare number, without its category.
      return "Io(IoError { code: " + std::to_string(e.error.code.value()) +
             ", message: " + quoted(e.error.text) + " })";
    }
    std::string operator()(const AuditError::Json& e) const {
      return "Json(JsonError { message: " + quoted(e.error.message) + " })";
    }
    std::string operator()(const AuditError::ChainBroken& e) const {
      return "ChainBroken { seq: " + std::to_string(e.seq) + " }";
    }
    std::string operator()(const AuditError::HashMismatch& e) const {
      return "HashMismatch { seq: " + std::to_string(e.seq) + " }";
    }
    std::string operator()(const AuditError::BadHex&) const { return "BadHex"; }
  };
  return std::visit(Visitor{}, error.value());
}

void PrintTo(const AuditError& error, std::ostream* out) { *out << debug_string(error); }

}  // namespace vesk

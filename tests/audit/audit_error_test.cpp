/*
 * Checks the texts an AuditError yields for five kinds of failure. One table row holds an error
 * and its expected texts, and one loop compares them with the format function, the stream
 * operator, the debug form and the generic error made by to_error. The display text is the user's
 * wording, while the debug text spells out type and field names.
 */
#include "audit/src/audit_error.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vesk {
namespace {

TEST(AuditError, DisplayDebugAndChainOfEveryVariant) {
  struct Case {
    AuditError error;
    std::string display;
    std::string debug;
    // Outermost text first. Only the Io and Json rows have a second entry, the wrapped cause
    // without its prefix.
    std::vector<std::string> chain;
  };
  // The HashMismatch row uses 2^64 - 1, which would print as -1 if seq were handled as signed.
  const Case cases[] = {
      {AuditError::Io{IoError::from_errno(ENOENT)},
       "IO hatası: No such file or directory",
       R"(Io(IoError { code: 2, message: "No such file or directory" }))",
       {"IO hatası: No such file or directory", "No such file or directory"}},
      {AuditError::Json{JsonError{"missing field `seq`"}},
       "JSON hatası: missing field `seq`",
       R"(Json(JsonError { message: "missing field `seq`" }))",
       {"JSON hatası: missing field `seq`", "missing field `seq`"}},
      {AuditError::ChainBroken{3},
       "zincir bozuk: sıra 3 beklenen sırayla/önceki hash ile uyuşmuyor",
       "ChainBroken { seq: 3 }",
       {"zincir bozuk: sıra 3 beklenen sırayla/önceki hash ile uyuşmuyor"}},
      {AuditError::HashMismatch{18446744073709551615u},
       "hash uyuşmazlığı: sıra 18446744073709551615 — kayıt KURCALANMIŞ olabilir",
       "HashMismatch { seq: 18446744073709551615 }",
       {"hash uyuşmazlığı: sıra 18446744073709551615 — kayıt KURCALANMIŞ olabilir"}},
      {AuditError::BadHex{},
       "geçersiz hex hash uzunluğu",
       "BadHex",
       {"geçersiz hex hash uzunluğu"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_audit_error(c.error), c.display);
    std::ostringstream shown;
    shown << c.error;
    EXPECT_EQ(shown.str(), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
    EXPECT_EQ(c.error.to_error().chain(), c.chain);
    EXPECT_EQ(c.error.to_error().message(), c.display);
  }
}

}  // namespace
}  // namespace vesk

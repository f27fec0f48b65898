// Any line either reads as a record or fails cleanly; a record that reads
// writes back to a canonical line that reads to the same record and writes to
// the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audit/src/json_writer.h"
#include "audit/src/record_reader.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto record = vesk::parse_audit_record(line);
  if (!record) return 0;
  // The reader only accepts UTF-8 strings, so the writer keeps every byte.
  std::string canonical;
  vesk::write_record_json(*record, canonical);
  if (!vesk::is_valid_utf8(canonical)) std::abort();
  auto again = vesk::parse_audit_record(canonical);
  if (!again || !(*again == *record)) std::abort();
  std::string rewritten;
  vesk::write_record_json(*again, rewritten);
  if (rewritten != canonical) std::abort();
  return 0;
}

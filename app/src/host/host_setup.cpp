#include "app/src/host/host_setup.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "audit/src/audit_error.h"
#include "base/log.h"

namespace vesk {
namespace {

// An internal invariant broke: nothing sensible is left to do.
[[noreturn]] void fatal(std::string_view text) {
  log::net().critical("{}", text);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

Result<Identity> load_host_identity(const std::filesystem::path& key_file) {
  auto loaded = load_or_create_identity(key_file);
  if (loaded) return std::move(loaded).value();
  log::net().error("kimlik yüklenemedi: {}", loaded.error().message());
  if (loaded.error().message().starts_with(IDENTITY_FILE_REFUSED)) return std::move(loaded).error();
  auto temporary = generate_identity();
  if (!temporary) fatal("kimlik üretilemedi");
  return std::move(temporary).value();
}

HostTrail open_host_audit_trail(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / AUDIT_TRAIL_FILE;
  auto opened = open_shared_audit_log(path);
  if (opened) return {std::move(opened).value(), path.string()};

  // Whatever is at the name (another user's file, a FIFO, a link, a damaged
  // trail) is left alone.
  auto replacement = create_fresh_shared_audit_log(dir);
  if (!replacement) {
    log::net().error("denetim izi açılamadı ({}); yeni dosya da açılamadı: {}", format_audit_error(opened.error()),
                     format_audit_error(replacement.error()));
    // The host still listens: a trail under a fresh name is made with the
    // first record, and until one can be, no session starts.
    auto unmade = open_shared_audit_log(dir / fresh_trail_name());
    if (!unmade) fatal("yeni denetim izi");
    const std::string path = (*unmade)->path().string();
    return {std::move(unmade).value(), path};
  }
  const std::filesystem::path fresh = (*replacement)->path();
  log::net().error("denetim izi açılamadı ({}); yeni dosya: {}", format_audit_error(opened.error()), fresh.string());
  return {std::move(replacement).value(), fresh.string()};
}

}  // namespace vesk

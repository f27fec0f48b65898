// A host started beside something planted at the trail's name starts at
// once with a fresh trail of its own and says why.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/src/host/host_setup.h"
#include "audit/src/audit_log.h"
#include "base/log.h"
#include "tests/support/planted_trail.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(HostTrail, PlantedTrailNameIsLeftAloneAndTheHostStartsAFreshTrail) {
  for (const test::Planted& c : test::planted_things()) {
    SCOPED_TRACE(c.what);
    // Each case gets its own directory, so neither the planted thing nor the fresh trail of one
    // case is there for the next.
    test::TempDir dir;
    const auto name = dir / AUDIT_TRAIL_FILE;
    if (!c.plant(name, dir.path())) {
      std::cout << "skipped without root: " << c.what << "\n";
      continue;
    }
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_pattern("%v");
    // Attached before the open, because the line checked below is logged during it.
    log::net().sinks().push_back(sink);
    const HostTrail trail = open_host_audit_trail(dir.path());
    // The logger outlives this loop turn, so a sink left in would go on collecting during later
    // cases. The cast gives std::erase the base pointer type that the list holds.
    std::erase(log::net().sinks(), std::shared_ptr<spdlog::sinks::sink>(sink));

    ASSERT_TRUE(trail.log);
    EXPECT_NE(fs::path(trail.path), name);
    EXPECT_EQ(fs::path(trail.path).parent_path(), dir.path());
    EXPECT_EQ(trail.log->path(), fs::path(trail.path));
    ASSERT_TRUE(trail.log->record(AuditEvent::AuthSucceeded{"192.0.2.5:4000"}).ok());
    // A count of one means the trail held nothing before the record just written.
    EXPECT_EQ(replay_audit_log(trail.path)->count, 1u);

    const auto lines = sink->last_formatted();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(trail.path), std::string::npos) << lines.back();
    // symlink_status does not follow links, so even a dangling link at the name counts as still
    // there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(name)));
  }
}

}  // namespace
}  // namespace vesk

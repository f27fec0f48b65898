#include "app/src/host/open_sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/session_net.h"

namespace vesk {
namespace {

class OpenSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_shared_audit_log(trail_);
    ASSERT_TRUE(opened);
    audit_log_ = *opened;
  }

  std::optional<OpenSessions::Entry> start(const std::string& id) {
    return sessions_->start(audit_log_, AuditEvent::SessionStarted{id, "EV-PC", "127.0.0.1:5000"});
  }

  // Each session's end reasons, in trail order; and the ids started.
  std::map<std::string, std::vector<std::string>> ends(std::vector<std::string>* started = nullptr) const {
    std::map<std::string, std::vector<std::string>> out;
    for (const AuditEvent& event : test::trail_events(trail_)) {
      if (const auto* s = event.get_if<AuditEvent::SessionStarted>(); s && started) started->push_back(s->session_id);
      if (const auto* e = event.get_if<AuditEvent::SessionEnded>()) out[e->session_id].push_back(e->reason);
    }
    return out;
  }

  test::TempDir temp_;
  const std::filesystem::path trail_ = temp_.path() / "vesk-audit.jsonl";
  std::shared_ptr<SharedAuditLog> audit_log_;
  std::shared_ptr<OpenSessions> sessions_ = std::make_shared<OpenSessions>();
};

// Whatever ends a session, and whenever the program cuts it off, the trail
// holds exactly one end for each start.
TEST_F(OpenSessionsTest, CutOffClosesTheRecordOfWhatIsStillOpenAndNothingMore) {
  auto ended_first = start("1-a");
  auto failed_first = start("2-b");
  auto cut = start("3-c");
  auto failed_after = start("4-d");
  ASSERT_TRUE(ended_first && failed_first && cut && failed_after);
  ended_first->record(SESSION_ENDED_REASON);
  EXPECT_EQ(failed_first->failed(Error("monitör yok")).message(), "monitör yok");
  EXPECT_EQ(sessions_->open_count(), 2u);

  EXPECT_EQ(sessions_->cut_off(), 2u);
  EXPECT_EQ(sessions_->open_count(), 0u);
  // The cut sessions end on their own afterwards, the normal way and by error.
  cut->record(SESSION_ENDED_REASON);
  EXPECT_EQ(failed_after->failed(Error("okuma hatası")).message(), "okuma hatası");
  cut.reset();
  // A session that would start now leaves no record at all.
  EXPECT_FALSE(start("5-e"));

  std::vector<std::string> started;
  const auto reasons = ends(&started);
  EXPECT_EQ(started, (std::vector<std::string>{"1-a", "2-b", "3-c", "4-d"}));
  using Reasons = std::vector<std::string>;
  EXPECT_EQ(reasons.at("1-a"), Reasons{SESSION_ENDED_REASON});
  EXPECT_EQ(reasons.at("2-b"), Reasons{"monitör yok"});
  EXPECT_EQ(reasons.at("3-c"), Reasons{SESSION_CUT_OFF_REASON});
  EXPECT_EQ(reasons.at("4-d"), Reasons{SESSION_CUT_OFF_REASON});
  EXPECT_EQ(reasons.size(), 4u);
}

// Sessions ending on their own threads while the program cuts them off:
// each still gets one end record, its own or the cut-off.
TEST_F(OpenSessionsTest, SessionsEndingDuringTheCutOffGetOneEndEach) {
  constexpr int kSessions = 32;
  std::vector<OpenSessions::Entry> entries;
  for (int i = 0; i < kSessions; ++i) {
    auto entry = start(std::to_string(i) + "-x");
    ASSERT_TRUE(entry);
    entries.push_back(std::move(*entry));
  }
  std::vector<std::thread> enders;
  for (auto& entry : entries) {
    enders.emplace_back([&entry] { entry.record(SESSION_ENDED_REASON); });
  }
  sessions_->cut_off();
  for (auto& t : enders) t.join();

  std::vector<std::string> started;
  const auto reasons = ends(&started);
  ASSERT_EQ(started.size(), static_cast<std::size_t>(kSessions));
  for (const std::string& id : started) {
    ASSERT_TRUE(reasons.contains(id)) << id;
    EXPECT_EQ(reasons.at(id).size(), 1u) << id;
  }
}

}  // namespace
}  // namespace vesk

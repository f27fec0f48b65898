// The hosts ask the window for a frame whenever what it shows of them
// changes, and each request comes after the change, so the frame it brings
// shows the new state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/src/host/direct_host.h"
#include "app/src/main/frame_settle.h"
#include "app/src/relay/relay_host.h"
#include "app/src/relay/relay_viewer.h"
#include "relay/src/lib/relay_message.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_relay.h"

namespace vesk {
namespace {

template <typename Ready>
bool wait_until(Ready&& ready, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// What a window would draw at each repaint request.
struct Seen {
  HostStatus status;
  bool approval_pending = false;
  bool ended = false;
  std::uint64_t records = 0;
};

class RepaintLog {
 public:
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void add(Seen s) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A UDP socket holding a port on every interface, so a host cannot bind it.
class HeldPort {
 public:
  HeldPort() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(HostRepaint, DirectHostRepaintsOnStatusAndRecordsWhileTheWindowKeepsIt) {
  test::TempDir dir;
  HeldPort held;
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::optional<DirectHostHandle> host = start_direct_host(
      held.port(), "123456", HostEnvironment{dir.path(), {}}, [calls] { ++*calls; });
  const auto status = host->status;
  const auto audit_log = host->audit_log;

  // The port is taken: the error status comes with a repaint.
  ASSERT_TRUE(wait_until([&] { return status->get().kind == HostStatus::Kind::Error; }, 10));
  EXPECT_TRUE(wait_until([&] { return calls->load() > 0; }, 2));

  // Every record of the trail asks for a frame...
  const int before = calls->load();
  ASSERT_TRUE(audit_log->record(AuditEvent::ControlGranted{"s1"}));
  EXPECT_EQ(calls->load(), before + 1);
  // ...until the window lets go of the host.
  host.reset();
  ASSERT_TRUE(audit_log->record(AuditEvent::ControlRevoked{"s1"}));
  EXPECT_EQ(calls->load(), before + 1);
}

TEST(HostRepaint, RelayHostRepaintsAfterRegistrationApprovalAnswerAndEnd) {
  test::TempDir dir;
  auto relay = test::TestRelay::start();
  ASSERT_TRUE(relay) << relay.error().describe();
  auto log = std::make_shared<RepaintLog>();
  // The handle's shared parts, filled in before the host can call back.
  auto parts = std::make_shared<std::optional<RelayHostHandle>>();
  auto ready = std::make_shared<std::atomic<bool>>(false);
  RepaintHandle repaint = [log, parts, ready] {
    if (!ready->load()) return;
    const RelayHostHandle& h = **parts;
    log->add(
        {h.status->get(), h.approval_pending->load(), h.ended->load(), h.audit_log->next_seq()});
  };
  const Fingerprint relay_pin = *parse_hex32((*relay)->pin_hex());
  *parts = start_relay_host((*relay)->address_text(), relay_pin, "", "123456", false,
                            HostEnvironment{dir.path(), {}}, repaint);
  ready->store(true);
  RelayHostHandle host = **parts;
  const Fingerprint code = *parse_hex32(host.device_code);
  ASSERT_TRUE((*relay)->wait_for_registration(host_id_from_fingerprint(code)));
  EXPECT_TRUE(wait_until([&] { return !log->seen().empty(); }, 2)) << "no repaint once registered";

  // A viewer asks: the prompt's frame is asked for once the request is pending.
  auto [cancel_tx, cancel_rx] = oneshot<Unit>();
  ViewerHandle viewer = start_relay_viewer((*relay)->address_text(), relay_pin, code, "", "123456",
                                           "EV-PC", {}, std::move(cancel_rx));
  ASSERT_TRUE(wait_until([&] { return host.approval_pending->load(); }, 30));
  const auto pending_seen = [&] {
    for (const Seen& s : log->seen()) {
      if (s.approval_pending) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until(pending_seen, 2)) << "no repaint showed the request";

  // The answer takes the prompt away and ends the share-screen host; both
  // come with a frame.
  const std::size_t before_answer = log->seen().size();
  host.answer_approval(false);
  const auto seen_after_answer = [&](auto&& wanted) {
    const auto seen = log->seen();
    for (std::size_t i = before_answer; i < seen.size(); ++i) {
      if (wanted(seen[i])) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until(
      [&] { return seen_after_answer([](const Seen& s) { return !s.approval_pending; }); }, 10));
  EXPECT_TRUE(wait_until(
      [&] {
        return seen_after_answer(
            [](const Seen& s) { return s.ended && s.status.kind == HostStatus::Kind::Error; });
      },
      20))
      << "no repaint showed the ended host";
  viewer.stop->store(true);
  (*relay)->stop();
}

TEST(FrameSettle, KeepsDrawingUntilAQuietFrameChangedNothing) {
  FrameSettle settle;
  EXPECT_FALSE(settle.settled());  // the first frames are drawn anyway
  struct Step {
    bool input;
    bool busy;
    std::uint64_t digest;
    bool settled;
  };
  // A tap: the press and release arrive together; the button fires a frame
  // later; the frame after draws the new form; one more shows nothing new.
  const Step steps[] = {
      {false, false, 1, false},  // first frame
      {false, false, 1, true},   // same again: wait
      {true, true, 2, false},    // tap seen, button active
      {false, false, 3, false},  // released: the click acted halfway through
      {false, false, 4, false},  // the new form, whole
      {false, false, 4, true},   // nothing changed: wait
      {false, true, 4, false},   // a held button keeps frames coming
      {true, false, 4, false},   // input that changed nothing still gets its second frame
      {false, false, 4, true},
  };
  for (const Step& s : steps) {
    settle.frame_drawn(s.input, s.busy, s.digest);
    EXPECT_EQ(settle.settled(), s.settled) << s.digest;
  }
}

}  // namespace
}  // namespace vesk

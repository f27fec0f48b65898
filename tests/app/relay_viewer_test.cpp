// The relay viewer's failures and cancellation before its session, through a
// loopback test relay.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "tests/app/relay_fixture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Drives viewer attempts that end before any frame is received and compares the exact status each
// one leaves. The table tests give each attempt its own cancel channel and pass the handle to
// expect_failed, which waits for the end before it reads the status. One test instead pairs a
// running host with an almost correct code and checks both sides. Where a table reuses one relay,
// that relay's counters carry over from case to case, so the order of the cases matters.
class RelayViewerTest : public test::RelayFixture {
 protected:
  // Waits for the attempt to end and checks what it shows.
  void expect_failed(const ViewerHandle& viewer, const std::string& text) {
    // A failed ASSERT leaves only this helper, so a calling loop goes on to its next case.
    ASSERT_TRUE(eventually([&] { return viewer_ended(viewer); })) << text;
    EXPECT_EQ(viewer.status->get(), ViewerStatus::failed(text));
    EXPECT_GE(repaints->load(), 1);
    EXPECT_EQ(viewer.frames_received->load(), 0u);
  }
};

TEST_F(RelayViewerTest, FailuresBeforeTheInnerConnection) {
  start_relay({.accepted_tokens = std::set<std::string>{"anahtar"}});
  Fingerprint other_pin = relay->pin();
  // A single flipped bit in byte 31: a comparison of just the leading bytes would accept this pin.
  other_pin[31] ^= 1;
  // No host is started in this test, so the relay has none to match this code.
  Fingerprint unknown_host{};
  unknown_host[0] = 0x7f;
  struct Case {
    std::string address;
    Fingerprint relay_pin;
    std::string expected;
  };
  // The address is echoed unchanged: " röle-yok " keeps its own spaces, giving two after the
  // colon, and the empty one leaves the message ending in a space.
  const Case cases[] = {
      {" röle-yok ", relay->pin(), "röle adresi çözülemedi:  röle-yok "},
      {"", relay->pin(), "röle adresi çözülemedi: "},
      {relay->address_text(), other_pin, "relay handshake/pin"},
      {relay->address_text(), relay->pin(), "host çevrimiçi değil"},
  };
  for (const Case& c : cases) {
    auto cancel = oneshot<Unit>();
    ViewerHandle viewer =
        start_viewer_at(c.address, c.relay_pin, unknown_host, std::move(cancel.second));
    expect_failed(viewer, c.expected);
  }
}

TEST_F(RelayViewerTest, RelayRefusalAndUnexpectedReplies) {
  using M = RelayMessage;
  struct Case {
    test::TestRelayOptions options;
    std::string expected;
  };
  // Not const, because each case's options are moved into the relay started for it.
  Case cases[] = {
      {{.accepted_tokens = std::set<std::string>{"başka"}, .rejection_reason = "dolu"},
       "röle reddetti: dolu"},
      {{.session_reply = M{M::Registered{}}}, "beklenmeyen (viewer session): Registered"},
  };
  for (Case& c : cases) {
    start_relay(std::move(c.options));
    auto cancel = oneshot<Unit>();
    ViewerHandle viewer = start_viewer(Fingerprint{}, std::move(cancel.second));
    expect_failed(viewer, c.expected);
  }
}

TEST_F(RelayViewerTest, CodeMatchingOnlyTheHostIdFailsTheInnerHandshake) {
  start_relay();
  RelayHostHandle host = start_host();
  // Without this wait the viewer could ask too early and fail with the host reported offline.
  ASSERT_TRUE(relay->wait_for_registration(host_id_of(host)));
  Fingerprint near_code = code_of(host);
  near_code[20] ^= 1;  // same first 8 bytes, so the same host id
  auto cancel = oneshot<Unit>();
  ViewerHandle viewer = start_viewer(near_code, std::move(cancel.second));
  expect_failed(viewer, "iç E2EE handshake (röle üzerinden)");
  // The host's accept fails too, and the share-screen host ends with it.
  ASSERT_TRUE(eventually([&] { return host_ended(host); }));
  EXPECT_EQ(host.status->get(), HostStatus::error("handshake başarısız"));
  // A viewer that fails the inner handshake must not raise an approval prompt.
  EXPECT_FALSE(host.approval_pending->load());
}

TEST_F(RelayViewerTest, CancelBeforeTheInnerConnectionStands) {
  // Leaving session requests unanswered holds the last case in its tunnel phase until it is
  // cancelled.
  start_relay({.ignore_session_requests = true});
  const std::string silent = fmt::format("127.0.0.1:{}", test::free_udp_port());
  enum class When { BeforeStart, WhileConnecting, AtTheRelay };
  struct Case {
    const char* name;
    std::string address;  // where the relay is looked for
    When when;
    std::string expected;
  };
  const Case cases[] = {
      {"bağlanırken", silent, When::WhileConnecting, "iptal edildi (röleye bağlanırken)"},
      {"gönderen yok", silent, When::BeforeStart, "iptal edildi (röleye bağlanırken)"},
      {"tünel", relay->address_text(), When::AtTheRelay, "iptal edildi (tünel kurulurken)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancel = oneshot<Unit>();
    std::optional<CancelSender> sender(std::move(cancel.first));
    // Destroying the sender unused counts as a cancellation too, with the same text as a sent one.
    if (c.when == When::BeforeStart) sender.reset();
    ViewerHandle viewer =
        start_viewer_at(c.address, relay->pin(), Fingerprint{}, std::move(cancel.second));
    if (c.when == When::WhileConnecting)
      std::this_thread::sleep_for(200ms);  // nothing answers there
    if (c.when == When::AtTheRelay) {
      // Exactly one works because the earlier cases go to the silent port and never reach this
      // relay; another relay case would have to expect a higher count.
      ASSERT_TRUE(eventually([&] { return relay->session_requests() == 1; }))
          << viewer.status->get().text;
    }
    if (sender) {
      ASSERT_TRUE(std::move(*sender).send(Unit{}));
    }
    expect_failed(viewer, c.expected);
  }
  // The attempt cancelled at the relay closed its relay connection.
  EXPECT_TRUE(eventually([&] {
    // The close can reach the relay after the viewer has ended, so the list is fetched again on
    // each poll.
    const auto closed = relay->closed_connections();
    return std::ranges::any_of(closed, [](const CloseReason& r) { return r.reason == "iptal"; });
  }));
}

}  // namespace
}  // namespace vesk

// A relay host from the share screen and an unattended one, with relay
// viewers, through a loopback test relay: approval, refusal, cancellation at
// each stage, the audit labels and the unattended loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "app/src/relay/relay_rendezvous.h"
#include "app/src/relay/relay_viewer.h"
#include "audit/src/audit_event.h"
#include "relay/src/lib/relay_client.h"
#include "tests/app/relay_fixture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;

class RelayHostTest : public test::RelayFixture {
 protected:
  void SetUp() override { start_relay(); }

  // A host registered at the relay, waiting for a viewer: the relay counts the
  // registration before its answer reaches the host, so both sides are awaited.
  RelayHostHandle registered_host(bool unattended = false) {
    RelayHostHandle host = start_host(unattended);
    EXPECT_TRUE(relay->wait_for_registration(host_id_of(host)));
    if (!unattended) {
      EXPECT_TRUE(eventually([&] { return host_repaints->load() > 0; }));
    }
    return host;
  }

  // A peer that pairs with `host` through the relay and completes its inner
  // handshake, then says nothing.
  struct SilentPeer {
    Endpoint relay_endpoint;
    Connection relay_connection;
    RelayDial dial;
  };
  static Result<SilentPeer> pair_silently(Runtime& runtime, test::TestRelay& relay, const RelayHostHandle& host) {
    return runtime.block_on([&]() -> asio::awaitable<Result<SilentPeer>> {
      VESK_CO_TRY_ASSIGN(
          Endpoint endpoint,
          relay_client_endpoint(co_await asio::this_coro::executor,
                                asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)));
      VESK_CO_TRY_ASSIGN(Connection connection, co_await zividav_relay(endpoint, relay.address(), relay.pin()));
      auto dialling = dial_via_relay(connection, host_id_of(host), "anahtar", code_of(host));
      VESK_CO_TRY_ASSIGN(RelayDial dial, co_await std::move(dialling));
      co_return SilentPeer{std::move(endpoint), std::move(connection), std::move(dial)};
    }());
  }
  static void close_all(Runtime& runtime, std::vector<SilentPeer>& peers) {
    runtime.block_on([&]() -> asio::awaitable<void> {
      for (auto& p : peers) {
        p.dial.connection.close(0, "");
        p.dial.pump.abort();
        p.relay_connection.close(0, "");
      }
      co_return;
    }());
    peers.clear();
  }
};

TEST_F(RelayHostTest, ApprovedSessionStreamsVideoAppliesInputAndAuditsAsRelay) {
  RelayHostHandle host = registered_host();
  EXPECT_EQ(host.audit_path, (dir.path() / "vesk-audit.jsonl").string());
  EXPECT_EQ(host.status->get(), HostStatus::waiting());
  auto cancel = oneshot<Unit>();
  ViewerHandle viewer = start_viewer(code_of(host), std::move(cancel.second));

  ASSERT_TRUE(eventually([&] { return host.approval_pending->load(); }));
  // The viewer's inner handshake is done; its login waits for the session.
  ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Authenticating; }));
  host.answer_approval(true);
  ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Zividaved; }))
      << viewer.status->get().text;
  EXPECT_FALSE(host.approval_pending->load());
  EXPECT_EQ(host.status->get(), HostStatus::sharing("izleyici"));
  EXPECT_EQ(viewer.frame_buffer->get().width, 64u);

  // Once the inner connection stands the attempt has let go of the cancel.
  EXPECT_FALSE(std::move(cancel.first).send(Unit{}));
  ASSERT_EQ(viewer.input_tx.try_send(InputEvent{InputEvent::MouseMove{0.5f, 0.5f}}), TrySend::Sent);
  ASSERT_TRUE(eventually([&] { return doubles.input->snapshot().size() == 1; }));
  EXPECT_EQ(doubles.input->snapshot().front(), "move 2240 540");
  EXPECT_EQ(kind(viewer), ViewerStatus::Kind::Zividaved);

  viewer.stop->store(true);
  ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Closed; }));
  // One session only: the host then ends, unregistered.
  ASSERT_TRUE(eventually([&] { return host_ended(host); }));
  EXPECT_EQ(host.status->get(), HostStatus::waiting());
  EXPECT_TRUE(eventually([&] { return viewer_ended(viewer); }));

  const auto events = test::trail_events(host.audit_path);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<AuditEvent::AuthSucceeded>(events[0].value()).viewer_ip, "röle");
  const auto& started = std::get<AuditEvent::SessionStarted>(events[1].value());
  EXPECT_EQ(started.viewer_ip, "röle");
  EXPECT_EQ(started.viewer_name, "izleyici");
  EXPECT_TRUE(std::holds_alternative<AuditEvent::SessionEnded>(events[2].value()));
}

TEST_F(RelayHostTest, RefusedOrUnansweredRequestClosesBothConnections) {
  struct Case {
    const char* name;
    bool drop_sender;
  };
  for (const Case c : {Case{"reddet", false}, Case{"yanıtsız", true}}) {
    SCOPED_TRACE(c.name);
    start_relay();
    RelayHostHandle host = registered_host();
    auto cancel = oneshot<Unit>();
    ViewerHandle viewer = start_viewer(code_of(host), std::move(cancel.second));
    ASSERT_TRUE(eventually([&] { return host.approval_pending->load(); }));
    if (c.drop_sender) {
      host.approval_tx->with([](std::optional<OneshotSender<bool>>& slot) { slot.reset(); });
    } else {
      host.answer_approval(false);
    }
    ASSERT_TRUE(eventually([&] { return host_ended(host); }));
    EXPECT_EQ(host.status->get(), HostStatus::error("bağlantı reddedildi"));
    EXPECT_FALSE(host.approval_pending->load());
    // The refusal reaches the viewer through the tunnel.
    ASSERT_TRUE(eventually([&] { return viewer_ended(viewer); }));
    EXPECT_EQ(kind(viewer), ViewerStatus::Kind::Failed);
    EXPECT_THAT(viewer.status->get().text, ::testing::HasSubstr("reddedildi"));
    ASSERT_TRUE(relay->wait_for_closed_connections(1));
    const CloseReason closed = relay->closed_connections().front();
    EXPECT_EQ(closed.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(closed.code, 0u);
    EXPECT_EQ(closed.reason, "reddedildi");
    EXPECT_EQ(host.audit_log->next_seq(), 0u);
  }
}

TEST_F(RelayHostTest, CancelWhileWaitingOrBeingAsked) {
  struct Case {
    const char* name;
    bool with_viewer;  // the viewer's request waits for the user's answer
    bool drop_handle;  // the window lets go of the handle instead of stopping
    const char* expected;
  };
  const Case cases[] = {
      {"bekleme/durdur", false, false, "iptal (bekleme)"},
      {"bekleme/bırak", false, true, "iptal (bekleme)"},
      {"onay/durdur", true, false, "iptal (onay)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_relay();
    RelayHostHandle host = registered_host();
    std::optional<ViewerHandle> viewer;
    auto cancel = oneshot<Unit>();
    if (c.with_viewer) {
      viewer = start_viewer(code_of(host), std::move(cancel.second));
      ASSERT_TRUE(eventually([&] { return host.approval_pending->load(); }));
      // The host asks once its side of the handshake is done; the viewer's
      // side ends a moment later, and only then is its failure the session's.
      ASSERT_TRUE(eventually(
          [&] { return kind(*viewer) == ViewerStatus::Kind::Authenticating; }));
    }
    const auto status = host.status;
    const auto ended = host.ended;
    if (c.drop_handle) {
      host = RelayHostHandle{};
    } else {
      host.stop_hosting();
    }
    ASSERT_TRUE(eventually([&] { return ended->load(); }));
    EXPECT_EQ(status->get(), HostStatus::error(c.expected));
    ASSERT_TRUE(relay->wait_for_closed_connections(1));
    EXPECT_EQ(relay->closed_connections().front().reason, "iptal");
    if (viewer) {
      EXPECT_TRUE(eventually([&] { return viewer_ended(*viewer); }));
      EXPECT_EQ(kind(*viewer), ViewerStatus::Kind::Failed);
      EXPECT_THAT(viewer->status->get().text, ::testing::HasSubstr("iptal"));
    }
  }
}

TEST_F(RelayHostTest, CancelWhileConnectingClosesNothing) {
  // Nothing answers there, so the handshake waits until cancelled.
  RelayHostHandle host =
      start_host_at(fmt::format("127.0.0.1:{}", test::free_udp_port()), relay->pin());
  std::this_thread::sleep_for(100ms);
  host.stop_hosting();
  ASSERT_TRUE(eventually([&] { return host_ended(host); }));
  EXPECT_EQ(host.status->get(), HostStatus::error("iptal edildi (röleye bağlanırken)"));
}

TEST_F(RelayHostTest, FailuresBeforeAViewerBecomeTheStatus) {
  Fingerprint other_pin = relay->pin();
  other_pin[5] ^= 0x40;
  struct Case {
    std::string address;
    Fingerprint pin;
    std::string expected;
  };
  const Case cases[] = {
      // An unattended host keeps trying instead (relay_retry_test).
      {" röle-yok ", relay->pin(), "röle adresi çözülemedi:  röle-yok "},
      {relay->address_text(), other_pin, "relay handshake/pin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    RelayHostHandle host = start_host_at(c.address, c.pin);
    ASSERT_TRUE(eventually([&] { return host_ended(host); }));
    EXPECT_EQ(host.status->get(), HostStatus::error(c.expected));
  }
}

// A key file someone else could have written is not served, and not
// replaced either: the host does not start and says why.
TEST_F(RelayHostTest, RefusedKeyFileKeepsTheHostFromStarting) {
  const auto key_file = dir.path() / IDENTITY_FILE;
  ASSERT_TRUE(load_or_create_identity(key_file));
  ASSERT_EQ(::chmod(key_file.c_str(), 0666), 0);
  for (const bool unattended : {false, true}) {
    RelayHostHandle host = start_host(unattended);
    EXPECT_TRUE(host_ended(host));
    EXPECT_EQ(host.status->get(),
              HostStatus::error("kimlik dosyası reddedildi (dosyaya başkaları da yazabiliyor)"));
    EXPECT_EQ(host.device_code, "");
  }
  EXPECT_EQ(relay->register_requests(), 0u);
  EXPECT_TRUE(load_or_create_identity(key_file).error().message().starts_with(IDENTITY_FILE_REFUSED));
}

TEST_F(RelayHostTest, WrongPasswordEndsTheOneSession) {
  RelayHostHandle host = registered_host();
  auto cancel = oneshot<Unit>();
  ViewerHandle viewer = start_viewer(code_of(host), std::move(cancel.second), "654321");
  ASSERT_TRUE(eventually([&] { return host.approval_pending->load(); }));
  host.answer_approval(true);
  ASSERT_TRUE(eventually([&] { return viewer_ended(viewer); }));
  EXPECT_EQ(viewer.status->get(), ViewerStatus::failed("kimlik doğrulama başarısız: şifre hatalı"));
  ASSERT_TRUE(eventually([&] { return host_ended(host); }));
  EXPECT_EQ(host.status->get(), HostStatus::waiting());
  const auto events = test::trail_events(host.audit_path);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<AuditEvent::AuthFailed>(events[0].value()).viewer_ip, "röle");

  // Registering again takes a new start.
  auto second_cancel = oneshot<Unit>();
  ViewerHandle second = start_viewer(code_of(host), std::move(second_cancel.second));
  ASSERT_TRUE(eventually([&] { return viewer_ended(second); }));
  EXPECT_EQ(second.status->get(), ViewerStatus::failed("host çevrimiçi değil"));
}

TEST_F(RelayHostTest, DirectAndRelayHostContinueOneTrail) {
  DirectHostHandle direct =
      start_direct_host(test::free_udp_port(), "123456",
                        HostEnvironment{dir.path(), HostSessionOptions{doubles.host_media()}});
  RelayHostHandle host = registered_host();
  EXPECT_EQ(host.audit_log, direct.audit_log);
  EXPECT_EQ(host.audit_path, direct.audit_path);
  EXPECT_EQ(host.device_code, direct.device_code);
  direct.stop->store(true);
  host.stop_hosting();
  // Both end; how soon is not the point, and a loaded sanitizer run is slow.
  ASSERT_TRUE(
      eventually([&] { return host_ended(host) && direct.status.use_count() == 1; }, 30s));
}

TEST_F(RelayHostTest, UnattendedServesSessionAfterSessionWithoutApproval) {
  RelayHostHandle host = registered_host(true);
  std::uint64_t registrations = 1;
  for (const char* name : {"birinci", "ikinci"}) {
    SCOPED_TRACE(name);
    auto cancel = oneshot<Unit>();
    ViewerHandle viewer = start_viewer(code_of(host), std::move(cancel.second), "123456", name);
    ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Zividaved; }))
        << viewer.status->get().text;
    EXPECT_EQ(host.status->get(), HostStatus::sharing(name));
    EXPECT_FALSE(host.approval_pending->load());
    viewer.stop->store(true);
    ASSERT_TRUE(eventually([&] { return viewer_ended(viewer); }));
    EXPECT_EQ(kind(viewer), ViewerStatus::Kind::Closed);
    // The host registers anew once the session and its pause are over.
    ++registrations;
    ASSERT_TRUE(eventually([&] { return relay->registrations() >= registrations; }));
  }
  ASSERT_TRUE(eventually([&] { return host.status->get() == HostStatus::waiting(); }));

  // The window's cancel plays no part in this mode; the stop flag does.
  host.cancel_tx->with([](std::optional<CancelSender>& slot) { slot.reset(); });
  std::this_thread::sleep_for(RELAY_STOP_POLL_INTERVAL * 2);
  EXPECT_FALSE(host_ended(host));
  host.stop->store(true);
  ASSERT_TRUE(eventually([&] { return host_ended(host); }));
  EXPECT_EQ(host.status->get(), HostStatus::waiting());

  const auto events = test::trail_events(host.audit_path);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(std::get<AuditEvent::SessionStarted>(events[1].value()).viewer_ip, "gözetimsiz");
  EXPECT_EQ(std::get<AuditEvent::SessionStarted>(events[4].value()).viewer_ip, "gözetimsiz");
}

TEST_F(RelayHostTest, UnattendedShowsAFailedAttemptAndKeepsTrying) {
  RelayHostHandle host = registered_host(true);
  relay->stop();  // the registration goes with the relay
  ASSERT_TRUE(eventually([&] { return host.status->get().kind == HostStatus::Kind::Error; }));
  const auto first_retry = host.status->get().retry_at;
  ASSERT_TRUE(first_retry.has_value());
  // A second attempt against a relay that no longer answers fails as well and
  // sets its own time for the next; stop then ends the host.
  ASSERT_TRUE(eventually(
      [&] {
        const HostStatus status = host.status->get();
        return status.kind == HostStatus::Kind::Error && status.retry_at && *status.retry_at > *first_retry;
      },
      60s))
      << host.status->get().text;
  EXPECT_FALSE(host_ended(host));
  host.stop->store(true);
  ASSERT_TRUE(eventually([&] { return host_ended(host); }));
  EXPECT_EQ(host.status->get().kind, HostStatus::Kind::Error);
}

TEST_F(RelayHostTest, UnattendedRefusedRegistrationShowsTheRelaysReason) {
  start_relay({.accepted_tokens = std::set<std::string>{"başka"}, .rejection_reason = "dolu"});
  RelayHostHandle host = start_host(true);
  ASSERT_TRUE(eventually([&] {
    const HostStatus status = host.status->get();
    return status.kind == HostStatus::Kind::Error && status.text == "röle reddetti: dolu" &&
           status.retry_at.has_value();
  }));
  host.stop->store(true);
  ASSERT_TRUE(eventually([&] { return host_ended(host); }));
}

// Viewers that pair through the relay and then say nothing hold up nobody:
// the unattended host registers again at once, and the owner gets in while
// their logins are still pending.
TEST_F(RelayHostTest, UnattendedSilentPairingsDoNotKeepTheOwnerOut) {
  RelayHostHandle host = registered_host(true);
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  std::vector<SilentPeer> silent;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t registrations = relay->registrations();
    auto paired = pair_silently(**runtime, *relay, host);
    ASSERT_TRUE(paired) << paired.error().describe();
    silent.push_back(std::move(paired).value());
    ASSERT_TRUE(eventually([&] { return relay->registrations() > registrations; }, 3s));
  }

  const auto start = std::chrono::steady_clock::now();
  auto cancel = oneshot<Unit>();
  ViewerHandle viewer = start_viewer(code_of(host), std::move(cancel.second), "123456", "sahip");
  ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Zividaved; },
                         LOGIN_GRACE_PERIOD))
      << viewer.status->get().text;
  // Well before any silent login's grace runs out; how fast is the bench's to say.
  EXPECT_LT(std::chrono::steady_clock::now() - start, LOGIN_GRACE_PERIOD / 2);
  EXPECT_EQ(host.status->get(), HostStatus::sharing("sahip"));

  viewer.stop->store(true);
  ASSERT_TRUE(eventually([&] { return viewer_ended(viewer); }));
  host.stop->store(true);
  ASSERT_TRUE(eventually([&] { return host_ended(host); }));
  close_all(**runtime, silent);
}

// Peers that pair with an unattended host and never send Hello hold every
// relay login place at first; each gives its place up once RELAY_AUTH_GRACE
// has passed without a password, so they keep the owner's login out no
// longer than that, although the host's login grace is an hour here. They
// are logged, rate-limited.
TEST_F(RelayHostTest, UnattendedPairingsWithoutAPasswordGiveTheirPlacesUpSoon) {
  HostSessionOptions session{doubles.host_media()};
  session.login_grace = 1h;
  const std::shared_ptr<RefusalLog> refusals = session.refusals;
  RelayHostHandle host = start_relay_host(relay->address_text(), relay->pin(), "anahtar", "123456", true,
                                          HostEnvironment{dir.path(), std::move(session)});
  ASSERT_TRUE(relay->wait_for_registration(host_id_of(host)));
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);

  // Past half of the places a newcomer may be turned away: pair until eight
  // have had one.
  std::vector<SilentPeer> silent;
  std::uint64_t placed = 0;
  for (int tries = 0; placed < RELAY_LOGIN_ADMISSION.limit && tries < 64; ++tries) {
    const std::uint64_t registrations = relay->registrations();
    auto paired = pair_silently(**runtime, *relay, host);
    ASSERT_TRUE(paired) << paired.error().describe();
    silent.push_back(std::move(paired).value());
    // Registered again only once this one was placed or turned away.
    ASSERT_TRUE(eventually([&] { return relay->registrations() > registrations; }));
    placed = silent.size() - refusals->count(Refusal::Logins);
  }
  ASSERT_EQ(placed, RELAY_LOGIN_ADMISSION.limit);

  // The owner tries until it gets in; a try that finds no place is turned away.
  bool in = false;
  const auto give_up = std::chrono::steady_clock::now() + 12 * RELAY_AUTH_GRACE;
  while (!in && std::chrono::steady_clock::now() < give_up) {
    auto cancel = oneshot<Unit>();
    ViewerHandle owner = start_viewer(code_of(host), std::move(cancel.second), "123456", "sahip");
    ASSERT_TRUE(eventually([&] { return kind(owner) == ViewerStatus::Kind::Zividaved || viewer_ended(owner); },
                           LOGIN_GRACE_PERIOD));
    in = kind(owner) == ViewerStatus::Kind::Zividaved;
    owner.stop->store(true);
    ASSERT_TRUE(eventually([&] { return viewer_ended(owner); }));
  }
  EXPECT_TRUE(in) << "the owner was kept out";

  ASSERT_TRUE(eventually([&] { return refusals->count(Refusal::LoginTimedOut) >= RELAY_LOGIN_ADMISSION.limit; }));
  EXPECT_LT(refusals->lines(), refusals->count(Refusal::LoginTimedOut));
  host.stop->store(true);
  ASSERT_TRUE(eventually([&] { return host_ended(host); }));
  close_all(**runtime, silent);
}

// A peer that pairs with the host at the relay and then sends nothing ends
// the attempt after the accept limit, so an unattended host registers again.
TEST_F(RelayHostTest, PairedPeerThatStaysSilentEndsTheAttemptAfterTheAcceptLimit) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  auto identity = generate_identity();
  ASSERT_TRUE(identity);
  const std::uint64_t host_id = host_id_from_fingerprint(identity->fingerprint);
  auto cancel = oneshot<Unit>();
  auto approval = oneshot<bool>();
  RendezvousInputs inputs{std::move(identity).value(), "anahtar", {relay->address()}, relay->pin(),
                          std::make_shared<std::atomic<bool>>(false), std::move(approval.second),
                          std::move(cancel.second), true, {}, {}};
  inputs.inner_accept_limit = 400ms;
  const auto started = std::chrono::steady_clock::now();
  TaskHandle<Result<RelayRendezvous>> host =
      spawn((*runtime)->executor(), accept_via_relay(std::move(inputs)));
  ASSERT_TRUE(relay->wait_for_registration(host_id));

  // The silent peer: asks for the host, gets paired, opens no tunnel.
  auto peer = (*runtime)->block_on([&]() -> asio::awaitable<Result<std::pair<Endpoint, Connection>>> {
    VESK_CO_TRY_ASSIGN(Endpoint endpoint,
                       relay_client_endpoint(co_await asio::this_coro::executor,
                                             asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)));
    VESK_CO_TRY_ASSIGN(Connection connection,
                       co_await zividav_relay(endpoint, relay->address(), relay->pin()));
    auto requested = request_session(connection, host_id, "anahtar");
    VESK_CO_TRY(co_await std::move(requested));
    co_return std::pair<Endpoint, Connection>(std::move(endpoint), std::move(connection));
  }());
  ASSERT_TRUE(peer) << peer.error().describe();

  auto joined = (*runtime)->block_on(timeout(INNER_ACCEPT_LIMIT, host.join()));
  ASSERT_TRUE(joined && *joined);
  const Result<RelayRendezvous>& ended = **joined;
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "zaman aşımı (kabul)");
  // The test's short limit ended it, not the default one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, INNER_ACCEPT_LIMIT / 2);
  // The host let go of the relay: its connection is closed there.
  EXPECT_TRUE(relay->wait_for_closed_connections(1));
  peer->second.close(0, "");
  {
    auto gone = std::move(peer).value();  // endpoints go before the runtime
  }
  joined.reset();
  host = {};
}

TEST(WatchRelayStop, FiresOnStopAndEndsWithItsAttempt) {
  auto runtime = Runtime::create(2);
  ASSERT_TRUE(runtime);
  auto stop = std::make_shared<std::atomic<bool>>(false);

  auto fired = oneshot<Unit>();
  TaskHandle<void> watcher =
      spawn((*runtime)->executor(), watch_relay_stop(stop, std::move(fired.first)));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fired.second.is_fired());
  stop->store(true);
  ASSERT_TRUE(eventually([&] { return watcher.is_finished(); }));
  EXPECT_TRUE(fired.second.is_fired());

  // Its attempt over (receiver gone), a watcher ends although `stop` stays clear.
  stop->store(false);
  auto orphan = oneshot<Unit>();
  TaskHandle<void> idle =
      spawn((*runtime)->executor(), watch_relay_stop(stop, std::move(orphan.first)));
  orphan.second = CancelReceiver();
  EXPECT_TRUE(eventually([&] { return idle.is_finished(); }));
}

}  // namespace
}  // namespace vesk

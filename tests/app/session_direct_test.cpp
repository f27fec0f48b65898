// Direct host and direct viewer on their own threads and runtimes, talking
// over loopback QUIC: login, video, input, stop and the host's trail.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/src/host/direct_host.h"
#include "app/src/host/host_setup.h"
#include "app/src/host/open_sessions.h"
#include "app/src/viewer/viewer_session.h"
#include "app/src/viewer/direct_viewer.h"
#include "net/src/lib/tls_config.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Each test gets its own directory, port and doubles. Hosts and viewers work on their own threads,
// so the tests poll status values and holder counts through `eventually` and compare exact values
// once the state they depend on has been reached.
class DirectSessionTest : public ::testing::Test {
 protected:
  // The trail goes under `dir` and the media come from `doubles.host_media()`, which copies the
  // monitor list at this moment. A test that changes the monitors must do so before calling this.
  DirectHostHandle start_host(std::string password = "123456") {
    return start_direct_host(port, std::move(password),
                             HostEnvironment{dir.path(), HostSessionOptions{doubles.host_media()}});
  }
  // The viewer pins the host by `device_code`, 64 hex digits that `parse_hex32` turns into 32
  // bytes, so the host must have been started first. The repaint callback captures its own copy of
  // the shared counter and does not touch the fixture.
  ViewerHandle start_viewer(const DirectHostHandle& host, std::string password = "123456",
                            std::string name = "izleyici") {
    return start_direct_viewer(fmt::format("127.0.0.1:{}", port), *parse_hex32(host.device_code),
                               std::move(password), std::move(name), [repaints = repaints] { ++*repaints; },
                               doubles.viewer_media());
  }
  static ViewerStatus::Kind kind(const ViewerHandle& v) { return v.status->get().kind; }
  // The host thread and every session thread hold `status`; the window's
  // handle is the last holder once they have all ended.
  static bool host_ended(const DirectHostHandle& h) { return h.status.use_count() == 1; }
  // Both shared objects must be back to one holder, since one thread may have dropped the status
  // while another still keeps the frame buffer. The counts mean this only while the test holds a
  // single copy of the handle.
  static bool viewer_ended(const ViewerHandle& v) {
    return v.status.use_count() == 1 && v.frame_buffer.use_count() == 1;
  }
  // Setting the flag only asks the threads to end; the wait shows that they have. The handle is
  // taken by reference because a copy would keep the count above 1.
  void stop_host(DirectHostHandle& h) {
    h.stop->store(true);
    EXPECT_TRUE(eventually([&] { return host_ended(h); }));
  }

  test::TempDir dir;
  test::MediaDoubles doubles;
  std::uint16_t port = test::free_udp_port();
  // Shared: a detached worker may still repaint after the fixture is gone.
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
};

TEST_F(DirectSessionTest, FullSessionStreamsVideoAppliesInputAndAudits) {
  DirectHostHandle host = start_host();
  EXPECT_EQ(host.audit_path, (dir.path() / "vesk-audit.jsonl").string());
  EXPECT_EQ(host.device_code.size(), 64u);
  ViewerHandle viewer = start_viewer(host);

  ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Zividaved; }))
      << static_cast<int>(kind(viewer)) << " " << viewer.status->get().text;
  EXPECT_EQ(viewer.status->get(), ViewerStatus::zividaved(64, 48));
  EXPECT_EQ(host.status->get(), HostStatus::sharing("izleyici"));
  EXPECT_GT(viewer.frames_received->load(), 0u);
  // The repaint follows the status write on the decoder thread.
  EXPECT_TRUE(eventually([&] { return repaints->load() > 0; }));
  const FrameBuffer picture = viewer.frame_buffer->get();
  EXPECT_EQ(picture.width, 64u);
  EXPECT_EQ(picture.cursor, (CursorPos{0.5f, 0.25f}));

  // The primary monitor (1920 × 1080, right of a 1280-pixel one) takes
  // pointer moves.
  ASSERT_EQ(viewer.input_tx.try_send(InputEvent{InputEvent::MouseMove{0.5f, 0.5f}}), TrySend::Sent);
  ASSERT_EQ(viewer.input_tx.try_send(InputEvent{InputEvent::Key{NamedKey{NamedKeyCode::Enter, 0}, true}}),
            TrySend::Sent);
  ASSERT_EQ(viewer.input_tx.try_send(InputEvent{InputEvent::Text{"ğü"}}), TrySend::Sent);
  // Events are injected on a host thread, so wait for all three before comparing. Looking sooner
  // could find a correct but shorter list.
  ASSERT_TRUE(eventually([&] { return doubles.input->snapshot().size() == 3; }));
  // The middle of the primary monitor in desktop coordinates is x = 1280 + 0.5 × 1920 = 2240 and y
  // = 0.5 × 1080 = 540. Without the monitor's offset x would be 960.
  EXPECT_EQ(doubles.input->snapshot(),
            (std::vector<std::string>{
                "move 2240 540", fmt::format("key {} down", static_cast<int>(SynthKey::Return)),
                "text ğü"}));

  viewer.stop->store(true);
  ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Closed; }));
  // The host must go back to waiting by itself before it is told to stop. Otherwise the stop could
  // be what ends the session, and the recorded reason checked below would not be certain.
  ASSERT_TRUE(eventually([&] { return host.status->get() == HostStatus::waiting(); }));
  stop_host(host);
  EXPECT_TRUE(eventually([&] { return viewer_ended(viewer); }));

  const auto events = test::trail_events(host.audit_path);
  ASSERT_EQ(events.size(), 3u);
  const std::string peer = std::get<AuditEvent::AuthSucceeded>(events[0].value()).viewer_ip;
  EXPECT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
  const auto& started = std::get<AuditEvent::SessionStarted>(events[1].value());
  const auto& ended = std::get<AuditEvent::SessionEnded>(events[2].value());
  EXPECT_EQ(started.viewer_name, "izleyici");
  EXPECT_EQ(started.viewer_ip, peer);
  EXPECT_TRUE(started.session_id.ends_with("-" + peer.substr(peer.find(':') + 1))) << started.session_id;
  EXPECT_EQ(ended.session_id, started.session_id);
  EXPECT_EQ(ended.reason, "bağlantı kapandı");
  EXPECT_EQ(host.audit_log->next_seq(), 3u);
}

TEST_F(DirectSessionTest, WrongPasswordReachesTheViewer) {
  DirectHostHandle host = start_host();
  ViewerHandle viewer = start_viewer(host, "654321");
  ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Failed; }));
  EXPECT_EQ(viewer.status->get(), ViewerStatus::failed("kimlik doğrulama başarısız: şifre hatalı"));
  EXPECT_TRUE(eventually([&] { return viewer_ended(viewer); }));
  // The viewer can learn of the refusal before the host has written its record, so the trail is
  // waited for separately before the host is stopped.
  ASSERT_TRUE(eventually([&] { return host.audit_log->next_seq() == 1; }));
  stop_host(host);
  const auto events = test::trail_events(host.audit_path);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<AuditEvent::AuthFailed>(events[0].value()).reason, "şifre hatalı");
  EXPECT_EQ(host.status->get(), HostStatus::waiting());
}

TEST_F(DirectSessionTest, WaitingViewerIsServedAfterTheFirstSession) {
  DirectHostHandle host = start_host();
  ViewerHandle first = start_viewer(host, "123456", "birinci");
  ASSERT_TRUE(eventually([&] { return kind(first) == ViewerStatus::Kind::Zividaved; }));
  ViewerHandle second = start_viewer(host, "123456", "ikinci");
  // Its handshake completes in the endpoint; the host reads it only later.
  ASSERT_TRUE(eventually([&] { return kind(second) == ViewerStatus::Kind::Authenticating; }));
  EXPECT_EQ(host.status->get(), HostStatus::sharing("birinci"));

  first.stop->store(true);
  ASSERT_TRUE(eventually([&] { return kind(second) == ViewerStatus::Kind::Zividaved; }));
  EXPECT_EQ(host.status->get(), HostStatus::sharing("ikinci"));
  // The first viewer's thread reports Closed once its close packet has left.
  EXPECT_TRUE(eventually([&] { return kind(first) == ViewerStatus::Kind::Closed; }));

  // Stopping the host ends the session: the viewer sees the connection close.
  host.stop->store(true);
  ASSERT_TRUE(eventually([&] { return kind(second) == ViewerStatus::Kind::Closed; }));
  EXPECT_TRUE(eventually([&] { return host_ended(host); }));
  EXPECT_EQ(host.status->get(), HostStatus::waiting());
  EXPECT_EQ(host.audit_log->next_seq(), 6u);
}

TEST_F(DirectSessionTest, SilentViewerDoesNotKeepTheHostFromStopping) {
  DirectHostHandle host = start_host();
  test::Loopback net;  // a bare client that connects and says nothing
  auto connection = net.runtime().block_on([&]() -> asio::awaitable<Result<Connection>> {
    auto endpoint = client_endpoint(co_await asio::this_coro::executor,
                                    asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(endpoint);
    auto config = client_config(*parse_hex32(host.device_code));
    auto connecting = endpoint->connect(*config, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port),
                                        "vesk");
    auto established = co_await connecting->established();
    if (established) co_await established->open_bi();  // opened but never written
    co_return established;
  }());
  ASSERT_TRUE(connection);
  // The test has nothing to poll that tells when the host begins to wait, so a fixed pause has to
  // do.
  std::this_thread::sleep_for(200ms);  // the host now waits for Hello
  stop_host(host);
  ASSERT_TRUE(eventually([&] { return connection->close_reason().has_value(); }));
  // The session lets go of the connection when it sees the stop.
  EXPECT_EQ(connection->close_reason()->kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(connection->close_reason()->code, 0u);
  EXPECT_EQ(host.audit_log->next_seq(), 0u);
}

TEST_F(DirectSessionTest, NoMonitorEndsTheSessionAndTheHostListensOn) {
  // Must come before `start_host`: the list is copied into the host's media there, and clearing it
  // later would not reach that host.
  doubles.monitors.clear();
  DirectHostHandle host = start_host();
  ViewerHandle viewer = start_viewer(host);
  ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Closed; }));
  // AuthSucceeded, SessionStarted and its SessionEnded.
  ASSERT_TRUE(eventually([&] { return host.audit_log->next_seq() == 3; }));
  EXPECT_TRUE(eventually([&] { return host.status->get() == HostStatus::waiting(); }));
  stop_host(host);
}

TEST_F(DirectSessionTest, SecondHostOnTheSamePortFailsToBind) {
  DirectHostHandle first = start_host();
  // The first host binds on its own thread. Without this wait the second could get the port and
  // the first would be the one to fail.
  ASSERT_TRUE(eventually([&] { return test::udp_port_taken(port); }));
  DirectHostHandle second = start_host();
  ASSERT_TRUE(eventually([&] { return host_ended(second); }));
  EXPECT_EQ(second.status->get(), HostStatus::error("bind: sunucu endpoint"));
  // Both hosts of one process continue one trail.
  EXPECT_EQ(first.audit_log, second.audit_log);
  stop_host(first);
}

TEST_F(DirectSessionTest, TamperedTrailIsLeftAloneForAFreshOne) {
  const auto old_trail = dir.path() / "vesk-audit.jsonl";
  // A line that is not a valid record keeps the host from continuing this trail. It has to be in
  // the file before the host starts; the temporary stream closes, and so flushes, at the end of
  // this statement.
  std::ofstream(old_trail) << "kurcalanmış\n";
  DirectHostHandle host = start_host();
  EXPECT_TRUE(std::regex_match(std::filesystem::path(host.audit_path).filename().string(),
                               std::regex(R"(vesk-audit-\d+-[0-9a-f]{8}\.jsonl)")))
      << host.audit_path;
  stop_host(host);
  std::ifstream in(old_trail);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "kurcalanmış");
}

// A link at the trail's name is left as it is and the host writes a fresh
// trail of its own; what the link names is never created.
TEST(HostAuditTrail, LinkAtTheTrailNameIsLeftForAFreshOne) {
  test::TempDir dir;
  const auto link = dir.path() / "vesk-audit.jsonl";
  // The link dangles: its target does not exist, so creating the trail through it would make
  // `elsewhere.jsonl`. The last check relies on that.
  std::filesystem::create_symlink(dir.path() / "elsewhere.jsonl", link);
  const HostTrail trail = open_host_audit_trail(dir.path());
  EXPECT_TRUE(std::regex_match(std::filesystem::path(trail.path).filename().string(),
                               std::regex(R"(vesk-audit-\d+-[0-9a-f]{8}\.jsonl)")))
      << trail.path;
  ASSERT_TRUE(trail.log->record(AuditEvent::AuthSucceeded{"127.0.0.1:5"}));
  EXPECT_EQ(trail.log->next_seq(), 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.jsonl"));
}

// Two address texts that do not parse, one that parses but cannot be connected, and one running
// host with the wrong pin. In each case the viewer must end by itself, without a stop, and keep
// the expected message in its status.
TEST_F(DirectSessionTest, ViewerConnectFailures) {
  DirectHostHandle host = start_host();
  struct Case {
    std::string address;
    bool other_pin;
    std::string expected;
  };
  const Case cases[] = {
      {"127.0.0.1", false, "geçersiz adres: 127.0.0.1"},
      {"localhost:7878", false, "geçersiz adres: localhost:7878"},
      {"[::1]:7878", false, "bağlantı başlatılamadı"},
      {fmt::format("127.0.0.1:{}", port), true, "handshake/pin doğrulaması başarısız"},
  };
  for (const Case& c : cases) {
    Fingerprint pin = *parse_hex32(host.device_code);
    // Flipping the lowest bit of the first byte gives a pin that differs from the host's whatever
    // its value, so the handshake must be refused although the address is right.
    if (c.other_pin) pin[0] ^= 1;
    std::atomic<int> painted{0};
    ViewerHandle viewer = start_direct_viewer(c.address, pin, "123456", "pc", [&] { ++painted; });
    ASSERT_TRUE(eventually([&] { return viewer_ended(viewer); })) << c.address;
    EXPECT_EQ(viewer.status->get(), ViewerStatus::failed(c.expected)) << c.address;
    EXPECT_EQ(painted.load(), 1);
    EXPECT_EQ(viewer.frames_received->load(), 0u);
  }
  stop_host(host);
}

// Media whose first session's worker throws once it is under way; the ones
// made after that work as the doubles do.
class ThrowOnce {
 public:
  // `exchange` reads and clears the flag in one step, so when copies on several threads get here
  // together only one of them throws.
  void maybe_throw() {
    if (armed_->exchange(false)) throw std::runtime_error("denenen arıza");
  }
  // Shared by every copy: only the first call after arming throws.
  std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(true);
};

class ThrowingCapturer final : public DesktopCapturer {
 public:
  ThrowingCapturer(std::unique_ptr<DesktopCapturer> inner, ThrowOnce fault) : inner_(std::move(inner)), fault_(fault) {}
  Result<std::optional<CapturedFrame>> capture(uint32_t timeout_ms) override {
    // Calls 1 to 3 pass through and the fourth throws, so the session is already under way. Later
    // calls still reach `maybe_throw`, but the flag is cleared by then and they go on to the inner
    // capturer.
    if (++calls_ > 3) fault_.maybe_throw();
    return inner_->capture(timeout_ms);
  }

 private:
  std::unique_ptr<DesktopCapturer> inner_;
  ThrowOnce fault_;
  int calls_ = 0;
};

// Passes everything on unchanged except `text`, which is where the fault sits. The test therefore
// has to send a text event to set it off.
class ThrowingSynthesizer final : public InputSynthesizer {
 public:
  ThrowingSynthesizer(std::unique_ptr<InputSynthesizer> inner, ThrowOnce fault) : inner_(std::move(inner)), fault_(fault) {}
  Status move_pointer(int32_t x, int32_t y) override { return inner_->move_pointer(x, y); }
  Status button(SynthButton b, bool pressed) override { return inner_->button(b, pressed); }
  Status scroll(int32_t amount, ScrollAxis axis) override { return inner_->scroll(amount, axis); }
  Status key(SynthKey k, bool pressed) override { return inner_->key(k, pressed); }
  Status char_key(char32_t c, bool pressed) override { return inner_->char_key(c, pressed); }
  Status text(std::string_view utf8) override {
    fault_.maybe_throw();
    return inner_->text(utf8);
  }
  Result<DesktopPoint> pointer_position() override { return inner_->pointer_position(); }

 private:
  std::unique_ptr<InputSynthesizer> inner_;
  ThrowOnce fault_;
};

class ThrowingDecoder final : public H264Decoder {
 public:
  ThrowingDecoder(std::unique_ptr<H264Decoder> inner, ThrowOnce fault) : inner_(std::move(inner)), fault_(fault) {}
  Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit) override {
    // As with the capturer, three access units are decoded before the fourth throws. `calls_`
    // belongs to this decoder alone, while the fault's flag is shared with the decoders made
    // later.
    if (++calls_ > 3) fault_.maybe_throw();
    return inner_->decode(access_unit);
  }

 private:
  std::unique_ptr<H264Decoder> inner_;
  ThrowOnce fault_;
  int calls_ = 0;
};

// A worker thread that throws mid-session ends that session, on the trail
// and at the viewer, and the program goes on: the host serves the next
// viewer and every session started is ended once.
TEST_F(DirectSessionTest, AWorkerThatThrowsEndsItsSessionOnTheRecordAndTheHostGoesOn) {
  enum class Worker { Capture, Injector, Decoder };
  struct Case {
    const char* name;
    Worker worker;
    const char* host_reason;          // the first session's end record
    std::optional<std::string> viewer_failure;  // the first viewer's end, none: Closed
  };
  // A fault on the host's side is recorded as a failed worker, and the viewer just sees the
  // connection close. A decoder fault is on the viewer's side: the host records an ordinary end,
  // while the viewer reports the failure.
  const Case cases[] = {
      {"capture", Worker::Capture, SESSION_WORKER_FAILED_REASON, std::nullopt},
      {"injector", Worker::Injector, SESSION_WORKER_FAILED_REASON, std::nullopt},
      {"decoder", Worker::Decoder, SESSION_ENDED_REASON, std::string(DECODER_FAILED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir host_dir;
    const std::uint16_t host_port = test::free_udp_port();
    ThrowOnce fault;
    HostMedia host_media = doubles.host_media();
    ViewerMedia viewer_media = doubles.viewer_media();
    if (c.worker == Worker::Capture) {
      // `inner` copies the original factory before the assignment replaces it, so the new one
      // calls the old one and not itself. `fault` is copied too, but its copies share one flag, so
      // the next session's capturer gets a fault that is already spent.
      host_media.make_screen_source = [inner = host_media.make_screen_source,
                                       fault]() -> Result<std::unique_ptr<DesktopCapturer>> {
        VESK_TRY_ASSIGN(auto made, inner());
        return std::unique_ptr<DesktopCapturer>(std::make_unique<ThrowingCapturer>(std::move(made), fault));
      };
    } else if (c.worker == Worker::Injector) {
      host_media.make_synthesizer = [inner = host_media.make_synthesizer,
                                     fault]() -> Result<std::unique_ptr<InputSynthesizer>> {
        VESK_TRY_ASSIGN(auto made, inner());
        return std::unique_ptr<InputSynthesizer>(std::make_unique<ThrowingSynthesizer>(std::move(made), fault));
      };
    } else {
      viewer_media.make_decoder = [inner = viewer_media.make_decoder, fault](
                                      std::uint32_t w, std::uint32_t h) -> Result<std::unique_ptr<H264Decoder>> {
        VESK_TRY_ASSIGN(auto made, inner(w, h));
        return std::unique_ptr<H264Decoder>(std::make_unique<ThrowingDecoder>(std::move(made), fault));
      };
    }
    DirectHostHandle host =
        start_direct_host(host_port, "123456", HostEnvironment{host_dir.path(), HostSessionOptions{host_media}});
    // Both viewers get the same `viewer_media`, so in the decoder case the second one's decoder is
    // wrapped as well and works only because the flag has been spent.
    const auto viewer_at = [&](const std::string& name) {
      return start_direct_viewer(fmt::format("127.0.0.1:{}", host_port), *parse_hex32(host.device_code), "123456",
                                 name, [] {}, viewer_media);
    };

    ViewerHandle first = viewer_at("birinci");
    // The fault may strike before a poll sees the video state, so an already ended viewer is
    // accepted too. Waiting for the video state alone could miss it and time out.
    ASSERT_TRUE(eventually([&] { return kind(first) == ViewerStatus::Kind::Zividaved || first.status->get().ended(); }));
    if (c.worker == Worker::Injector) {
      ASSERT_EQ(first.input_tx.try_send(InputEvent{InputEvent::Text{"a"}}), TrySend::Sent);
    }
    // AuthSucceeded, SessionStarted, SessionEnded.
    ASSERT_TRUE(eventually([&] { return host.audit_log->next_seq() == 3; }, 30s)) << host.audit_log->next_seq();
    ASSERT_TRUE(eventually([&] { return first.status->get().ended(); }, 30s));
    EXPECT_EQ(first.status->get(),
              c.viewer_failure ? ViewerStatus::failed(*c.viewer_failure) : ViewerStatus::closed());
    // Only a throw clears the flag, so this shows that the planted fault really went off.
    EXPECT_FALSE(fault.armed_->load());

    // The host goes on with the next viewer.
    ViewerHandle second = viewer_at("ikinci");
    ASSERT_TRUE(eventually([&] { return kind(second) == ViewerStatus::Kind::Zividaved; }, 30s))
        << second.status->get().text;
    second.stop->store(true);
    ASSERT_TRUE(eventually([&] { return host.audit_log->next_seq() == 6; }, 30s));
    stop_host(host);

    // The trail verifies and ends each session once.
    std::vector<std::string> started;
    // Reasons are gathered in a list per session id, so a session ended twice shows as two entries
    // instead of one overwriting the other.
    std::map<std::string, std::vector<std::string>> ends;
    for (const AuditEvent& event : test::trail_events(host.audit_path)) {
      if (const auto* s = std::get_if<AuditEvent::SessionStarted>(&event.value())) started.push_back(s->session_id);
      if (const auto* e = std::get_if<AuditEvent::SessionEnded>(&event.value()))
        ends[e->session_id].push_back(e->reason);
    }
    ASSERT_EQ(started.size(), 2u);
    // Checked before the lookups below, because `operator[]` adds an empty list for an id that has
    // none and would change the size.
    EXPECT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[started[0]], std::vector<std::string>{c.host_reason});
    EXPECT_EQ(ends[started[1]], std::vector<std::string>{SESSION_ENDED_REASON});
  }
}

// Nothing is looked up or completed here, unlike with relay addresses: a host name, a shortened
// address such as 1.2.3:80, IPv6 without brackets and a leading space all fail.
TEST(ParseSocketAddress, IpAndPortOnly) {
  EXPECT_EQ(parse_socket_address("192.168.1.20:7878").value(),
            asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.20"), 7878));
  EXPECT_EQ(parse_socket_address("[::1]:9").value(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), 9));
  for (const char* bad : {"192.168.1.20", "host:7878", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "::1:7878",
                          "[::1]", "1.2.3:80", " 1.2.3.4:80", ""}) {
    auto parsed = parse_socket_address(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), fmt::format("geçersiz adres: {}", bad));
  }
}

}  // namespace
}  // namespace vesk

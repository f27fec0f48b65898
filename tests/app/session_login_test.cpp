// Host session login paths, driven by a scripted viewer over loopback QUIC.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/src/host/host_session.h"
#include "app/src/host/host_setup.h"
#include "app/src/protocol/peer_text.h"
#include "app/src/protocol/framing.h"
#include "audit/src/cef_export.h"
#include "base/log.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"
#include "tests/support/failing_trail.h"
#include "tests/support/trail_lock_holder.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

class HostLoginTest : public ::testing::Test {
 protected:
  // Starts run_host_session on the host end; the test keeps the viewer end.
  void start_session(std::string hash = test::test_password_hash()) {
    auto [host, viewer_end] = net.connect();
    viewer = std::move(viewer_end);
    HostSessionOptions options{doubles.host_media(), grace, 300ms};
    if (list_monitors) options.media.list_monitors = list_monitors;
    if (throttle) options.login_throttle = throttle;
    session = spawn(net.runtime().executor(), run_host_session(peer, std::move(host), std::move(hash), trail.log,
                                                               status, stop, std::move(options)));
  }
  // The session's result, waiting at most a few seconds.
  std::optional<Status> finish() {
    auto joined = net.runtime().block_on(timeout(10s, session.join()));
    if (!joined || !*joined) return std::nullopt;
    return **joined;
  }
  BiStream open_stream() {
    auto stream = net.runtime().block_on(viewer.open_bi());
    EXPECT_TRUE(stream);
    return std::move(stream).value();
  }
  void send(BiStream& stream, Message message) {
    EXPECT_TRUE(net.runtime().block_on(write_frame(stream.send, message)));
  }
  Result<Message> receive(BiStream& stream) { return net.runtime().block_on(read_frame(stream.recv)); }

  test::Loopback net;
  test::TempDir dir;
  test::MediaDoubles doubles;
  HostTrail trail = open_host_audit_trail(dir.path());
  std::shared_ptr<Guarded<HostStatus>> status = std::make_shared<Guarded<HostStatus>>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::duration grace = LOGIN_GRACE_PERIOD;
  std::string peer = "127.0.0.1:51234";
  std::shared_ptr<LoginThrottle> throttle;  // none: a fresh one per session
  // None: the doubles' list.
  std::function<Result<std::vector<DesktopMonitor>>()> list_monitors;
  Connection viewer;
  TaskHandle<Status> session;
};

TEST(SessionId, MillisecondsAndViewerPort) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  EXPECT_EQ(make_session_id(at, 51234), "1700000000123-51234");
  EXPECT_EQ(make_session_id(std::chrono::system_clock::time_point(-5s), 7), "0-7");
}

TEST_F(HostLoginTest, IncompatibleHelloIsAnsweredWithoutAudit) {
  const Message firsts[] = {
      Message{Message::Hello{2, Role::Viewer, "pc"}},
      Message{Message::Hello{1, Role::Host, "pc"}},
      Message{Message::Auth{"123456"}},
  };
  for (const Message& first : firsts) {
    start_session();
    BiStream stream = open_stream();
    send(stream, first);
    auto answer = receive(stream);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, Message::Variant(Message::AuthResult{false, "uyumsuz sürüm/rol"}));
    viewer.close(0, "kullanici kesti");
    auto result = finish();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
  }
  EXPECT_EQ(trail.log->next_seq(), 0u);
  EXPECT_EQ(status->get(), HostStatus::waiting());
}

TEST_F(HostLoginTest, SecondHelloInPlaceOfAuthEndsSilently) {
  start_session();
  BiStream stream = open_stream();
  send(stream, Message{Message::Hello{1, Role::Viewer, "pc"}});
  send(stream, Message{Message::Hello{1, Role::Viewer, "pc"}});
  auto result = finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_FALSE(receive(stream));  // no answer at all; the connection went
  EXPECT_EQ(trail.log->next_seq(), 0u);
}

TEST_F(HostLoginTest, RefusedPasswordsAreAnsweredAndAudited) {
  struct Case {
    std::string hash;
    std::string password;
  };
  const Case cases[] = {{test::test_password_hash(), "12345"}, {"", ""}, {"", "123456"}};
  for (const Case& c : cases) {
    start_session(c.hash);
    BiStream stream = open_stream();
    send(stream, Message{Message::Hello{1, Role::Viewer, "pc"}});
    send(stream, Message{Message::Auth{c.password}});
    auto answer = receive(stream);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, Message::Variant(Message::AuthResult{false, "şifre hatalı"}));
    viewer.close(0, "kullanici kesti");
    auto result = finish();
    ASSERT_TRUE(result && *result);
  }
  const auto events = test::trail_events(trail.path);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.value(), AuditEvent::Variant(AuditEvent::AuthFailed{peer, "şifre hatalı"}));
  }
}

// A device name with line feeds and terminal escapes cannot forge or colour
// log lines before any password was right.
TEST_F(HostLoginTest, RefusalLogShowsTheDeviceNameEscapedAndCut) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%v");
  log::net().sinks().push_back(sink);
  start_session();
  BiStream stream = open_stream();
  const std::string name = "pc\n2026-01-01T00:00:00Z  INFO vesk::net: host durdu\x1b[2J" + std::string(1000, 'x');
  send(stream, Message{Message::Hello{1, Role::Viewer, name}});
  send(stream, Message{Message::Auth{"000000"}});
  EXPECT_TRUE(receive(stream));
  viewer.close(0, "kullanici kesti");
  EXPECT_TRUE(finish());
  std::erase(log::net().sinks(), std::shared_ptr<spdlog::sinks::sink>(sink));

  const auto lines = sink->last_formatted();
  ASSERT_FALSE(lines.empty());
  const std::string& line = lines.back();
  EXPECT_EQ(line, "kimlik doğrulama reddedildi: " +
                      printable_peer_text(capped_peer_text(name, MAX_DEVICE_NAME_BYTES)) + " (" +
                      peer + ")\n");
  EXPECT_TRUE(line.starts_with("kimlik doğrulama reddedildi: pc\\x0a2026-01-01T00:00:00Z  INFO vesk::net: host "
                               "durdu\\x1b[2J"));
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_LT(line.size(), 300u);
}

// Hello fills the largest frame read before login; the name the host keeps
// is capped wherever it goes.
TEST_F(HostLoginTest, LongDeviceNameIsCappedInTheTrailTheExportAndTheStatus) {
  constexpr std::size_t kHelloFields = 4 + 2 + 4 + 8;  // index, version, role, name length
  const std::string name = "Ayşe" + std::string(MAX_LOGIN_FRAME_LEN - kHelloFields - 5, 'x');
  const std::string kept = capped_peer_text(name, MAX_DEVICE_NAME_BYTES);
  ASSERT_EQ(kept, "Ayşe" + std::string(MAX_DEVICE_NAME_BYTES - 8, 'x') + "…");
  start_session();
  BiStream stream = open_stream();
  send(stream, Message{Message::Hello{1, Role::Viewer, name}});
  send(stream, Message{Message::Auth{"123456"}});
  auto answer = receive(stream);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(answer->value, Message::Variant(Message::AuthResult{true, "tamam"}));
  EXPECT_TRUE(receive(stream));  // the monitor list
  EXPECT_TRUE(test::eventually([&] { return status->get() == HostStatus::sharing(kept); }));
  viewer.close(0, "kullanici kesti");
  ASSERT_TRUE(finish());

  const auto events = test::trail_events(trail.path);
  ASSERT_EQ(events.size(), 3u);
  const auto* started = events[1].get_if<AuditEvent::SessionStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->viewer_name, kept);
  std::ifstream file(trail.path);
  for (std::string line; std::getline(file, line);) EXPECT_LT(line.size(), 512u);

  std::ostringstream cef;
  ASSERT_TRUE(export_cef(trail.path, cef));
  EXPECT_NE(cef.str().find("suser=" + kept + " "), std::string::npos) << cef.str();
  std::istringstream lines(cef.str());
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 512u);
}

TEST_F(HostLoginTest, FrameAboveTheLoginLimitEndsTheSessionUnread) {
  start_session();
  BiStream stream = open_stream();
  // A bare length: the host must refuse it without waiting for the body.
  const std::uint32_t len = MAX_LOGIN_FRAME_LEN + 1;
  const std::uint8_t header[] = {
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  ASSERT_TRUE(net.runtime().block_on(stream.send.write_all(header)));
  auto result = finish();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "çerçeve çok büyük: " + std::to_string(len));
  EXPECT_EQ(trail.log->next_seq(), 0u);
}

TEST_F(HostLoginTest, NoMonitorEndsAfterSendingTheEmptyList) {
  doubles.monitors.clear();
  start_session();
  BiStream stream = open_stream();
  send(stream, Message{Message::Hello{1, Role::Viewer, "pc"}});
  send(stream, Message{Message::Auth{"123456"}});
  auto answer = receive(stream);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, Message::Variant(Message::AuthResult{true, "tamam"}));
  auto list = receive(stream);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->value, Message::Variant(Message::MonitorList{}));
  auto result = finish();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "monitör yok");
  EXPECT_EQ(status->get(), HostStatus::sharing("pc"));
  const auto events = test::trail_events(trail.path);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].value(), AuditEvent::Variant(AuditEvent::AuthSucceeded{peer}));
  const auto* started = events[1].get_if<AuditEvent::SessionStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->viewer_name, "pc");
  EXPECT_TRUE(started->session_id.ends_with("-" + std::to_string(net.client_port())));
  const auto* ended = events[2].get_if<AuditEvent::SessionEnded>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->session_id, started->session_id);
  EXPECT_EQ(ended->reason, "monitör yok");
}

// Every session that was recorded as started is recorded as ended, with why,
// also when it ends before its workers start.
TEST_F(HostLoginTest, SessionEndingRightAfterLoginHasItsEndRecord) {
  struct Case {
    std::string name;
    bool monitors_fail;
    std::string reason;  // empty: any
  };
  const Case cases[] = {
      {"viewer leaves after AuthResult", false, ""},
      {"monitor list fails", true, "monitörler okunamadı"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_monitors = nullptr;
    if (c.monitors_fail)
      list_monitors = [] {
        return Result<std::vector<DesktopMonitor>>(Error("monitörler okunamadı"));
      };
    const std::uint64_t before = trail.log->next_seq();
    start_session();
    BiStream stream = open_stream();
    send(stream, Message{Message::Hello{1, Role::Viewer, "pc"}});
    send(stream, Message{Message::Auth{"123456"}});
    auto answer = receive(stream);
    ASSERT_TRUE(answer);
    viewer.close(0, "kullanici kesti");
    ASSERT_TRUE(finish());
    const auto events = test::trail_events(trail.path);
    ASSERT_EQ(events.size(), before + 3);
    const auto* started = events[before + 1].get_if<AuditEvent::SessionStarted>();
    const auto* ended = events[before + 2].get_if<AuditEvent::SessionEnded>();
    ASSERT_TRUE(started && ended);
    EXPECT_EQ(ended->session_id, started->session_id);
    EXPECT_FALSE(ended->reason.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(ended->reason, c.reason);
    }
  }
}

// A viewer's Text is cut as it is read, so the queue never holds more than
// is ever typed.
TEST(ForwardInputEvents, TextIsCutOnReceipt) {
  test::Loopback net;
  auto [host, viewer] = net.connect();
  auto [events_tx, events_rx] = bounded_channel<InputEvent>(INPUT_CHANNEL_CAPACITY);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto reader =
      spawn(net.runtime().executor(), forward_input_events(host, std::move(events_tx), stop));
  auto stream = net.runtime().block_on(viewer.open_uni());
  ASSERT_TRUE(stream);
  const std::string long_text =
      std::string(MAX_TYPED_TEXT_BYTES - 1, 'a') + "ş" + std::string(1 << 20, 'b');
  for (const std::string& text : {long_text, std::string("ğü")}) {
    const Message message{Message::Input{InputEvent{InputEvent::Text{text}}}};
    ASSERT_TRUE(net.runtime().block_on(write_frame(*stream, message)));
  }
  const std::string expected[] = {std::string(MAX_TYPED_TEXT_BYTES - 1, 'a'), "ğü"};
  for (const std::string& text : expected) {
    auto event = net.runtime().block_on(timeout(10s, events_rx.receive()));
    ASSERT_TRUE(event && *event);
    const auto* typed = std::get_if<InputEvent::Text>(&(**event).event);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->text, text);
    EXPECT_LE(typed->text.capacity(), MAX_TYPED_TEXT_BYTES + 64);
  }
  reader.abort();
}

TEST_F(HostLoginTest, SilentViewerEndsOnHostStop) {
  start_session();
  std::this_thread::sleep_for(100ms);  // the session is waiting for Hello
  EXPECT_FALSE(session.is_finished());
  stop->store(true);
  auto result = finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(trail.log->next_seq(), 0u);
}

TEST_F(HostLoginTest, SilentViewerEndsAfterTheGracePeriod) {
  grace = 300ms;
  start_session();
  BiStream stream = open_stream();
  send(stream, Message{Message::Hello{1, Role::Viewer, "pc"}});  // Hello, then nothing
  auto result = finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(trail.log->next_seq(), 0u);
}

// A throttle whose clock stands still, so each throttled login waits exactly
// `delay` after `failures` failures.
std::shared_ptr<LoginThrottle> frozen_throttle(unsigned free_failures, std::chrono::steady_clock::duration delay) {
  LoginThrottlePolicy policy;
  policy.free_failures = free_failures;
  policy.first_delay = delay;
  policy.max_delay = delay;
  const auto frozen = std::chrono::steady_clock::now();
  return std::make_shared<LoginThrottle>(policy, [frozen] { return frozen; });
}

class ThrottledLoginTest : public HostLoginTest {
 protected:
  struct Attempt {
    std::optional<Message> answer;
    std::chrono::steady_clock::duration took{};
  };
  // One login from `from`: the answer (none when the session ended without
  // one) and the time from Auth to the answer or the end.
  Attempt attempt(std::string from, std::string password) {
    peer = std::move(from);
    start_session();
    BiStream stream = open_stream();
    send(stream, Message{Message::Hello{1, Role::Viewer, "pc"}});
    const auto sent = std::chrono::steady_clock::now();
    send(stream, Message{Message::Auth{std::move(password)}});
    auto answer = receive(stream);
    Attempt out;
    out.took = std::chrono::steady_clock::now() - sent;
    if (answer) out.answer = std::move(answer).value();
    // Logged in: the monitor list comes before the session runs.
    if (answer && std::get<Message::AuthResult>(answer->value).ok) {
      EXPECT_TRUE(receive(stream));
    }
    viewer.close(0, "kullanici kesti");
    auto result = finish();
    EXPECT_TRUE(result);
    if (result && !*result) ADD_FAILURE() << result->error().describe();
    return out;
  }
};

TEST_F(ThrottledLoginTest, GuessingSourceWaitsButIsStillAnsweredAndAudited) {
  constexpr auto kDelay = 1500ms;
  throttle = frozen_throttle(1, kDelay);
  const Message refused{Message::AuthResult{false, "şifre hatalı"}};
  const Message accepted{Message::AuthResult{true, "tamam"}};

  const Attempt first = attempt("127.0.0.1:40001", "000000");
  EXPECT_EQ(first.answer, refused);
  // Another port of the same machine is the same source.
  const Attempt second = attempt("127.0.0.1:40002", "000001");
  EXPECT_EQ(second.answer, refused);
  EXPECT_GE(second.took, kDelay);
  // Another address is not held back, and its success leaves the guesser's
  // count alone.
  EXPECT_EQ(throttle->wait_before_check("127.0.0.2"), std::chrono::steady_clock::duration{});
  EXPECT_EQ(attempt("127.0.0.2:40003", "123456").answer, accepted);
  EXPECT_EQ(throttle->wait_before_check("127.0.0.1"), kDelay);
  // The right password after a wait logs in and forgets the failures.
  const Attempt right = attempt("127.0.0.1:40004", "123456");
  EXPECT_EQ(right.answer, accepted);
  EXPECT_GE(right.took, kDelay);
  EXPECT_EQ(throttle->wait_before_check("127.0.0.1"), std::chrono::steady_clock::duration{});

  const auto events = test::trail_events(trail.path);
  std::vector<std::string> failed_from;
  for (const auto& e : events) {
    if (const auto* f = e.get_if<AuditEvent::AuthFailed>()) {
      EXPECT_EQ(f->reason, "şifre hatalı");
      failed_from.push_back(f->viewer_ip);
    }
  }
  EXPECT_EQ(failed_from, (std::vector<std::string>{"127.0.0.1:40001", "127.0.0.1:40002"}));
}

TEST_F(ThrottledLoginTest, ALoginWhoseTurnComesAfterTheGracePeriodIsToldAtOnceUnchecked) {
  throttle = frozen_throttle(0, 60s);
  throttle->failed("127.0.0.1");
  grace = 300ms;
  const Attempt cut = attempt(peer, "123456");
  // Not checked, so not "şifre hatalı" either, and the host is not held.
  EXPECT_EQ(cut.answer, (Message{Message::AuthResult{false, TRIES_HELD_BACK_REASON}}));
  EXPECT_LT(cut.took, 30s);
  EXPECT_EQ(trail.log->next_seq(), 0u);
  // Its turn was not taken: the next one is due no later than before.
  EXPECT_EQ(throttle->wait_before_check("127.0.0.1"), 60s);
}

TEST_F(ThrottledLoginTest, ViewerLeavingDuringTheWaitGetsNoCheck) {
  throttle = frozen_throttle(0, 60s);
  throttle->failed("127.0.0.1");
  start_session();
  BiStream stream = open_stream();
  send(stream, Message{Message::Hello{1, Role::Viewer, "pc"}});
  send(stream, Message{Message::Auth{"000000"}});
  std::this_thread::sleep_for(200ms);
  viewer.close(0, "vazgecti");
  auto result = finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(trail.log->next_seq(), 0u);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Logins against a trail that is not simply writable.
class TrailLoginTest : public HostLoginTest {
 protected:
  // One login: the answer, after which the viewer leaves and the session ends.
  std::optional<Message::AuthResult> login(const std::string& password) {
    start_session();
    BiStream stream = open_stream();
    send(stream, Message{Message::Hello{1, Role::Viewer, "pc"}});
    send(stream, Message{Message::Auth{password}});
    auto answer = receive(stream);
    std::optional<Message::AuthResult> result;
    if (answer) result = std::get<Message::AuthResult>(answer->value);
    // Logged in: the monitor list comes before the session runs.
    if (result && result->ok) {
      EXPECT_TRUE(receive(stream));
    }
    viewer.close(0, "kullanici kesti");
    auto ended = finish();
    EXPECT_TRUE(ended && *ended);
    return result;
  }
  // The kinds of event in the trail, in order.
  std::vector<std::size_t> kinds(const std::filesystem::path& path) {
    std::vector<std::size_t> out;
    for (const AuditEvent& e : test::trail_events(path)) out.push_back(e.value().index());
    return out;
  }
  static constexpr std::size_t kStarted = 0, kSucceeded = 1, kFailed = 2, kEnded = 3;
};

// Another process holds the trail's lock: a failed login and a whole
// session go ahead without waiting for it, and once it is let go every
// record is in the trail, in order, and the chain verifies.
TEST_F(TrailLoginTest, LoginsAndSessionsGoOnWhileAnotherProcessHoldsTheLock) {
  ASSERT_TRUE(trail.log->record(AuditEvent::AuthFailed{peer, "şifre hatalı"}).ok());
  test::TrailLockHolder holder(trail.path);

  auto refused = login("000000");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Message::AuthResult{false, "şifre hatalı"}));
  auto accepted = login("123456");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, (Message::AuthResult{true, "tamam"}));
  EXPECT_EQ(trail.log->state().waiting, 4u);
  EXPECT_EQ(kinds(trail.path), (std::vector<std::size_t>{kFailed}));

  holder.let_go();
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (trail.log->state().waiting > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kinds(trail.path), (std::vector<std::size_t>{kFailed, kFailed, kSucceeded, kStarted, kEnded}));
  auto verified = AuditLog::open(trail.path);
  ASSERT_TRUE(verified.ok()) << debug_string(verified.error());
}

// While no trail can be written (a full disk, a lock the file system
// refuses), a right password gets no session: the viewer is told why, the
// host's view says why, and the host goes on; once writing works again the
// next login gets its session, on the record.
TEST_F(TrailLoginTest, NoSessionRunsWithoutItsRecords) {
  for (const test::TrailFault fault : {test::TrailFault::DiskFull, test::TrailFault::LockRefused}) {
    SCOPED_TRACE(fault == test::TrailFault::DiskFull ? "full disk" : "lock refused");
    test::TempDir own;
    const auto path = own / "vesk-audit.jsonl";
    auto failing = std::make_shared<std::atomic<bool>>(false);
    trail.log = std::make_shared<SharedAuditLog>(
        std::move(AuditLog::open(path, test::failing_trail_system(failing, fault))).value());
    trail.path = path.string();
    ASSERT_TRUE(trail.log->record(AuditEvent::AuthFailed{peer, "şifre hatalı"}).ok());

    failing->store(true);
    auto refused = login("123456");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (Message::AuthResult{false, TRAIL_UNWRITABLE_REASON}));
    EXPECT_EQ(status->get(), HostStatus::waiting());
    ASSERT_TRUE(trail.log->state().unwritable);
    EXPECT_EQ(kinds(path), (std::vector<std::size_t>{kFailed}));

    failing->store(false);
    auto accepted = login("123456");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, (Message::AuthResult{true, "tamam"}));
    EXPECT_FALSE(trail.log->state().unwritable);
    EXPECT_EQ(kinds(path), (std::vector<std::size_t>{kFailed, kSucceeded, kStarted, kEnded}));
  }
}

}  // namespace
}  // namespace vesk

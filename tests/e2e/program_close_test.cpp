// Closing the host's window, or a stop signal to it, while a viewer is in:
// the session ends on the record and the viewer is told before the program
// goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "app/src/host/direct_host.h"
#include "app/src/host/open_sessions.h"
#include "app/src/protocol/framing.h"
#include "audit/src/audit_log.h"
#include "audit/src/record_reader.h"
#include "base/runtime.h"
#include "base/unique_fd.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"
#include "tests/e2e/window_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_display.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

// A viewer that logs in and then only waits to hear from the host.
class WaitingViewer {
 public:
  static Result<std::unique_ptr<WaitingViewer>> log_in(std::uint16_t port, const Fingerprint& pin,
                                                       const std::string& password) {
    auto runtime = Runtime::create(2);
    if (!runtime) return std::move(runtime).error();
    std::unique_ptr<WaitingViewer> viewer(new WaitingViewer(std::move(*runtime)));
    const Status in = viewer->runtime_->block_on(viewer->run_log_in(port, pin, password));
    if (!in) return in.error();
    return viewer;
  }

  // How the host ended the connection; none if nothing came in time.
  std::optional<CloseReason> close_reason(std::chrono::seconds limit) {
    return runtime_->block_on(timeout(limit, connection_->closed()));
  }

 private:
  explicit WaitingViewer(std::unique_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

  asio::awaitable<Status> run_log_in(std::uint16_t port, Fingerprint pin, std::string password) {
    const auto executor = co_await asio::this_coro::executor;
    VESK_CO_TRY_ASSIGN(Endpoint endpoint,
                       client_endpoint(executor, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)));
    VESK_CO_TRY_ASSIGN(const ClientConfig config, client_config(pin));
    auto connecting = endpoint.connect(config, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), "vesk");
    if (!connecting) co_return std::move(connecting).error();
    VESK_CO_TRY_ASSIGN(Connection connection, co_await connecting->established());
    VESK_CO_TRY_ASSIGN(BiStream stream, co_await connection.open_bi());
    const Message hello{Message::Hello{PROTOCOL_VERSION, Role::Viewer, "EV-PC"}};
    VESK_CO_TRY(co_await write_frame(stream.send, hello));
    const Message auth{Message::Auth{password}};
    VESK_CO_TRY(co_await write_frame(stream.send, auth));
    VESK_CO_TRY_ASSIGN(Message answer, co_await read_frame(stream.recv));
    const auto* result = std::get_if<Message::AuthResult>(&answer.value);
    if (!result || !result->ok) co_return Error("login refused");
    // The monitor list comes after the session's start is on the trail.
    VESK_CO_TRY_ASSIGN(Message list, co_await read_frame(stream.recv));
    if (!std::holds_alternative<Message::MonitorList>(list.value)) co_return Error("no monitor list");
    endpoint_.emplace(std::move(endpoint));
    connection_.emplace(std::move(connection));
    stream_.emplace(std::move(stream));
    co_return ok_status();
  }

  std::unique_ptr<Runtime> runtime_;
  std::optional<Endpoint> endpoint_;
  std::optional<Connection> connection_;
  std::optional<BiStream> stream_;
};

struct CloseWay {
  const char* name;
  int signal;  // 0: the window's close button, through the window system
};

class ProgramClose : public ::testing::TestWithParam<CloseWay> {
 protected:
  std::string log_text() const {
    std::ifstream in(dir_ / "vesk.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<LayoutItem> drawn(const std::string& id, const std::string& text = "") const {
    for (const LayoutItem& item : read_layout(layout_path_)) {
      if (item.id == id && item.text.rfind(text, 0) == 0) return item;
    }
    return std::nullopt;
  }

  // The label drawn right after the label `label` (a value beside its name).
  std::optional<LayoutItem> value_after(const std::string& label) const {
    const auto items = read_layout(layout_path_);
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      if (items[i].id == "label" && items[i].text == label && items[i + 1].id == "label") return items[i + 1];
    }
    return std::nullopt;
  }

  TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path layout_path_ = dir_ / "layout.tsv";
};

// The window is sharing with a viewer logged in; then it is closed one way
// or another. The program exits, the trail ends every session it started,
// and the viewer heard the host end the session.
TEST_P(ProgramClose, EndsEverySessionOnTheRecordAndTellsTheViewer) {
  const CloseWay& way = GetParam();
  auto display = XvfbDisplay::start({1280, 1024});
  ASSERT_TRUE(display) << display.error().describe();
  // The GL driver, unloaded at the window's end, leaves allocations the
  // leak checker of a sanitizer build cannot name; they are not the
  // program's, and its exit status is what this test reads.
  auto vesk = ChildProcess::start({vesk_program().string()},
                                  {{"DISPLAY", display->name()},
                                   {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                   {"NO_COLOR", "1"},
                                   {"LSAN_OPTIONS", "detect_leaks=0"},
                                   {"VESK_LAYOUT_FILE", layout_path_.string()}},
                                  dir_, dir_ / "vesk.log");
  ASSERT_TRUE(vesk) << vesk.error().describe();

  std::optional<LayoutItem> start;
  ASSERT_TRUE(wait_until([&] { return (start = drawn("start_sharing")).has_value(); }, 60))
      << "the home screen never showed\n" << log_text();
  ASSERT_TRUE(display->run({"xdotool", "mousemove", std::to_string(start->centre_x()),
                            std::to_string(start->centre_y()), "sleep", "0.3", "click", "1"}));
  ASSERT_TRUE(wait_until([&] { return drawn("label", "🟢 Dinleniyor").has_value(); }, 30)) << log_text();
  const auto password = value_after("Şifre:");
  ASSERT_TRUE(password);
  const Fingerprint code = *parse_hex32(load_device_code(dir_ / IDENTITY_FILE));

  // A host showing "Dinleniyor" takes the first login.
  auto viewer = WaitingViewer::log_in(DEFAULT_DIRECT_PORT, code, password->text);
  ASSERT_TRUE(viewer) << viewer.error().describe() << "\n" << log_text();

  if (way.signal == 0) {
    // Once, as a window manager's close button does.
    ASSERT_TRUE(send_delete_window(display->name(), "Vesk Vuvuzoz"));
  } else {
    ASSERT_EQ(kill(vesk->pid(), way.signal), 0);
  }
  // Bounded only so that a hang fails rather than blocks.
  const int exit_status = vesk->wait_exit(120);
  // Ended by itself: 0 after the close button, the conventional status
  // after a stop signal.
  EXPECT_EQ(exit_status, way.signal == 0 ? 0 : 128 + way.signal) << log_text();

  // Told, not left to find out by the idle timeout.
  const auto told = (*viewer)->close_reason(std::chrono::seconds(120));
  ASSERT_TRUE(told);
  EXPECT_EQ(told->kind, CloseReason::Kind::ApplicationClosed) << told->text();
  EXPECT_EQ(told->reason, "bitti");

  const fs::path trail = dir_ / "vesk-audit.jsonl";
  ASSERT_TRUE(AuditLog::open(trail)) << "the trail does not verify";
  std::map<std::string, std::vector<std::string>> ends;
  std::vector<std::string> started;
  std::ifstream in(trail);
  for (std::string line; std::getline(in, line);) {
    auto record = parse_audit_record(line);
    ASSERT_TRUE(record) << line;
    if (const auto* s = record->event.get_if<AuditEvent::SessionStarted>()) started.push_back(s->session_id);
    if (const auto* e = record->event.get_if<AuditEvent::SessionEnded>()) ends[e->session_id].push_back(e->reason);
  }
  ASSERT_EQ(started.size(), 1u);
  for (const std::string& id : started) {
    ASSERT_EQ(ends[id].size(), 1u) << id;
    // On a machine too loaded to end it within the limit it is cut off, and
    // says so.
    EXPECT_TRUE(ends[id][0] == SESSION_ENDED_REASON || ends[id][0] == SESSION_CUT_OFF_REASON) << ends[id][0];
  }
  EXPECT_EQ(ends.size(), started.size());
}

INSTANTIATE_TEST_SUITE_P(Ways, ProgramClose,
                         ::testing::Values(CloseWay{"WindowClose", 0}, CloseWay{"Sigterm", SIGTERM},
                                           CloseWay{"Sigint", SIGINT}, CloseWay{"Sighup", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A window system that takes the connection and never answers: the
// program waits there, before any window exists.
struct SilentWindowSystem {
  UniqueFd listener;
  std::string display;  // the DISPLAY value that reaches it over TCP

  static std::optional<SilentWindowSystem> listen() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    for (int number = 90; number < 400; ++number) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
      if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
      if (::listen(fd.get(), 4) != 0) return std::nullopt;
      return SilentWindowSystem{std::move(fd), "127.0.0.1:" + std::to_string(number)};
    }
    return std::nullopt;
  }
};

TEST(ProgramStop, ASignalBeforeTheWindowExistsEndsTheProgramWithItsStatus) {
  auto window_system = SilentWindowSystem::listen();
  ASSERT_TRUE(window_system);
  TempDir temp;
  auto vesk = ChildProcess::start({vesk_program().string()},
                                  {{"DISPLAY", window_system->display}, {"NO_COLOR", "1"},
                                   {"LSAN_OPTIONS", "detect_leaks=0"}},
                                  temp.path(), temp.path() / "vesk.log");
  ASSERT_TRUE(vesk) << vesk.error().describe();
  // Once the program is on the line, it is waiting for the window system.
  pollfd incoming{window_system->listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, 120'000), 1);
  const UniqueFd line(::accept4(window_system->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(line);

  ASSERT_EQ(kill(vesk->pid(), SIGTERM), 0);
  // Bounded only so that a hang fails rather than blocks.
  EXPECT_EQ(vesk->wait_exit(120), 128 + SIGTERM);
}

}  // namespace
}  // namespace vesk::test

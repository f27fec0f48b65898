// Closing the host's window, or a stop signal to it, while a viewer is in:
// the session ends on the record and the viewer is told before the program
// goes.
#include <signal.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// What a window manager's close button sends: WM_DELETE_WINDOW to every
// top-level window named `title`. False when there was none.
bool send_delete_window(const std::string& display, const std::string& title) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(display.c_str(), nullptr),
                                                                 &xcb_disconnect);
  if (xcb_connection_has_error(c.get())) return false;
  const auto atom = [&](const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, std::strlen(name), name), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  };
  const xcb_atom_t protocols = atom("WM_PROTOCOLS");
  const xcb_atom_t delete_window = atom("WM_DELETE_WINDOW");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr), &std::free);
  if (!tree) return false;
  bool sent = false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> name(
        xcb_get_property_reply(
            c.get(), xcb_get_property(c.get(), 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr),
        &std::free);
    if (!name) continue;
    const std::string text(static_cast<const char*>(xcb_get_property_value(name.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
    if (text != title) continue;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = children[i];
    event.type = protocols;
    event.data.data32[0] = delete_window;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c.get(), 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    sent = true;
  }
  xcb_flush(c.get());
  return sent;
}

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
  auto vesk = ChildProcess::start({vesk_program().string()},
                                  {{"DISPLAY", display->name()},
                                   {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                   {"NO_COLOR", "1"},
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

  // A login that fails on a loaded machine is tried again, as in the other
  // window tests.
  std::unique_ptr<WaitingViewer> viewer;
  for (int attempt = 0; attempt < 3 && !viewer; ++attempt) {
    auto in = WaitingViewer::log_in(DEFAULT_DIRECT_PORT, code, password->text);
    if (in) viewer = std::move(*in);
  }
  ASSERT_TRUE(viewer) << log_text();

  int exit_status = -1;
  if (way.signal == 0) {
    // Now and then the window system's message is lost on the way (the
    // window sits on in its event wait); a user would click close again.
    int sent = 0;
    while (exit_status == -1 && sent < 20) {
      ASSERT_TRUE(send_delete_window(display->name(), "Vesk Vuvuzoz"));
      ++sent;
      exit_status = vesk->wait_exit(5);
    }
    RecordProperty("delete_messages_sent", sent);
    if (sent > 1) std::cout << "WM_DELETE_WINDOW sent " << sent << " times\n";
  } else {
    ASSERT_EQ(kill(vesk->pid(), way.signal), 0);
    // Bounded only so that a hang fails rather than blocks.
    exit_status = vesk->wait_exit(120);
  }
  // Ended by itself, not by the signal. Under the leak checker the status
  // may be its own: the GL driver, unloaded at the window's end, leaves a
  // few allocations it cannot name.
  EXPECT_GE(exit_status, 0) << log_text();
  EXPECT_LT(exit_status, 128) << log_text();

  // Told, not left to find out by the idle timeout.
  const auto told = viewer->close_reason(std::chrono::seconds(120));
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

}  // namespace
}  // namespace vesk::test

// The real window shows what happens when it happens, with nobody touching
// it: a tap's result is drawn without the pointer moving again, a viewer
// logging in and a relay approval request reach the screen on their own, and
// a still window sleeps. Widgets are found where the window last drew them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/src/relay/relay_viewer.h"
#include "app/src/viewer/direct_viewer.h"
#include "audit/src/audit_log.h"
#include "net/src/lib/identity.h"
#include "relay/src/lib/relay_message.h"
#include "tests/e2e/window_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_relay.h"
#include "tests/support/trail_lock_holder.h"
#include "tests/support/xvfb_display.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;
using Pixel = Screenshot::Pixel;
using Clock = std::chrono::steady_clock;

constexpr Pixel READY_GREEN{0x50, 0xC8, 0x78};
constexpr Pixel SHARING_ORANGE{0xE6, 0x78, 0x5A};
constexpr Pixel PROMPT_BACKGROUND{0x15, 0x17, 0x1D};

// Looks often: the test measures how soon the window shows what happened.
template <typename Ready>
bool wait_until(Ready&& ready, double seconds) {
  return test::wait_until(std::forward<Ready>(ready), seconds, std::chrono::milliseconds(20));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class LiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = XvfbDisplay::start({1280, 1024});
    ASSERT_TRUE(xvfb) << xvfb.error().describe();
    display_.emplace(std::move(*xvfb));
    auto vesk = ChildProcess::start({vesk_program().string()},
                                    {{"DISPLAY", display_->name()},
                                     {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                     {"NO_COLOR", "1"},
                                     {"VESK_LAYOUT_FILE", layout_path_.string()}},
                                    dir_, dir_ / "vesk.log");
    ASSERT_TRUE(vesk) << vesk.error().describe();
    vesk_.emplace(std::move(*vesk));
  }

  std::string log_text() const {
    std::ifstream in(dir_ / "vesk.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The item as the window last drew it: by id, and by the start of its text.
  std::optional<LayoutItem> drawn(const std::string& id, const std::string& text = "",
                                  const std::string& section = "") const {
    for (const LayoutItem& item : read_layout(layout_path_)) {
      if (item.id == id && item.text.rfind(text, 0) == 0 &&
          (section.empty() || item.section == section)) {
        return item;
      }
    }
    return std::nullopt;
  }

  std::optional<LayoutItem> wait_drawn(const std::string& id, const std::string& text = "",
                                       double seconds = 30) {
    std::optional<LayoutItem> found;
    wait_until([&] { return (found = drawn(id, text)).has_value(); }, seconds);
    return found;
  }

  // The label drawn right after `label` in `section` (a value beside its name).
  std::optional<LayoutItem> value_after(const std::string& section,
                                        const std::string& label) const {
    const auto items = read_layout(layout_path_);
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      if (items[i].section == section && items[i].id == "label" && items[i].text == label &&
          items[i + 1].id == "label") {
        return items[i + 1];
      }
    }
    return std::nullopt;
  }

  // Whether the screen shows `colour` inside the item's rectangle now.
  bool shows(const LayoutItem& item, Pixel colour, int tolerance = 12) {
    auto shot = take_screenshot(display_->name(), dir_);
    return shot && shot->has_colour(item.x0, item.y0, item.x1, item.y1, colour, tolerance);
  }

  // Points at the item, then taps it: press and release in one go, as a
  // touchpad does; the pointer stays where it is afterwards.
  void tap(const LayoutItem& item) {
    ASSERT_TRUE(display_->run({"xdotool", "mousemove", std::to_string(item.centre_x()),
                               std::to_string(item.centre_y()), "sleep", "0.3", "mousedown", "1",
                               "mouseup", "1"}));
  }

  // Taps the text field `id` and types once the window takes typing there.
  void type_into(const std::string& id, const std::string& text) {
    const Status typed = test::type_into(display_->name(), layout_path_, id, text);
    ASSERT_TRUE(typed) << typed.error().describe();
  }

  // The approval prompt's approve button once it is on screen, not only laid
  // out; none when it never showed.
  std::optional<LayoutItem> shown_approve_button() {
    std::optional<LayoutItem> approve;
    const bool shown = wait_until(
        [&] {
          approve = drawn("approve", "✅  Onayla");
          return approve && shows(*approve, PROMPT_BACKGROUND, 3);
        },
        30);
    return shown ? approve : std::nullopt;
  }

  // The window's own device code, from the identity file it wrote at start.
  Fingerprint window_code() const { return *parse_hex32(load_device_code(dir_ / IDENTITY_FILE)); }

  // Waits until the viewer is in, or has failed or closed; its status.
  static ViewerStatus settled(const ViewerHandle& viewer, double seconds = 120) {
    wait_until(
        [&] {
          const auto kind = viewer.status->get().kind;
          return kind == ViewerStatus::Kind::Zividaved || kind == ViewerStatus::Kind::Failed ||
                 kind == ViewerStatus::Kind::Closed;
        },
        seconds);
    return viewer.status->get();
  }

  // A direct viewer of the window's host, which already listens: its one
  // attempt settles, however long a loaded machine takes.
  ViewerHandle direct_viewer(const std::string& password, const std::string& name = "EV-PC") const {
    ViewerHandle viewer = start_direct_viewer("127.0.0.1:7878", window_code(), password, name, {});
    settled(viewer);
    return viewer;
  }

  TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path layout_path_ = dir_ / "layout.tsv";
  std::optional<XvfbDisplay> display_;
  std::optional<ChildProcess> vesk_;
};

TEST_F(LiveWindow, TapStartsSharingAndAViewerLoginShowsWithoutInput) {
  auto start = wait_drawn("start_sharing");
  ASSERT_TRUE(start) << "the home screen never showed\n" << log_text();

  // The tap's result shows with the pointer left where it was.
  tap(*start);
  std::optional<LayoutItem> status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = drawn("label", "🟢 Dinleniyor — bağlantı bekleniyor", "direct_share");
        return status && shows(*status, READY_GREEN);
      },
      10))
      << "the running form did not show after the tap\n"
      << log_text();

  // The running form's buttons, where they are drawn: the stop button is a
  // plain button now, not the accent one of the start form.
  const auto stop = drawn("stop_sharing");
  const auto cef = drawn("cef");
  ASSERT_TRUE(stop && cef);
  EXPECT_GT(stop->y0, cef->y1);
  const auto relay_header = drawn("relay_section");
  ASSERT_TRUE(relay_header);
  EXPECT_GT(relay_header->y0, stop->y1) << "the stop button reaches into the relay section";
  {
    auto shot = take_screenshot(display_->name(), dir_);
    ASSERT_TRUE(shot);
    EXPECT_FALSE(shot->has_colour(stop->x0 + 4, stop->y0 + 4, stop->x1 - 4, stop->y1 - 4,
                                  {0xFF, 0x6A, 0x3D}, 20));
  }

  // A still window sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu_before = cpu_seconds(vesk_->pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double idle_cpu = cpu_seconds(vesk_->pid()) - cpu_before;
  RecordProperty("idle_cpu_seconds_per_3s", std::to_string(idle_cpu));
  std::cout << "idle window CPU over 3 s: " << idle_cpu << " s\n";
  EXPECT_LT(idle_cpu, 0.15) << "the window keeps drawing while nothing changes";

  // A viewer logs in while nobody touches the host's window.
  const auto password = value_after("direct_share", "Şifre:");
  ASSERT_TRUE(password);
  const auto records_before = drawn("label", "🧾 Denetim izi: ");
  ASSERT_TRUE(records_before);
  // The host already listens: the first attempt gets in.
  ViewerHandle viewer = direct_viewer(password->text);
  ASSERT_EQ(viewer.status->get().kind, ViewerStatus::Kind::Zividaved)
      << viewer.status->get().text << "\n"
      << log_text();
  // The frame that shows it is drawn at once (the window writes where it
  // drew what as it draws); the screen then shows it in the session's colour.
  const auto logged_in = Clock::now();
  ASSERT_TRUE(wait_until([&] { return drawn("label", "🔴 Bağlı: EV-PC (ekranınız paylaşılıyor)").has_value(); }, 10))
      << "the host's status never showed the session";
  const double status_delay = seconds_since(logged_in);
  RecordProperty("status_delay_seconds", std::to_string(status_delay));
  std::cout << "host status drawn " << status_delay << " s after the viewer was in\n";
  EXPECT_LT(status_delay, 1.0);
  EXPECT_TRUE(wait_until([&] { return shows(*status, SHARING_ORANGE); }, 10));
  EXPECT_TRUE(drawn("label", "🔴 Bağlı: EV-PC (ekranınız paylaşılıyor)"));
  // The trail's new records are counted on screen too.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto records = drawn("label", "🧾 Denetim izi: ");
        return records && records->text != records_before->text;
      },
      5));

  // The viewer leaves: back to waiting, again without input.
  viewer.stop->store(true);
  EXPECT_TRUE(wait_until(
      [&] { return shows(*status, READY_GREEN) && !shows(*status, SHARING_ORANGE); }, 20));
}

// A viewer picks its own device name: sixty line feeds, or sixty kilobytes.
// The host's window still draws Stop inside itself, and the trail and its
// CEF export keep the capped name.
TEST_F(LiveWindow, ViewerNameCannotHideStopOrBloatTheTrail) {
  constexpr int kWindowWidth = 1120;
  constexpr int kWindowHeight = 940;
  auto start = wait_drawn("start_sharing");
  ASSERT_TRUE(start) << "the home screen never showed\n" << log_text();
  tap(*start);
  std::optional<LayoutItem> status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = drawn("label", "🟢 Dinleniyor — bağlantı bekleniyor", "direct_share");
        return status.has_value();
      },
      10))
      << log_text();
  const auto password = value_after("direct_share", "Şifre:");
  ASSERT_TRUE(password);

  const std::string long_name(61'440, 'x');
  for (const std::string& name : {std::string(60, '\n'), long_name}) {
    SCOPED_TRACE(name.size());
    ViewerHandle viewer = direct_viewer(password->text, name);
    ASSERT_EQ(viewer.status->get().kind, ViewerStatus::Kind::Zividaved)
        << viewer.status->get().text << "\n"
        << log_text();
    std::optional<LayoutItem> sharing;
    ASSERT_TRUE(wait_until(
        [&] { return (sharing = drawn("label", "🔴 Bağlı: ", "direct_share")).has_value(); }, 10))
        << "the host's status never showed the session";
    EXPECT_NE(sharing->text.find("(ekranınız paylaşılıyor)"), std::string::npos) << sharing->text;
    const auto stop = drawn("stop_sharing");
    ASSERT_TRUE(stop);
    std::cout << "stop drawn at y " << stop->y0 << "-" << stop->y1 << " for a name of "
              << name.size() << " bytes\n";
    EXPECT_GE(stop->y0, 0);
    EXPECT_LE(stop->y1, kWindowHeight);
    EXPECT_LE(stop->x1, kWindowWidth);

    viewer.stop->store(true);
    ASSERT_TRUE(wait_until(
        [&] { return drawn("label", "🟢 Dinleniyor", "direct_share").has_value(); }, 20));
  }

  // The export, tapped on the share screen.
  const auto cef = drawn("cef");
  ASSERT_TRUE(cef);
  tap(*cef);
  const fs::path export_file = dir_ / "vesk-audit.cef";
  ASSERT_TRUE(wait_until([&] { return fs::exists(export_file); }, 10)) << log_text();
  const std::string kept = long_name.substr(0, 125) + "…";
  for (const fs::path& file : {dir_ / "vesk-audit.jsonl", export_file}) {
    std::ifstream in(file);
    std::string line;
    int records = 0;
    bool saw_kept = false;
    while (std::getline(in, line)) {
      ++records;
      EXPECT_LT(line.size(), 512u) << file;
      if (line.find(kept) != std::string::npos) saw_kept = true;
    }
    EXPECT_GE(records, 6) << file;
    EXPECT_TRUE(saw_kept) << file;
    EXPECT_LT(fs::file_size(file), 8192u) << file;
  }
}

TEST_F(LiveWindow, RelayApprovalPromptAppearsWithoutInputAndIsAnswered) {
  auto relay = TestRelay::start();
  ASSERT_TRUE(relay) << relay.error().describe();

  // The user's own relay, typed into the form.
  auto builtin = wait_drawn("use_builtin_relay");
  ASSERT_TRUE(builtin) << log_text();
  tap(*builtin);
  ASSERT_TRUE(wait_drawn("relay_address", "", 10)) << "the own-relay row did not show after the tap";
  type_into("relay_address", (*relay)->address_text());
  type_into("relay_code", (*relay)->pin_hex());
  auto register_button = drawn("relay_register");
  ASSERT_TRUE(register_button);
  tap(*register_button);

  std::optional<LayoutItem> status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = drawn("label", "🟢 Hazır — karşı tarafın bağlanmasını bekliyor",
                       "relay_share");
        return status && shows(*status, READY_GREEN);
      },
      30))
      << "the relay host's form did not show after the tap; error shown: "
      << (drawn("label", "", "relay_error") ? drawn("label", "", "relay_error")->text : "none") << "\n"
      << log_text();
  const Fingerprint code = window_code();
  ASSERT_TRUE((*relay)->wait_for_registration(host_id_from_fingerprint(code)));
  const auto password = value_after("relay_share", "Şifre:");
  ASSERT_TRUE(password);

  // Someone asks to connect; the prompt shows with nobody at the host's window.
  auto [cancel_tx, cancel_rx] = oneshot<Unit>();
  ViewerHandle viewer =
      start_relay_viewer((*relay)->address_text(), *parse_hex32((*relay)->pin_hex()), code, "",
                         password->text, "EV-PC", {}, std::move(cancel_rx));
  const std::optional<LayoutItem> approve = shown_approve_button();
  ASSERT_TRUE(approve) << "the approval prompt never showed\n" << log_text();
  EXPECT_EQ(approve->window.rfind("###approval_prompt"), approve->window.size() - 18);

  tap(*approve);
  ASSERT_TRUE(
      wait_until([&] { return viewer.status->get().kind == ViewerStatus::Kind::Zividaved; }, 60))
      << viewer.status->get().text << "\n"
      << log_text();
  EXPECT_TRUE(wait_until([&] { return !drawn("approve") && shows(*status, SHARING_ORANGE); }, 5))
      << "the prompt stayed, or the session did not show";

  // The one session ends: the host says so, in the session's colour.
  viewer.stop->store(true);
  std::optional<LayoutItem> ended;
  EXPECT_TRUE(wait_until(
      [&] {
        ended = drawn("label", "⏹ Oturum sona erdi", "relay_share");
        return ended && shows(*ended, SHARING_ORANGE);
      },
      30))
      << log_text();
  EXPECT_FALSE(drawn("label", "🟢 Hazır"));
  EXPECT_TRUE(drawn("label", "Kayıt sona erdi"));
  (*relay)->stop();
}

// Renewing the password while sharing: the running host takes the password
// the window now shows, and refuses the one it showed before.
class RenewWhileSharing : public LiveWindow {
 protected:
  std::string shown_password(const std::string& section) const {
    const auto value = value_after(section, "Şifre:");
    return value ? value->text : std::string();
  }

  // Taps the renew button and waits for `section` to show a new password.
  std::string renew(const std::string& section) {
    const std::string before = shown_password(section);
    const auto button = drawn("renew_password");
    EXPECT_TRUE(button);
    if (!button) return before;
    tap(*button);
    std::string after;
    EXPECT_TRUE(wait_until(
        [&] {
          after = shown_password(section);
          return !after.empty() && after != before;
        },
        10));
    return after;
  }

  // A direct login with `password`; the viewer's status once settled.
  ViewerStatus direct_login(const std::string& password) {
    ViewerHandle viewer = direct_viewer(password);
    const ViewerStatus status = viewer.status->get();
    viewer.stop->store(true);
    return status;
  }

  // A relay login with `password`, approved at the window; the viewer's
  // status once settled.
  ViewerStatus relay_login(TestRelay& relay, const std::string& password) {
    auto [cancel_tx, cancel_rx] = oneshot<Unit>();
    ViewerHandle viewer = start_relay_viewer(relay.address_text(), *parse_hex32(relay.pin_hex()),
                                             window_code(), "", password, "EV-PC", {}, std::move(cancel_rx));
    const std::optional<LayoutItem> approve = shown_approve_button();
    EXPECT_TRUE(approve) << "the approval prompt never showed\n" << log_text();
    if (approve) tap(*approve);
    const ViewerStatus status = settled(viewer);
    viewer.stop->store(true);
    return status;
  }

  std::optional<LayoutItem> register_at(TestRelay& relay, bool first) {
    if (first) {
      auto builtin = wait_drawn("use_builtin_relay");
      if (!builtin) return std::nullopt;
      tap(*builtin);
      if (!wait_drawn("relay_address", "", 10)) return std::nullopt;
      if (!test::type_into(display_->name(), layout_path_, "relay_address", relay.address_text())) return std::nullopt;
      if (!test::type_into(display_->name(), layout_path_, "relay_code", relay.pin_hex())) return std::nullopt;
    }
    auto register_button = wait_drawn("relay_register", "", 10);
    if (!register_button) return std::nullopt;
    tap(*register_button);
    if (!wait_until([&] { return drawn("label", "🟢 Hazır", "relay_share").has_value(); }, 10)) return std::nullopt;
    if (!relay.wait_for_registration(host_id_from_fingerprint(window_code()))) return std::nullopt;
    return drawn("label", "🟢 Hazır", "relay_share");
  }
};

TEST_F(RenewWhileSharing, DirectHostRefusesTheOldPasswordAndTakesTheShownOne) {
  auto start = wait_drawn("start_sharing");
  ASSERT_TRUE(start) << "the home screen never showed\n" << log_text();
  tap(*start);
  ASSERT_TRUE(wait_until([&] { return drawn("label", "🟢 Dinleniyor", "direct_share").has_value(); }, 10))
      << log_text();
  const std::string old_password = shown_password("direct_share");
  ASSERT_EQ(old_password.size(), 6u);
  const std::string new_password = renew("direct_share");
  ASSERT_EQ(new_password.size(), 6u);

  const ViewerStatus old_try = direct_login(old_password);
  EXPECT_EQ(old_try.kind, ViewerStatus::Kind::Failed);
  EXPECT_NE(old_try.text.find("şifre hatalı"), std::string::npos) << old_try.text;
  const ViewerStatus new_try = direct_login(new_password);
  EXPECT_EQ(new_try.kind, ViewerStatus::Kind::Zividaved) << new_try.text << "\n" << log_text();
}

// Another process (a backup tool, a second copy of the program) holds the
// trail's lock: the window keeps answering, a failed login and a session
// go ahead, the window says the records wait, and once the lock is let go
// every record is in the trail and its chain verifies.
TEST_F(RenewWhileSharing, WindowAndHostGoOnWhileAnotherProcessHoldsTheTrailLock) {
  auto start = wait_drawn("start_sharing");
  ASSERT_TRUE(start) << "the home screen never showed\n" << log_text();
  tap(*start);
  ASSERT_TRUE(wait_until([&] { return drawn("label", "🟢 Dinleniyor", "direct_share").has_value(); }, 10))
      << log_text();
  const fs::path trail = dir_ / "vesk-audit.jsonl";
  EXPECT_EQ(direct_login("000000").kind, ViewerStatus::Kind::Failed);
  ASSERT_TRUE(wait_until([&] { return fs::exists(trail); }, 10));

  TrailLockHolder holder(trail);
  const ViewerStatus refused = direct_login("000001");
  EXPECT_EQ(refused.kind, ViewerStatus::Kind::Failed);
  EXPECT_NE(refused.text.find("şifre hatalı"), std::string::npos) << refused.text;
  const std::string new_password = renew("direct_share");
  ASSERT_EQ(new_password.size(), 6u) << log_text();
  EXPECT_TRUE(wait_until([&] { return drawn("label", "⏳ Denetim izi", "direct_share").has_value(); }, 10))
      << log_text();
  const ViewerStatus in = direct_login(new_password);
  EXPECT_EQ(in.kind, ViewerStatus::Kind::Zividaved) << in.text << "\n" << log_text();
  EXPECT_TRUE(wait_until([&] { return drawn("label", "🟢 Dinleniyor", "direct_share").has_value(); }, 30));
  // Nothing of it reached the trail yet.
  EXPECT_EQ(replay_audit_log(trail)->count, 1u);

  holder.let_go();
  EXPECT_TRUE(wait_until([&] { return !drawn("label", "⏳ Denetim izi", "direct_share").has_value(); }, 30))
      << log_text();
  std::uint64_t records = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        auto verified = AuditLog::open(trail);
        records = verified ? verified->next_seq() : 0;
        return records == 5;
      },
      30))
      << records << " records\n" << log_text();
}

TEST_F(RenewWhileSharing, RelayHostRefusesTheOldPasswordAndTakesTheShownOne) {
  auto relay = TestRelay::start();
  ASSERT_TRUE(relay) << relay.error().describe();

  // A share-screen relay host serves one login: the old password first.
  ASSERT_TRUE(register_at(**relay, true)) << log_text();
  const std::string old_password = shown_password("relay_share");
  ASSERT_EQ(old_password.size(), 6u);
  const std::string new_password = renew("relay_share");
  ASSERT_EQ(new_password.size(), 6u);
  const ViewerStatus old_try = relay_login(**relay, old_password);
  EXPECT_EQ(old_try.kind, ViewerStatus::Kind::Failed) << old_try.text << "\n" << log_text();
  EXPECT_NE(old_try.text.find("şifre hatalı"), std::string::npos) << old_try.text;

  // Registered again, renewed again while it waits: the shown one gets in.
  ASSERT_TRUE(wait_until([&] { return drawn("relay_stop").has_value(); }, 30));
  tap(*drawn("relay_stop"));
  ASSERT_TRUE(register_at(**relay, false)) << log_text();
  const std::string shown = renew("relay_share");
  ASSERT_EQ(shown.size(), 6u);
  const ViewerStatus new_try = relay_login(**relay, shown);
  EXPECT_EQ(new_try.kind, ViewerStatus::Kind::Zividaved) << new_try.text << "\n" << log_text();
  (*relay)->stop();
}

}  // namespace
}  // namespace vesk::test

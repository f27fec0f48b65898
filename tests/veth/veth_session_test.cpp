// The real host and viewer sessions across a veth pair between two network
// namespaces, sharing a moving X screen: every session keeps delivering
// pictures, on a clean link and with 1 % of the packets lost.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include "app/src/host/host_session.h"
#include "net/src/lib/udp_socket.h"
#include "tests/app/session_doubles.h"
#include "tests/app/video_link.h"
#include "tests/support/xvfb_display.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::SteadyClock;

constexpr auto SESSION_LENGTH = 10s;
constexpr auto LONGEST_GAP = 1500ms;
constexpr int SESSIONS = 10;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string read_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

// Two namespaces joined by a veth pair: the host end 10.201.0.1, the viewer
// end 10.201.0.2, MTU 1500. Removed with everything in them when the value goes.
class VethPair {
 public:
  VethPair() {
    const std::string tag = std::to_string(::getpid());
    host_ns_ = "vesk-vh-" + tag;
    viewer_ns_ = "vesk-vv-" + tag;
    remove();
    ok_ = run("ip netns add " + host_ns_) == 0 && run("ip netns add " + viewer_ns_) == 0 &&
          run(fmt::format("ip link add vesk-h{0} netns {1} type veth peer name vesk-v{0} netns {2}", tag, host_ns_,
                          viewer_ns_)) == 0 &&
          run(fmt::format("ip -n {} addr add 10.201.0.1/24 dev vesk-h{}", host_ns_, tag)) == 0 &&
          run(fmt::format("ip -n {} addr add 10.201.0.2/24 dev vesk-v{}", viewer_ns_, tag)) == 0 &&
          run(fmt::format("ip -n {} link set vesk-h{} up", host_ns_, tag)) == 0 &&
          run(fmt::format("ip -n {} link set vesk-v{} up", viewer_ns_, tag)) == 0 &&
          run(fmt::format("ip -n {} link set lo up", host_ns_)) == 0 &&
          run(fmt::format("ip -n {} link set lo up", viewer_ns_)) == 0;
  }
  ~VethPair() { remove(); }
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  bool ok() const { return ok_; }

  // A UDP socket bound inside a namespace, behind a seam kept in `seam`.
  test::SocketMaker host_socket(std::shared_ptr<test::SeamSocket>& seam) const {
    return maker(host_ns_, "10.201.0.1", seam);
  }
  test::SocketMaker viewer_socket(std::shared_ptr<test::SeamSocket>& seam) const {
    return maker(viewer_ns_, "10.201.0.2", seam);
  }

  // The kernel's UDP counters inside the viewer's namespace.
  std::string viewer_udp_counters() const {
    const std::string snmp = read_command("ip netns exec " + viewer_ns_ + " cat /proc/net/snmp");
    std::string lines;
    std::size_t at = 0;
    while ((at = snmp.find("Udp:", at)) != std::string::npos) {
      const std::size_t end = snmp.find('\n', at);
      lines += snmp.substr(at, end - at) + "\n";
      at = end;
    }
    return lines;
  }

 private:
  static test::SocketMaker maker(std::string ns, std::string address, std::shared_ptr<test::SeamSocket>& seam) {
    return [ns, address, &seam](const asio::any_io_executor& executor) -> std::shared_ptr<DatagramSocket> {
      // A socket stays in the namespace it was made in, whatever thread uses it.
      std::shared_ptr<DatagramSocket> made;
      std::thread([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!joined) return;
        auto socket = bind_udp_socket(executor, {asio::ip::make_address_v4(address), 0});
        if (!socket) return;
        seam = std::make_shared<test::SeamSocket>(std::move(socket).value());
        made = seam;
      }).join();
      return made;
    };
  }
  void remove() {
    run("ip netns del " + host_ns_);
    run("ip netns del " + viewer_ns_);
  }

  std::string host_ns_;
  std::string viewer_ns_;
  bool ok_ = false;
};

// Keeps the X screen changing: coloured bars that move across the root
// window, about 30 times a second, until the value goes.
class MovingPicture {
 public:
  MovingPicture() : thread_([this] { draw(); }) {}
  ~MovingPicture() {
    stop_.store(true);
    thread_.join();
  }
  MovingPicture(const MovingPicture&) = delete;
  MovingPicture& operator=(const MovingPicture&) = delete;

 private:
  void draw() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const auto w = static_cast<std::int16_t>(screen->width_in_pixels);
    const auto h = static_cast<std::int16_t>(screen->height_in_pixels);
    std::uint32_t turn = 0;
    while (!stop_.load()) {
      for (std::uint32_t bar = 0; bar < 12; ++bar) {
        const std::uint32_t colour = (turn * 2654435761u + bar * 40503u) & 0xffffff;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{static_cast<std::int16_t>((turn * 23 + bar * 157) % static_cast<std::uint32_t>(w)),
                                static_cast<std::int16_t>(bar * h / 12), 300, static_cast<std::uint16_t>(h / 12)};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
      }
      xcb_flush(c);
      ++turn;
      std::this_thread::sleep_for(33ms);
    }
    xcb_free_gc(c, gc);
    xcb_disconnect(c);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class VethSessionTest : public test::XvfbTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {1920, 1080}; }

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // Minutes of 1080p colour conversion under the sanitizer would measure
    // the sanitizer; the recovery tests cover this code there.
    GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    veth_.emplace();
    if (!veth_->ok()) GTEST_SKIP() << "cannot create network namespaces and a veth pair here";
    test::XvfbTest::SetUp();
    picture_.emplace();
  }
  void TearDown() override {
    picture_.reset();
    test::XvfbTest::TearDown();
    veth_.reset();
  }

  // One session of SESSION_LENGTH; fails when the pictures stop for longer
  // than LONGEST_GAP.
  void run_session(int number, int loss_per_mille) {
    // First in, last out: the seams and the link need it to the end.
    const std::unique_ptr<Runtime> runtime = test::link_runtime();
    auto probe = std::make_shared<test::DecodeProbe>();
    auto forced = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<test::SeamSocket> host_seam;
    std::shared_ptr<test::SeamSocket> viewer_seam;
    HostMedia system = system_host_media();
    auto screen = system.make_screen_source;
    test::VideoLink link(*runtime, test::probed_host_media(std::move(system), screen, forced), test::probed_viewer_media(probe),
                         veth_->host_socket(host_seam), veth_->viewer_socket(viewer_seam));
    ASSERT_EQ(link.failure(), "") << "session " << number;
    host_seam->loss_per_mille.store(loss_per_mille);
    viewer_seam->loss_per_mille.store(loss_per_mille);
    const auto counts_now = [&](std::chrono::milliseconds gap) {
      return fmt::format(
        "session {}: longest gap {} ms; viewer: packets in {} (full-size {}, lost at the seam {}), frames to the "
        "decoder {}, pictures {}, keyframe pictures {}; host: packets in {}, forced keyframes {}\n{}",
        number, gap.count(), viewer_seam->packets_in.load(), viewer_seam->full_packets_in.load(),
        viewer_seam->lost_in.load(), probe->frames(), probe->pictures(), probe->keyframe_pictures(),
        host_seam->packets_in.load(), forced->load(), veth_->viewer_udp_counters());
    };
    ASSERT_TRUE(eventually([&] { return probe->pictures() > 0; }, 30s)) << "no picture; " << counts_now(30s);
    const auto from = SteadyClock::now();
    std::this_thread::sleep_for(SESSION_LENGTH);
    const auto to = SteadyClock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(probe->longest_gap(from, to));
    const std::string counts = counts_now(gap);
    EXPECT_LE(gap, LONGEST_GAP) << counts;
    EXPECT_FALSE(link.viewer_finished()) << counts;
    std::fputs((counts + "\n").c_str(), stdout);
  }

  std::optional<VethPair> veth_;
  std::optional<MovingPicture> picture_;
};

TEST_F(VethSessionTest, EverySessionKeepsShowingPictures) {
  for (int session = 1; session <= SESSIONS; ++session) run_session(session, 0);
}

TEST_F(VethSessionTest, EverySessionKeepsShowingPicturesWithOnePercentLoss) {
  // No netem in every kernel: the sockets' own seams lose the packets.
  for (int session = 1; session <= SESSIONS; ++session) run_session(session, 10);
}

}  // namespace
}  // namespace vesk

/*
 * Builds a private two-ended network by running ip, tc, nft and cat through the shell, and reads
 * results back from exit statuses and printed text. The constructor creates both namespaces and
 * the link, and the other VethPair calls rely on that having worked, which ok() reports. Sockets
 * and forwarders are made on short-lived threads that enter a namespace, so the calling thread
 * stays in its own. The screen helpers at the end are independent of the network: one wraps a
 * capturer to hold it still for a while, the other draws on a live X display from its own thread.
 */
#include "tests/veth/veth_net.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/src/lib/udp_socket.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// A command that cannot start or fails looks like one that printed nothing, so callers that parse
// a number from the result get 0.
std::string read_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
      out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace

// Gives the raw status from system(), so compare it with 0 only; other values are not plain exit
// codes.
int run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

std::optional<std::string> make_veth_pair(std::optional<VethPair>& pair) {
#if defined(__SANITIZE_ADDRESS__)
  (void)pair;
  return "too slow under AddressSanitizer";
#else
  // Checked before the pair is constructed, because the constructor already runs commands.
  if (::geteuid() != 0) return "network namespaces need root";
  pair.emplace();
  if (!pair->ok()) return "cannot create network namespaces and a veth pair here";
  return std::nullopt;
#endif
}

// The pid keeps concurrent test processes apart, but two pairs alive in one process would share
// names, and the second would delete the first. Interface names may hold 15 characters: pid
// 4194304 gives vesk-h4194304, which is 13.
VethPair::VethPair() : tag_(std::to_string(::getpid())) {
  host_ns_ = "vesk-vh-" + tag_;
  viewer_ns_ = "vesk-vv-" + tag_;
  // Clears leftovers of an earlier process with the same pid, which would make the adds below
  // fail.
  remove();
  // Stops at the first failure; the destructor removes whatever was made until then. Loopback must
  // be up too, since traffic between two sockets inside one namespace goes through it, such as a
  // forwarder's hop to the viewer.
  ok_ = run_quietly("ip netns add " + host_ns_) == 0 &&
        run_quietly("ip netns add " + viewer_ns_) == 0 &&
        run_quietly(
            fmt::format("ip link add vesk-h{0} netns {1} type veth peer name vesk-v{0} netns {2}",
                        tag_, host_ns_, viewer_ns_)) == 0 &&
        run_quietly(fmt::format("ip -n {} addr add 10.201.0.1/24 dev vesk-h{}", host_ns_, tag_)) ==
            0 &&
        run_quietly(
            fmt::format("ip -n {} addr add 10.201.0.2/24 dev vesk-v{}", viewer_ns_, tag_)) == 0 &&
        run_quietly(fmt::format("ip -n {} link set vesk-h{} up", host_ns_, tag_)) == 0 &&
        run_quietly(fmt::format("ip -n {} link set vesk-v{} up", viewer_ns_, tag_)) == 0 &&
        run_quietly(fmt::format("ip -n {} link set lo up", host_ns_)) == 0 &&
        run_quietly(fmt::format("ip -n {} link set lo up", viewer_ns_)) == 0;
}

VethPair::~VethPair() { remove(); }

// At 5,000,000 bit/s and 60 ms, about 37,500 bytes can wait beyond the bucket before tbf drops
// packets. A repeated call replaces the earlier limit.
bool VethPair::shape_host_egress(std::uint64_t bits_per_second,
                                 std::chrono::milliseconds buffer) {
  const std::string device = "vesk-h" + tag_;
  if (bits_per_second == 0) {
    // The status is ignored because tc also fails when there was no limit to delete.
    run_quietly(fmt::format("ip netns exec {} tc qdisc del dev {} root", host_ns_, device));
    return true;
  }
  // A bucket of ten full packets: bursts pass at link speed only briefly.
  return run_quietly(
             fmt::format("ip netns exec {} tc qdisc replace dev {} root tbf rate {}bit burst 15000 "
                         "latency {}ms",
                         host_ns_, device, bits_per_second, buffer.count())) == 0;
}

bool VethPair::lose_incoming(int per_mille) {
  return lose_in(host_ns_, "vesk-h" + tag_, per_mille) &&
         lose_in(viewer_ns_, "vesk-v" + tag_, per_mille);
}

bool VethPair::lose_in(const std::string& ns, const std::string& device, int per_mille) {
  // Without this, a second call would append another rule to the first. It also restarts the drop
  // counter. With 10 per mille, the random number from 0 to 999 drops a packet when it is below
  // 10, so 1 %.
  run_quietly(fmt::format("ip netns exec {} nft delete table inet vesk_loss", ns));
  if (per_mille == 0) return true;
  // On the way in, before anything else sees the packet; only what crossed
  // the pair, so a forwarder's hop inside the namespace loses nothing more.
  return run_quietly(fmt::format(
             "ip netns exec {} nft 'add table inet vesk_loss; add chain inet vesk_loss incoming "
             "{{ type filter hook prerouting priority -300; }}; add rule inet vesk_loss incoming "
             "iifname \"{}\" meta l4proto udp numgen random mod 1000 < {} counter drop'",
             ns, device, per_mille)) == 0;
}

std::uint64_t VethPair::lost_incoming() const {
  std::uint64_t lost = 0;
  for (const auto& ns : {host_ns_, viewer_ns_}) {
    const std::string rules =
        read_command("ip netns exec " + ns + " nft list table inet vesk_loss 2>/dev/null");
    // Each table holds one counter, and parsing stops at the space after its digits: "counter
    // packets 37 bytes" adds 37. A namespace without the table adds nothing.
    const std::size_t at = rules.find("counter packets ");
    if (at != std::string::npos)
      lost += std::strtoull(rules.c_str() + at + std::strlen("counter packets "), nullptr, 10);
  }
  return lost;
}

// Converts to microseconds before halving, so a 25 ms round trip becomes 12,500 µs each way rather
// than 12 ms.
std::unique_ptr<DelayForwarder> VethPair::delay_path(std::chrono::milliseconds round_trip) const {
  return delay_path(ForwarderDelay{
      .base = std::chrono::duration_cast<std::chrono::microseconds>(round_trip) / 2});
}

std::unique_ptr<DelayForwarder> VethPair::delay_path(ForwarderDelay each_way) const {
  std::unique_ptr<DelayForwarder> forwarder;
  // If the namespace cannot be joined, the work never runs and the result stays null.
  run_in(viewer_ns_, [&] {
    forwarder = DelayForwarder::start(asio::ip::make_address_v4("10.201.0.2"), each_way);
  });
  return forwarder;
}

std::uint64_t VethPair::host_sent_bytes() const {
  // ip netns exec mounts the namespace's own /sys for the command.
  return std::strtoull(
      read_command(fmt::format("ip netns exec {} cat /sys/class/net/vesk-h{}/statistics/tx_bytes",
                               host_ns_, tag_))
          .c_str(),
      nullptr, 10);
}

// Both `seam` and `path` are captured by reference and must outlive the call of the returned
// maker. The address can be passed on only after binding, when the kernel has picked the port.
SocketMaker VethPair::host_socket(std::shared_ptr<SeamSocket>& seam, DelayForwarder& path) const {
  return [inner = host_socket(seam),
          &path](const asio::any_io_executor& executor) -> std::shared_ptr<DatagramSocket> {
    auto socket = inner(executor);
    if (socket) path.forward_to(socket->local_address());
    return socket;
  };
}

bool VethPair::set_viewer_link(bool up) {
  return run_quietly(fmt::format("ip -n {} link set vesk-v{} {}", viewer_ns_, tag_, up ? "up" : "down")) == 0;
}

std::string VethPair::viewer_udp_counters() const {
  const std::string snmp = read_command("ip netns exec " + viewer_ns_ + " cat /proc/net/snmp");
  std::string lines;
  std::size_t at = 0;
  // The kernel prints two such lines, names and then values; both are kept so they can be read
  // together.
  while ((at = snmp.find("Udp:", at)) != std::string::npos) {
    const std::size_t end = snmp.find('\n', at);
    lines += snmp.substr(at, end - at) + "\n";
    at = end;
  }
  return lines;
}

bool VethPair::run_in(const std::string& ns, const std::function<void()>& work) {
  bool joined = false;
  // setns moves only the calling thread, so a thread that ends afterwards spares the caller from
  // switching back. Joining it makes the captured references and `joined` safe to read.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) work();
  }).join();
  return joined;
}

SocketMaker VethPair::maker(std::string ns, std::string address,
                            std::shared_ptr<SeamSocket>& seam) {
  // `seam` is filled in when the maker runs, not here, and shares the socket with the caller. On
  // failure the result is null and `seam` is untouched.
  return [ns, address,
          &seam](const asio::any_io_executor& executor) -> std::shared_ptr<DatagramSocket> {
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
      seam = std::make_shared<SeamSocket>(std::move(socket).value());
      made = seam;
    }).join();
    return made;
  };
}

// A namespace with an open socket outlives its name until that socket closes.
void VethPair::remove() {
  run_quietly("ip netns del " + host_ns_);
  run_quietly("ip netns del " + viewer_ns_);
}

namespace {

class StillThenMovingScreen final : public DesktopCapturer {
 public:
  StillThenMovingScreen(std::unique_ptr<DesktopCapturer> moving, SteadyClock::time_point motion_at)
      : moving_(std::move(moving)), motion_at_(motion_at) {}
  Result<std::optional<CapturedFrame>> capture(std::uint32_t timeout_ms) override {
    // The first capture passes even before `motion_at_`. A wait begun just before that moment
    // still runs its full timeout, so motion may start that much late.
    if (shown_ && SteadyClock::now() < motion_at_) {
      // Nothing changed: wait as a capturer does before saying so.
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return std::optional<CapturedFrame>();
    }
    shown_ = true;
    return moving_->capture(timeout_ms);
  }

 private:
  std::unique_ptr<DesktopCapturer> moving_;
  SteadyClock::time_point motion_at_;
  bool shown_ = false;
};

}  // namespace

std::function<Result<std::unique_ptr<DesktopCapturer>>()> still_then_moving_screen(
    std::uint32_t width, std::uint32_t height, SteadyClock::time_point motion_at) {
  // Each screen made has its own first image but shares the one moment when motion starts.
  return [make = moving_screen(width, height),
          motion_at]() -> Result<std::unique_ptr<DesktopCapturer>> {
    VESK_TRY_ASSIGN(auto moving, make());
    return std::unique_ptr<DesktopCapturer>(
        std::make_unique<StillThenMovingScreen>(std::move(moving), motion_at));
  };
}

void MovingPicture::draw() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even on failure, and it must still be disconnected. Without a
  // display nothing is drawn and no error is reported.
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
      const xcb_rectangle_t r{
          static_cast<std::int16_t>((turn * 23 + bar * 157) % static_cast<std::uint32_t>(w)),
          static_cast<std::int16_t>(bar * h / 12), 300, static_cast<std::uint16_t>(h / 12)};
      xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
    }
    // Requests sit in xcb's buffer until flushed, so the turn would otherwise not appear on time.
    xcb_flush(c);
    ++turn;
    std::this_thread::sleep_for(33ms);
  }
  xcb_free_gc(c, gc);
  xcb_disconnect(c);
}

}  // namespace vesk::test

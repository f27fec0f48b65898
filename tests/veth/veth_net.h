#pragma once

// Two network namespaces joined by a veth pair, with the host end's egress
// shaped on demand, and a moving X screen: what the veth session tests and
// the shaped-path benchmark share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/app/video_link.h"
#include "tests/veth/delay_forwarder.h"

namespace vesk::test {

int run_quietly(const std::string& command);

// The host end 10.201.0.1, the viewer end 10.201.0.2, MTU 1500; names carry
// the pid. Removed with everything in them when the value goes.
class VethPair {
 public:
  VethPair();
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  bool ok() const { return ok_; }

  // A UDP socket bound inside a namespace, behind a seam kept in `seam`.
  SocketMaker host_socket(std::shared_ptr<SeamSocket>& seam) const {
    return maker(host_ns_, "10.201.0.1", seam);
  }
  // The same, for a host the viewer reaches through `path`: tells the
  // forwarder where the host is once the socket stands.
  SocketMaker host_socket(std::shared_ptr<SeamSocket>& seam, DelayForwarder& path) const;
  SocketMaker viewer_socket(std::shared_ptr<SeamSocket>& seam) const {
    return maker(viewer_ns_, "10.201.0.2", seam);
  }

  // Limits what leaves the host end to `bits_per_second` with a token bucket
  // holding about `buffer` of queue (0: no limit). True when tc took it.
  bool shape_host_egress(std::uint64_t bits_per_second,
                         std::chrono::milliseconds buffer = std::chrono::milliseconds(60));

  // Drops this many of every 1000 UDP packets that come in over the pair, at
  // random, in both namespaces (0: none), as a lossy radio link does: the
  // sender's send succeeds and the packet never arrives. True when nft took it.
  bool lose_incoming(int per_mille);
  // Packets those rules dropped so far, both namespaces.
  std::uint64_t lost_incoming() const;

  // Bytes the host's end has put on the pair so far (behind any shaping).
  std::uint64_t host_sent_bytes() const;

  // A forwarder in the viewer's namespace holding every datagram `round_trip`
  // / 2 each way; the viewer connects to its front. Nullptr when it cannot start.
  std::unique_ptr<DelayForwarder> delay_path(std::chrono::milliseconds round_trip) const;
  // The same with `each_way` of delay, which may vary.
  std::unique_ptr<DelayForwarder> delay_path(ForwarderDelay each_way) const;

  // Takes the viewer's end of the link down or up again, as when its Wi-Fi
  // drops. True when ip took it.
  bool set_viewer_link(bool up);

  // Runs `work` on a thread of its own inside a namespace and waits for it;
  // threads it starts stay in that namespace. False when it could not join.
  bool in_host_namespace(const std::function<void()>& work) const { return run_in(host_ns_, work); }
  bool in_viewer_namespace(const std::function<void()>& work) const {
    return run_in(viewer_ns_, work);
  }

  // The kernel's UDP counters inside the viewer's namespace.
  std::string viewer_udp_counters() const;

 private:
  static bool run_in(const std::string& ns, const std::function<void()>& work);
  static bool lose_in(const std::string& ns, const std::string& device, int per_mille);
  static SocketMaker maker(std::string ns, std::string address, std::shared_ptr<SeamSocket>& seam);
  void remove();

  std::string tag_;
  std::string host_ns_;
  std::string viewer_ns_;
  bool ok_ = false;
};

// Makes the pair for a veth test in `pair`; or why such a test cannot run
// here: a sanitizer build (minutes of real 1080p coding would measure the
// sanitizer), not root, or no namespaces and veth pairs on this machine.
std::optional<std::string> make_veth_pair(std::optional<VethPair>& pair);

// A synthetic 1080p-like screen that shows one image and then stays still
// (the capturer has nothing new) until `motion_at`, and from then on changes
// everywhere in every image, as moving_screen does.
std::function<Result<std::unique_ptr<DesktopCapturer>>()> still_then_moving_screen(
    std::uint32_t width, std::uint32_t height, SteadyClock::time_point motion_at);

// Keeps the X screen of DISPLAY changing: coloured bars that move across the
// root window, about 30 times a second, until the value goes.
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
  void draw();

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vesk::test

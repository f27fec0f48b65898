#pragma once

// A real host session and a real viewer session joined by QUIC over sockets
// the test provides, with the real H.264 encoder and decoder, and probes on
// the path: what the viewer's decoder got and when, what keyframes the host
// forced, and a socket seam that loses packets on demand.

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/src/host/host_media.h"
#include "app/src/host/host_setup.h"
#include "app/src/viewer/viewer_media.h"
#include "app/src/viewer/viewer_state.h"
#include "base/runtime.h"
#include "net/src/lib/datagram_socket.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

using SteadyClock = std::chrono::steady_clock;

// Every access unit the viewer's decoder was given, with what came of it.
class DecodeProbe {
 public:
  struct Event {
    SteadyClock::time_point at;
    bool keyframe = false;
    std::size_t pictures = 0;
  };
  void add(Event event);
  std::vector<Event> events() const;
  std::size_t frames() const;
  std::size_t pictures() const;
  std::size_t keyframe_pictures() const;
  // When the first keyframe after `since` gave a picture.
  std::optional<SteadyClock::time_point> keyframe_picture_after(SteadyClock::time_point since) const;
  // The longest time without a new picture between `from` and `to`.
  SteadyClock::duration longest_gap(SteadyClock::time_point from, SteadyClock::time_point to) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The system decoder, reporting to `probe`.
ViewerMedia probed_viewer_media(std::shared_ptr<DecodeProbe> probe);

// The host's media for a link: `screen` as the screen, the system encoder
// counting its forced keyframes in `forced`, the doubles' monitor list and
// input synthesizer from `base`.
HostMedia probed_host_media(HostMedia base, std::function<Result<std::unique_ptr<DesktopCapturer>>()> screen,
                            std::shared_ptr<std::atomic<int>> forced);

// A synthetic screen whose every image differs from the last: bands that
// scroll and a noisy square that moves, so both keyframes and delta frames
// span many chunks.
std::function<Result<std::unique_ptr<DesktopCapturer>>()> moving_screen(std::uint32_t width, std::uint32_t height);

// Socket seam of one end. Counts what comes in; on demand it loses the next
// full-size packet that comes in (in a video session that is a chunk of a
// frame), loses a share of incoming packets at random, or sends nothing for a
// while.
class SeamSocket final : public DatagramSocket {
 public:
  static constexpr std::size_t FULL_SIZE = 1000;

  explicit SeamSocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}

  Status send_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to) override;
  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override;
  asio::ip::udp::endpoint local_address() const override { return inner_->local_address(); }

  // Loses the next full-size packet that comes in, and then sends nothing
  // for `mute` (which loses what the viewer answers to the loss); returns at
  // once.
  void drop_next_full_packet(SteadyClock::duration mute = {}) {
    mute_after_drop_.store(mute.count());
    drop_next_.store(true);
  }
  bool drop_pending() const { return drop_next_.load(); }
  // When the last packet lost on demand came in.
  SteadyClock::time_point last_drop() const;
  // Sends nothing until `until`.
  void mute_until(SteadyClock::time_point until);
  // Loses this many of every 1000 incoming packets, at random.
  std::atomic<int> loss_per_mille{0};

  std::atomic<std::uint64_t> packets_in{0};
  std::atomic<std::uint64_t> full_packets_in{0};
  std::atomic<std::uint64_t> lost_in{0};
  std::atomic<std::uint64_t> muted_out{0};

 private:
  std::unique_ptr<DatagramSocket> inner_;
  std::atomic<bool> drop_next_{false};
  std::atomic<SteadyClock::rep> last_drop_{0};
  std::atomic<SteadyClock::rep> mute_until_{0};
  std::atomic<SteadyClock::rep> mute_after_drop_{0};
  std::minstd_rand random_{12345};  // used by the endpoint's strand only
};

// A runtime for links: four workers.
std::unique_ptr<Runtime> link_runtime();

// Makes one end's socket for the link's runtime.
using SocketMaker = std::function<std::shared_ptr<DatagramSocket>(const asio::any_io_executor&)>;

// A loopback UDP socket behind a seam; `seam` receives the seam.
SocketMaker loopback_seam(std::shared_ptr<SeamSocket>& seam);

// One host session and one viewer session over sockets made by the makers;
// the viewer connects to the host socket's local address, or to `via` (a
// forwarder in between). Both run on `runtime` and are stopped when the link
// goes. The runtime must outlive the link and every seam the makers handed out.
class VideoLink {
 public:
  VideoLink(Runtime& runtime, HostMedia host_media, ViewerMedia viewer_media, const SocketMaker& host_socket,
            const SocketMaker& viewer_socket, std::optional<asio::ip::udp::endpoint> via = std::nullopt);
  ~VideoLink();
  VideoLink(const VideoLink&) = delete;
  VideoLink& operator=(const VideoLink&) = delete;

  // Empty once both sessions run; otherwise what failed.
  const std::string& failure() const { return failure_; }
  const ViewerShared& viewer() const { return viewer_shared_; }
  // Where the viewer's window would send its input events.
  InputSender& viewer_input() { return viewer_handle_->input_tx; }
  bool viewer_finished() const { return viewer_task_.is_finished(); }
  bool host_finished() const { return host_task_.is_finished(); }

 private:
  void stop();

  TempDir dir_;
  Runtime* runtime_ = nullptr;
  Endpoint server_;
  Endpoint client_;
  HostTrail trail_;
  std::shared_ptr<std::atomic<bool>> host_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<ViewerHandle> viewer_handle_;
  ViewerShared viewer_shared_;
  TaskHandle<Status> host_task_;
  TaskHandle<Status> viewer_task_;
  std::string failure_;
};

}  // namespace vesk::test

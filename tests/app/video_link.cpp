/*
 * Runs a host session and a viewer session against each other in one process and lets a test watch
 * and disturb the video between them. Generated images pass through the system encoder, QUIC and
 * the system decoder; thin wrappers around encoder, decoder and socket count, time or lose what
 * passes and forward the rest. The wrappers share their counters with the test through shared
 * pointers, atomics and a mutex, since sessions run on the runtime's workers while the test reads.
 * Construction goes from sockets to endpoints to a connection to sessions, and teardown ends the
 * sessions before it closes the endpoints.
 */
#include "tests/app/video_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "app/src/host/host_session.h"
#include "app/src/protocol/video_datagram.h"
#include "app/src/viewer/viewer_session.h"
#include "net/src/lib/tls_config.h"
#include "net/src/lib/udp_socket.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

class ProbedDecoder final : public H264Decoder {
 public:
  ProbedDecoder(std::unique_ptr<H264Decoder> inner, std::shared_ptr<DecodeProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit) override {
    auto pictures = inner_->decode(access_unit);
    // Recorded after the inner call, so the time is when the result was there, not when the data
    // came in. A failed decode is kept as an event with zero pictures.
    probe_->add({SteadyClock::now(), contains_keyframe(access_unit), pictures ? pictures->size() : 0});
    return pictures;
  }

 private:
  std::unique_ptr<H264Decoder> inner_;
  std::shared_ptr<DecodeProbe> probe_;
};

class CountingEncoder final : public H264Encoder {
 public:
  CountingEncoder(std::unique_ptr<H264Encoder> inner, std::shared_ptr<std::atomic<int>> forced)
      : inner_(std::move(inner)), forced_(std::move(forced)) {}
  Status set_bitrate(std::uint32_t bitrate) override { return inner_->set_bitrate(bitrate); }
  Status force_keyframe() override {
    // Counts requests, not results: a request the inner encoder refuses is counted too, while a
    // keyframe it makes unasked is not.
    ++*forced_;
    return inner_->force_keyframe();
  }
  Result<std::vector<std::vector<std::uint8_t>>> encode(std::span<const std::uint8_t> bgra) override {
    return inner_->encode(bgra);
  }

 private:
  std::unique_ptr<H264Encoder> inner_;
  std::shared_ptr<std::atomic<int>> forced_;
};

// Makes each image from a turn counter and a running noise state, so two instances of the same
// size give the same sequence. Both dimensions must be nonzero, because the square's position is
// taken modulo what is left beside it.
class MovingScreen final : public DesktopCapturer {
 public:
  MovingScreen(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  Result<std::optional<CapturedFrame>> capture(std::uint32_t) override {
    CapturedFrame frame;
    frame.width = width_;
    frame.height = height_;
    frame.bgra.resize(std::size_t{width_} * height_ * 4);
    const std::uint32_t square = std::min(width_, height_) / 3;
    // The remainder keeps the square inside the image: at 640x480 it is 160 wide, so sx stays
    // below 480, and turn 70 gives 490 % 480 = 10.
    const std::uint32_t sx = (turn_ * 7) % (width_ - square);
    const std::uint32_t sy = (turn_ * 3) % (height_ - square);
    for (std::uint32_t y = 0; y < height_; ++y) {
      for (std::uint32_t x = 0; x < width_; ++x) {
        std::uint8_t* px = &frame.bgra[(std::size_t{y} * width_ + x) * 4];
        const bool inside = x >= sx && x < sx + square && y >= sy && y < sy + square;
        if (inside) {
          // The state is not reset between images, so the square gets fresh noise each time. The
          // bytes come from the top of the word because the low bits of such a generator repeat
          // after short periods.
          noise_ = noise_ * 1664525u + 1013904223u;
          px[0] = static_cast<std::uint8_t>(noise_ >> 24);
          px[1] = static_cast<std::uint8_t>(noise_ >> 16);
          px[2] = static_cast<std::uint8_t>(noise_ >> 8);
        } else {
          // Integer division makes bands 8 pixels wide, 16 levels apart, which wrap to 0 after 128
          // pixels. Each turn shifts them by 4 pixels, so a given pixel changes band every second
          // turn.
          px[0] = static_cast<std::uint8_t>((x + turn_ * 4) / 8 * 16);
          px[1] = static_cast<std::uint8_t>((y + turn_ * 2) / 8 * 16);
          px[2] = static_cast<std::uint8_t>(x ^ y);
        }
        px[3] = 255;
      }
    }
    ++turn_;
    return std::optional<CapturedFrame>(std::move(frame));
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t turn_ = 0;
  std::uint32_t noise_ = 1;
};

// Turns a time point into a plain number that fits in an atomic; SeamSocket stores all its times
// this way.
SteadyClock::rep ticks(SteadyClock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

void DecodeProbe::add(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

// Returns a copy, so the caller can walk it without the lock while the decoder goes on adding.
std::vector<DecodeProbe::Event> DecodeProbe::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t DecodeProbe::frames() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::size_t DecodeProbe::pictures() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [](const Event& e) { return e.pictures > 0; }));
}

std::size_t DecodeProbe::keyframe_pictures() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [](const Event& e) { return e.keyframe && e.pictures > 0; }));
}

// An event exactly at `since` counts, and a keyframe that gave no picture is passed over.
std::optional<SteadyClock::time_point> DecodeProbe::keyframe_picture_after(SteadyClock::time_point since) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (e.at >= since && e.keyframe && e.pictures > 0) return e.at;
  }
  return std::nullopt;
}

// The stretches before the first picture and after the last one count as gaps too. From 0 to 60 ms
// with pictures at 10 and 50, the gaps are 10, 40 and 10, so the answer is 40 ms; with no picture
// at all it is the whole span.
SteadyClock::duration DecodeProbe::longest_gap(SteadyClock::time_point from, SteadyClock::time_point to) const {
  std::lock_guard lock(mutex_);
  SteadyClock::time_point last = from;
  SteadyClock::duration longest{0};
  for (const auto& e : events_) {
    if (e.pictures == 0 || e.at < from || e.at > to) continue;
    longest = std::max(longest, e.at - last);
    last = e.at;
  }
  return std::max(longest, to - last);
}

ViewerMedia probed_viewer_media(std::shared_ptr<DecodeProbe> probe) {
  ViewerMedia media = system_viewer_media();
  // Copied out before the member is replaced, so that the new maker calls the system's maker and
  // not itself.
  auto make = media.make_decoder;
  media.make_decoder = [make, probe](std::uint32_t w, std::uint32_t h) -> Result<std::unique_ptr<H264Decoder>> {
    VESK_TRY_ASSIGN(auto inner, make(w, h));
    return std::unique_ptr<H264Decoder>(std::make_unique<ProbedDecoder>(std::move(inner), probe));
  };
  return media;
}

HostMedia probed_host_media(HostMedia base, std::function<Result<std::unique_ptr<DesktopCapturer>>()> screen,
                            std::shared_ptr<std::atomic<int>> forced) {
  base.make_screen_source = std::move(screen);
  // The encoder maker comes from the system media, so whatever encoder maker `base` brought is
  // replaced.
  auto make = system_host_media().make_encoder;
  base.make_encoder = [make, forced](std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                     std::uint32_t bitrate) -> Result<std::unique_ptr<H264Encoder>> {
    VESK_TRY_ASSIGN(auto inner, make(w, h, fps, bitrate));
    return std::unique_ptr<H264Encoder>(std::make_unique<CountingEncoder>(std::move(inner), forced));
  };
  return base;
}

std::function<Result<std::unique_ptr<DesktopCapturer>>()> moving_screen(std::uint32_t width, std::uint32_t height) {
  return [width, height]() -> Result<std::unique_ptr<DesktopCapturer>> {
    return std::unique_ptr<DesktopCapturer>(std::make_unique<MovingScreen>(width, height));
  };
}

Status SeamSocket::send_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to) {
  // A muted packet is reported as sent, as with real loss on the way: the QUIC side gets no error
  // and must find out by itself.
  if (ticks(SteadyClock::now()) < mute_until_.load()) {
    ++muted_out;
    return ok_status();
  }
  return inner_->send_packet(packet, to);
}

Result<std::optional<ReceivedPacket>> SeamSocket::receive_packet(std::span<std::uint8_t> buffer,
                                                                 std::function<void()> wake) {
  // A lost packet sends the loop round again, so the caller gets the next waiting packet or the
  // inner socket's own empty or failed answer, never a sign of the loss.
  for (;;) {
    auto got = inner_->receive_packet(buffer, wake);
    if (!got || !*got) return got;
    // Counted before any loss is decided, so packets_in includes the packets in lost_in.
    ++packets_in;
    const bool full = (*got)->size >= FULL_SIZE;
    if (full) ++full_packets_in;
    // The size is tested first, so a small packet leaves the order standing; the exchange then
    // uses it up, and one order loses one packet.
    if (full && drop_next_.exchange(false)) {
      const auto now = SteadyClock::now();
      last_drop_.store(ticks(now));
      // This replaces any mute set earlier. With a zero mute the limit is `now` itself, and since
      // sending tests for strictly less, nothing is held back.
      mute_until_.store(ticks(now) + mute_after_drop_.load());
      ++lost_in;
      continue;
    }
    const int loss = loss_per_mille.load();
    // The remainder runs from 0 to 999, so 20 loses about 2 percent and 1000 loses everything.
    if (loss > 0 && static_cast<int>(random_() % 1000) < loss) {
      ++lost_in;
      continue;
    }
    return got;
  }
}

// Before any loss on demand this is the clock's epoch, not a real moment.
SteadyClock::time_point SeamSocket::last_drop() const {
  return SteadyClock::time_point(SteadyClock::duration(last_drop_.load()));
}

void SeamSocket::mute_until(SteadyClock::time_point until) { mute_until_.store(ticks(until)); }

SocketMaker loopback_seam(std::shared_ptr<SeamSocket>& seam) {
  // Keeps a reference to the caller's pointer, which must still exist when the maker is called.
  // Port 0 lets the system pick a free port, and a failed bind gives null, which VideoLink reports
  // as a socket failure.
  return [&seam](const asio::any_io_executor& executor) -> std::shared_ptr<DatagramSocket> {
    auto socket = bind_udp_socket(executor, {asio::ip::address_v4::loopback(), 0});
    if (!socket) return nullptr;
    seam = std::make_shared<SeamSocket>(std::move(socket).value());
    return seam;
  };
}

std::unique_ptr<Runtime> link_runtime() {
  auto runtime = Runtime::create(4);
  EXPECT_TRUE(runtime);
  return runtime ? std::move(runtime).value() : nullptr;
}

// Each failure before the sessions start leaves a text in failure_ and returns, so a test must
// check failure() before it uses the link.
VideoLink::VideoLink(Runtime& runtime, HostMedia host_media, ViewerMedia viewer_media,
                     const SocketMaker& host_socket_maker, const SocketMaker& viewer_socket_maker,
                     std::optional<asio::ip::udp::endpoint> via)
    : runtime_(&runtime) {
  auto identity = generate_identity();
  auto server_cfg = identity ? server_config(*identity) : Result<ServerConfig>(Error("identity"));
  // The client is configured with the fingerprint of the identity just made, so both ends have to
  // come from the same one.
  auto client_cfg = identity ? client_config(identity->fingerprint) : Result<ClientConfig>(Error("identity"));
  if (!server_cfg || !client_cfg) {
    failure_ = "tls config";
    return;
  }
  auto host_socket = host_socket_maker(runtime_->executor());
  auto viewer_socket = viewer_socket_maker(runtime_->executor());
  if (!host_socket || !viewer_socket) {
    failure_ = "sockets";
    return;
  }
  // Read before the socket is moved into the server endpoint; afterwards the pointer is empty.
  const auto host_address = via.value_or(host_socket->local_address());
  auto server = server_endpoint_on(runtime_->executor(), *server_cfg, std::move(host_socket));
  auto client = client_endpoint_on(runtime_->executor(), std::move(viewer_socket));
  if (!server || !client) {
    failure_ = "endpoints";
    return;
  }
  server_ = std::move(server).value();
  client_ = std::move(client).value();
  trail_ = open_host_audit_trail(dir_.path());

  auto connected = runtime_->block_on(
      [&]() -> asio::awaitable<Result<std::pair<Connection, Connection>>> {
        auto connecting = client_.connect(*client_cfg, host_address, "vesk");
        if (!connecting) co_return std::move(connecting).error();
        using asio::experimental::awaitable_operators::operator&&;
        // Both sides are awaited at once, since the handshake needs each end to answer the other.
        auto [host, viewer] = co_await (accept_connection(server_) && connecting->established());
        if (!host) co_return std::move(host).error();
        if (!viewer) co_return std::move(viewer).error();
        co_return std::pair<Connection, Connection>{std::move(host).value(), std::move(viewer).value()};
      }());
  if (!connected) {
    failure_ = "connect: " + connected.error().message();
    return;
  }
  auto [host_end, viewer_end] = std::move(connected).value();

  HostSessionOptions options;
  options.media = std::move(host_media);
  host_task_ = spawn(runtime_->executor(),
                     run_host_session("10.0.0.2:1", std::move(host_end), test_password_hash(), trail_.log,
                                      std::make_shared<Guarded<HostStatus>>(), host_stop_, std::move(options)));
  auto parts = make_viewer_parts({});
  // The handle keeps the stop flag and the input sender, while the receiving end of the input goes
  // to the session below.
  viewer_handle_.emplace(std::move(parts.handle));
  viewer_shared_ = parts.shared;
  viewer_task_ = spawn(runtime_->executor(), run_viewer_session(std::move(viewer_end), "123456", "izleyici",
                                                                 viewer_shared_, std::move(parts.input_rx),
                                                                 std::move(viewer_media)));
}

VideoLink::~VideoLink() { stop(); }

void VideoLink::stop() {
  if (!runtime_) return;
  // Failures are set only before the sessions are spawned, so a failed link has no session to end.
  if (!failure_.empty()) return;
  if (viewer_handle_) viewer_handle_->stop->store(true);
  // Both flags are set before either task is awaited, so the two sessions can wind down side by
  // side.
  host_stop_->store(true);
  runtime_->block_on([this]() -> asio::awaitable<void> {
    auto viewer = co_await timeout(5s, viewer_task_.join());
    auto host = co_await timeout(5s, host_task_.join());
    // A session that overruns its five seconds fails the test but does not stop the teardown.
    EXPECT_TRUE(viewer && host) << "a session did not end";
    server_.close(0, "kapaniyor");
    client_.close(0, "kapaniyor");
    // Gives the close messages up to a second to leave before the endpoints are dropped; running
    // out of time is not an error.
    co_await timeout(1s, server_.closes_sent());
  }());
  viewer_handle_.reset();
  // Task handles hold strands of the runtime: they go first.
  host_task_ = {};
  viewer_task_ = {};
  server_ = {};
  client_ = {};
  // Marks the link as stopped, so a further call returns at once.
  runtime_ = nullptr;
}

}  // namespace vesk::test

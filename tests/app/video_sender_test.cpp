// The video-sending task over loopback QUIC: frame numbering and chunking,
// the repair of lost chunks, the pacing that holds the capture thread back on
// a slow path (or on a slow carrier), shedding, and what it does as a path
// fills up.

#include "app/src/host/video_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/src/host/capture_encode.h"
#include "app/src/host/rate_control.h"
#include "app/src/protocol/frame_assembly.h"
#include "app/src/protocol/video_datagram.h"
#include "net/src/lib/tls_config.h"
#include "net/src/lib/udp_socket.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"
#include "tests/net/quic_fixture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// On a path that loses nothing, every chunk goes once, keyframe or not.
TEST(VideoSender, NumbersFramesAndSendsEachChunkOnce) {
  test::Loopback net;
  auto [host, viewer] = net.connect();
  auto [frames, frames_rx] = bounded_channel<EncodedFrame>(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn(net.runtime().executor(), send_video_datagrams(host, std::move(frames_rx), stop));

  // Big enough for several chunks whatever the payload size.
  std::vector<std::uint8_t> keyframe = test::keyframe_bytes(0);
  keyframe.resize(5000, 0x11);
  std::vector<std::uint8_t> delta = test::delta_bytes(1);
  delta.resize(5000, 0x22);
  ASSERT_TRUE(frames.blocking_send(EncodedFrame{keyframe, 640, 480, std::nullopt}));
  ASSERT_TRUE(frames.blocking_send(EncodedFrame{delta, 640, 480, std::nullopt}));
  { auto close = std::move(frames); }

  // (frame id, chunk index) -> copies received.
  std::map<std::pair<std::uint32_t, std::uint16_t>, int> copies;
  std::map<std::uint32_t, std::uint16_t> counts;
  // Read until all that should come has come, then for a moment longer to
  // see nothing more does.
  std::size_t received = 0;
  for (;;) {
    const bool all_in = counts.size() == 2 && received >= std::size_t{counts[1]} + counts[2];
    auto got = net.runtime().block_on(timeout(all_in ? 500ms : 30s, viewer.read_datagram()));
    if (!got) break;
    ++received;
    ASSERT_TRUE(*got);
    const auto header = VideoChunkHeader::parse(**got);
    ASSERT_TRUE(header);
    ++copies[{header->frame_id, header->chunk_index}];
    counts[header->frame_id] = header->chunk_count;
  }
  ASSERT_EQ(counts.size(), 2u);
  ASSERT_TRUE(counts.contains(1) && counts.contains(2));
  EXPECT_GT(counts[1], 3);
  for (const auto& [key, n] : copies) EXPECT_EQ(n, 1) << key.first << "/" << key.second;
  EXPECT_EQ(copies.size(), std::size_t{counts[1]} + counts[2]);
  EXPECT_TRUE(net.runtime().block_on(timeout(30s, task.join())));
}

// A link of `bytes_per_second` behind the host's socket: what is sent waits
// in a queue of at most `queue_limit` bytes (more is dropped, as a shallow
// router buffer does) and leaves at that rate.
class SlowLink final : public DatagramSocket {
 public:
  SlowLink(std::unique_ptr<DatagramSocket> inner, double bytes_per_second, std::size_t queue_limit)
      : inner_(std::move(inner)),
        rate_(bytes_per_second),
        limit_(queue_limit),
        thread_([this] { drain(); }) {}
  ~SlowLink() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  Status send_packet(std::span<const std::uint8_t> packet,
                     const asio::ip::udp::endpoint& to) override {
    std::lock_guard lock(mutex_);
    if (queued_ + packet.size() > limit_) return ok_status();
    queued_ += packet.size();
    queue_.push_back({{packet.begin(), packet.end()}, to});
    wake_.notify_all();
    return ok_status();
  }
  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override {
    return inner_->receive_packet(buffer, std::move(wake));
  }
  asio::ip::udp::endpoint local_address() const override { return inner_->local_address(); }

 private:
  struct Packet {
    std::vector<std::uint8_t> bytes;
    asio::ip::udp::endpoint to;
  };
  void drain() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Packet packet = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= packet.bytes.size();
      lock.unlock();
      next = std::max(next, std::chrono::steady_clock::now());
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(packet.bytes.size()) / rate_));
      std::this_thread::sleep_until(next);
      (void)inner_->send_packet(packet.bytes, packet.to);
      lock.lock();
    }
  }

  std::unique_ptr<DatagramSocket> inner_;
  const double rate_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Packet> queue_;
  std::size_t queued_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// One connection over loopback whose host side sends through `host_socket`.
struct Pair {
  std::unique_ptr<Runtime> runtime;
  // The host's socket as wrapped by the test: it goes before the runtime.
  std::shared_ptr<DatagramSocket> wrapped;
  Endpoint server;
  Endpoint client;
  Connection host;
  Connection viewer;
};

Pair connect_over(
    std::function<std::shared_ptr<DatagramSocket>(std::unique_ptr<DatagramSocket>)> wrap) {
  Pair pair;
  pair.runtime = std::move(Runtime::create(4)).value();
  auto identity = generate_identity();
  EXPECT_TRUE(identity);
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto udp = bind_udp_socket(pair.runtime->executor(), loopback);
  EXPECT_TRUE(udp);
  pair.wrapped = wrap(std::move(udp).value());
  pair.server = std::move(server_endpoint_on(pair.runtime->executor(), *server_config(*identity),
                                             pair.wrapped))
                    .value();
  pair.client = std::move(client_endpoint(pair.runtime->executor(), loopback)).value();
  auto [host, viewer] = pair.runtime->block_on(
      [&]() -> asio::awaitable<std::pair<Result<Connection>, Result<Connection>>> {
        auto connecting = pair.client.connect(*client_config(identity->fingerprint),
                                              pair.server.local_address(), "vesk");
        EXPECT_TRUE(connecting);
        using asio::experimental::awaitable_operators::operator&&;
        auto [h, v] = co_await (accept_connection(pair.server) && connecting->established());
        co_return std::pair<Result<Connection>, Result<Connection>>{std::move(h), std::move(v)};
      }());
  EXPECT_TRUE(host && viewer);
  pair.host = std::move(host).value();
  pair.viewer = std::move(viewer).value();
  return pair;
}

std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size, 0x22);
  return bytes;
}

// A screen that counts its images and an encoder whose every picture is
// `frame_size` bytes (a keyframe first, then deltas), counting them.
struct CountingMedia {
  std::shared_ptr<std::atomic<int>> captures = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> encoded = std::make_shared<std::atomic<int>>(0);
  std::size_t frame_size = 0;

  HostMedia host_media(test::MediaDoubles& doubles) {
    HostMedia media = doubles.host_media();
    auto screen = media.make_screen_source;
    media.make_screen_source = [screen,
                                captures = captures]() -> Result<std::unique_ptr<DesktopCapturer>> {
      class Counting final : public DesktopCapturer {
       public:
        Counting(std::unique_ptr<DesktopCapturer> inner, std::shared_ptr<std::atomic<int>> n)
            : inner_(std::move(inner)), n_(std::move(n)) {}
        Result<std::optional<CapturedFrame>> capture(std::uint32_t timeout_ms) override {
          ++*n_;
          return inner_->capture(timeout_ms);
        }

       private:
        std::unique_ptr<DesktopCapturer> inner_;
        std::shared_ptr<std::atomic<int>> n_;
      };
      VESK_TRY_ASSIGN(auto inner, screen());
      return std::unique_ptr<DesktopCapturer>(
          std::make_unique<Counting>(std::move(inner), captures));
    };
    media.make_encoder = [encoded = encoded, size = frame_size](
                             std::uint32_t, std::uint32_t, std::uint32_t,
                             std::uint32_t) -> Result<std::unique_ptr<H264Encoder>> {
      class Sized final : public H264Encoder {
       public:
        Sized(std::shared_ptr<std::atomic<int>> n, std::size_t size)
            : n_(std::move(n)), size_(size) {}
        Status set_bitrate(std::uint32_t) override { return ok_status(); }
        Status force_keyframe() override {
          keyframe_ = true;
          return ok_status();
        }
        Result<std::vector<std::vector<std::uint8_t>>> encode(
            std::span<const std::uint8_t>) override {
          const auto index = static_cast<std::uint8_t>(++*n_);
          auto bytes = keyframe_ ? test::keyframe_bytes(index) : test::delta_bytes(index);
          keyframe_ = false;
          return std::vector<std::vector<std::uint8_t>>{padded(std::move(bytes), size_)};
        }

       private:
        std::shared_ptr<std::atomic<int>> n_;
        std::size_t size_;
        bool keyframe_ = true;
      };
      return std::unique_ptr<H264Encoder>(std::make_unique<Sized>(encoded, size));
    };
    return media;
  }
};

// Frames of 12 kB at 15 a second (1.4 Mbit/s) into a 400 kbit/s link with
// room for a frame (a shallower buffer loses most of the first keyframe's
// burst: a full path, answered with a keyframe made for a lower rate): the
// capture thread waits in its channel send and so captures about as often as
// the link carries a frame, instead of the sender
// throwing encoded frames away or letting them pile up in its queue. The
// sender's clock stands still, so nothing is shed for its age however slowly
// a loaded machine runs the link; what the test looks at is the queue.
TEST(VideoSender, ASlowPathHoldsTheCaptureThreadBackInsteadOfDroppingFrames) {
  constexpr double RATE = 50'000;  // bytes per second
  constexpr std::size_t FRAME_SIZE = 12'000;
  Pair pair = connect_over([&](std::unique_ptr<DatagramSocket> udp) {
    return std::make_shared<SlowLink>(std::move(udp), RATE, FRAME_SIZE + 2'000);
  });
  test::MediaDoubles doubles;
  CountingMedia media;
  media.frame_size = FRAME_SIZE;
  auto [frame_tx, frame_rx] = bounded_channel<EncodedFrame>(FRAME_CHANNEL_CAPACITY);
  CaptureShared shared{std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<std::atomic<std::uint32_t>>(INITIAL_BITRATE)};
  auto feedback = std::make_shared<SendFeedback>();
  VideoSenderShared sender_shared{shared.keyframe_requested, shared.bitrate_target, feedback};
  const auto frozen = std::chrono::steady_clock::now();
  sender_shared.clock = [frozen] { return frozen; };
  auto sender = spawn(pair.runtime->executor(),
                      send_video_datagrams(pair.host, std::move(frame_rx), shared.session_stop,
                                           sender_shared));
  std::thread capture(capture_encode_thread, std::move(frame_tx), shared,
                      media.host_media(doubles));

  std::set<std::uint32_t> frame_ids;
  std::chrono::nanoseconds longest_queue_delay{0};
  // A bound on a stuck link only, far beyond what any of it takes.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  const auto receive = [&] {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the link carried too little";
    auto got = pair.runtime->block_on(timeout(100ms, pair.viewer.read_datagram()));
    if (got && *got) frame_ids.insert(VideoChunkHeader::parse(**got)->frame_id);
    longest_queue_delay = std::max(
        longest_queue_delay, feedback->take_queue_delay(std::chrono::steady_clock::now(), 500ms));
  };
  // Until the round trip shows the link, the sender cannot know the path is
  // slow: a packet alone takes 24 ms through it.
  while (pair.host.stats().rtt < 20ms && !::testing::Test::HasFatalFailure()) receive();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const int captures_before = media.captures->load();
  const std::uint32_t last_before = frame_ids.empty() ? 0 : *frame_ids.rbegin();
  // From here on the queue never holds more than the path drains in a frame
  // interval and the frame taken on top of it (with chunk headers); an
  // unpaced sender would pile up frames there.
  std::size_t longest_queue = 0;
  constexpr std::uint32_t FRAMES = 12;
  while (frame_ids.empty() || *frame_ids.rbegin() < last_before + FRAMES) {
    receive();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const PathStats stats = pair.host.stats();
    longest_queue = std::max(longest_queue, stats.send_queue_bytes);
  }
  const int captures = media.captures->load() - captures_before;
  const int encoded = media.encoded->load();
  const PathStats stats = pair.host.stats();
  shared.session_stop->store(true);
  sender.abort();
  pair.runtime->block_on(timeout(2s, sender.join()));
  capture.join();

  // Unpaced, the capture thread makes 15 pictures a second while the link
  // carries about four: it runs ahead only by what the channel and the
  // sender hold.
  EXPECT_LE(captures, static_cast<int>(FRAMES + FRAME_CHANNEL_CAPACITY) + 4) << longest_queue;
  EXPECT_LE(longest_queue, 4 * FRAME_SIZE);
  // Every frame made was sent: none dropped from a full queue (and so none
  // held back for a keyframe), each taken by the sender.
  EXPECT_EQ(stats.datagrams_shed, 0u) << encoded << " encoded";
  ASSERT_FALSE(frame_ids.empty());
  EXPECT_GE(static_cast<int>(*frame_ids.rbegin()),
            encoded - static_cast<int>(FRAME_CHANNEL_CAPACITY) - 2);
  // It told rate control that frames waited.
  EXPECT_GT(longest_queue_delay, 33ms);
}

// Notes the frame id of one video chunk, and whether it is the first chunk
// of a keyframe.
void note_chunk(std::span<const std::uint8_t> datagram, std::set<std::uint32_t>& ids,
                std::set<std::uint32_t>& keyframes) {
  const auto header = VideoChunkHeader::parse(datagram);
  ASSERT_TRUE(header);
  ids.insert(header->frame_id);
  const std::size_t h264 = VIDEO_CHUNK_HEADER_LEN + VIDEO_FRAME_HEADER_LEN;
  if (header->chunk_index == 0 && datagram.size() > h264 && contains_keyframe(datagram.subspan(h264)))
    keyframes.insert(header->frame_id);
}

struct SeenFrames {
  std::set<std::uint32_t> ids;
  std::set<std::uint32_t> keyframes;
};

// What the viewer receives until frame `last` has come (or nothing more
// does).
SeenFrames read_until(Pair& pair, std::uint32_t last) {
  SeenFrames seen;
  for (;;) {
    auto got = pair.runtime->block_on(timeout(30s, pair.viewer.read_datagram()));
    if (!got || !*got) break;
    note_chunk(**got, seen.ids, seen.keyframes);
    if (seen.ids.contains(last)) break;
  }
  return seen;
}

// A sender over a link the test can take down (`lossy->outage`), judging
// staleness by a clock the test drives (`now`).
struct DrivenSender {
  using Clock = std::chrono::steady_clock;

  DrivenSender() {
    pair = connect_over([&](std::unique_ptr<DatagramSocket> udp) {
      auto made = std::make_shared<test::LossySocket>(std::move(udp));
      lossy = made.get();
      return made;
    });
    auto [tx, rx] = bounded_channel<EncodedFrame>(2);
    frames = std::move(tx);
    VideoSenderShared shared{keyframe_requested, nullptr, feedback};
    shared.clock = [now = now] { return Clock::time_point(Clock::duration(now->load())); };
    task = spawn(pair.runtime->executor(), send_video_datagrams(pair.host, std::move(rx),
                                                                std::make_shared<std::atomic<bool>>(false), shared));
  }
  // Takes the link down; the path as it was then.
  PathStats take_down() {
    lossy->outage = true;
    return pair.host.stats();
  }
  // What the congestion window still lets go.
  static std::size_t window_free(const PathStats& stats) {
    return stats.congestion_window - std::min(stats.congestion_window, stats.bytes_in_flight);
  }

  test::LossySocket* lossy = nullptr;  // owned by the pair
  Pair pair;
  std::shared_ptr<std::atomic<Clock::rep>> now =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  Sender<EncodedFrame> frames;
  std::shared_ptr<std::atomic<bool>> keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  // Counts what the sender has handed to the connection.
  std::shared_ptr<SendFeedback> feedback = std::make_shared<SendFeedback>();
  TaskHandle<void> task;
};

// The path goes down while frames wait behind a keyframe under way: once
// they are stale they are shed whole, the capture thread is asked for a
// keyframe, the deltas made meanwhile (which refer to the shed frames) are not
// sent, and the next keyframe is. The test drives the sender's clock, so
// nothing goes stale before both deltas wait in the queue, however slowly a
// loaded machine runs the sender.
TEST(VideoSender, ShedFramesAreFollowedByAKeyframe) {
  using Clock = DrivenSender::Clock;
  DrivenSender driven;
  auto& [lossy, pair, now, frames, keyframe_requested, feedback, task] = driven;

  // With the path down no acknowledgement comes, so the round trip and the
  // window stay as they are now: the sender takes each delta only while the
  // queue holds what it expects the path to drain in a frame interval.
  // Frame 1 fills the window and leaves about that much, less room for the
  // deltas, in the queue: under way, never shed. Being larger than that
  // allowance, it goes once.
  const PathStats before = driven.take_down();
  const std::size_t window_free = DrivenSender::window_free(before);
  constexpr std::size_t DELTA_BYTES = 2'000;  // two chunks
  const std::size_t allowance = send_queue_allowance(before, FRAME_INTERVAL);
  const std::size_t queued_behind =
      std::clamp<std::size_t>(allowance, 5 * 1'200, 4'000'000) - 4 * 1'200;
  const EncodedFrame made[] = {
      {padded(test::keyframe_bytes(1), window_free + queued_behind), 640, 480, std::nullopt},
      {padded(test::delta_bytes(2), DELTA_BYTES), 640, 480, std::nullopt},
      {padded(test::delta_bytes(3), DELTA_BYTES), 640, 480, std::nullopt},
  };
  const std::size_t payload = chunk_payload_size(pair.host.max_datagram_size());
  std::uint64_t bytes = 0;
  for (const EncodedFrame& frame : made) {
    for (const auto& datagram : fragment_video_frame(0, frame, payload)) bytes += datagram.size();
    ASSERT_TRUE(frames.blocking_send(EncodedFrame(frame)));
  }
  // Taking a frame off the channel comes before queueing its datagrams; what
  // the sender sends again of frame 1's packets lost before the outage is
  // not theirs.
  std::uint64_t queued = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        const SentTraffic sent = feedback->take_sent();
        return (queued += sent.bytes - sent.repair_bytes) >= bytes;
      },
      60s))
      << "the sender took no delta: queue " << pair.host.stats().send_queue_bytes
      << " bytes, allowance " << allowance;
  // Both deltas are queued now. Everything queued so far goes stale, and
  // nothing queued from here on.
  const Clock::time_point all_queued = Clock::now();
  now->store((all_queued + MAX_QUEUED_VIDEO_AGE + 1ns).time_since_epoch().count());

  ASSERT_TRUE(test::eventually([&] { return keyframe_requested->load(); }, 60s));
  // Both deltas, two chunks each.
  EXPECT_GE(pair.host.stats().datagrams_shed, 4u);
  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::delta_bytes(4), DELTA_BYTES), 640, 480, std::nullopt}));
  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::keyframe_bytes(5), 5'000), 640, 480, std::nullopt}));
  { auto close = std::move(frames); }
  lossy->outage = false;

  // The held-back delta takes no frame id: the keyframe comes right after
  // the shed frames' ids.
  const SeenFrames seen = read_until(pair, 4);
  EXPECT_EQ(seen.ids, (std::set<std::uint32_t>{1, 4}));
  EXPECT_TRUE(seen.keyframes.contains(4));
  EXPECT_TRUE(pair.runtime->block_on(timeout(10s, task.join())));
}

// A keyframe is taken while an older delta still waits in the queue; that
// delta goes stale and is shed. It is older than the keyframe, so the chain
// from the keyframe on is whole: the delta after the keyframe is sent, and
// no keyframe is asked for.
TEST(VideoSender, AShedFrameOlderThanTheKeyframeLeavesItsDeltasFlowing) {
  using Clock = DrivenSender::Clock;
  DrivenSender driven;
  auto& [lossy, pair, now, frames, keyframe_requested, feedback, task] = driven;

  // With the path down the round trip and the window stay as they are now,
  // and with them what the sender lets wait in its queue. Frame 1 (a delta,
  // which goes once) fills the window and leaves half of that in the queue:
  // under way, never shed. Each frame behind it takes a fifth, more than the
  // slack of the first figure, and leaves room for the next.
  const PathStats before = driven.take_down();
  const std::size_t window_free = DrivenSender::window_free(before);
  const std::size_t budget =
      std::clamp<std::size_t>(send_queue_allowance(before, FRAME_INTERVAL), 20'000, 4'000'000);
  const std::size_t BEHIND = budget / 2;
  const std::size_t FRAME_BYTES = budget / 5;
  const std::size_t SLACK = FRAME_BYTES / 2;
  const auto queued = [&](std::size_t bytes) {
    return test::eventually([&] { return pair.host.stats().send_queue_bytes >= bytes; }, 60s);
  };
  ASSERT_TRUE(frames.blocking_send(EncodedFrame{
      padded(test::delta_bytes(1), window_free + BEHIND), 640, 480, std::nullopt}));
  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::delta_bytes(2), FRAME_BYTES), 640, 480, std::nullopt}));
  ASSERT_TRUE(queued(BEHIND + SLACK)) << "the sender took no delta";
  // Everything queued so far goes stale at this reading of the clock, and
  // nothing queued from here on; the clock reads it only once the keyframe
  // is queued too.
  const Clock::time_point delta_queued = Clock::now();
  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::keyframe_bytes(3), FRAME_BYTES), 640, 480, std::nullopt}));
  ASSERT_TRUE(queued(BEHIND + FRAME_BYTES + SLACK)) << "the keyframe was not taken";
  now->store((delta_queued + MAX_QUEUED_VIDEO_AGE + 1ns).time_since_epoch().count());
  ASSERT_TRUE(test::eventually([&] { return pair.host.stats().datagrams_shed >= 2; }, 60s));

  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::delta_bytes(4), 2'000), 640, 480, std::nullopt}));
  { auto close = std::move(frames); }
  lossy->outage = false;

  const SeenFrames seen = read_until(pair, 4);
  EXPECT_EQ(seen.ids, (std::set<std::uint32_t>{1, 3, 4}));
  EXPECT_TRUE(seen.keyframes.contains(3));
  EXPECT_FALSE(keyframe_requested->load());
  EXPECT_TRUE(pair.runtime->block_on(timeout(10s, task.join())));
}

// A frame whose chunks the format cannot number is not sent. It takes no
// frame id, breaks the chain (so the delta after it is held back) and asks
// for a keyframe; the request it answered no longer keeps the viewer's next
// ones out.
TEST(VideoSender, AFrameTooLargeToNumberIsDroppedAndAKeyframeAskedFor) {
  test::Loopback net;
  auto [host, viewer] = net.connect();
  auto [frames, frames_rx] = bounded_channel<EncodedFrame>(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  auto feedback = std::make_shared<SendFeedback>();
  auto task = spawn(net.runtime().executor(),
                    send_video_datagrams(host, std::move(frames_rx), stop,
                                         VideoSenderShared{keyframe_requested, nullptr, feedback}));
  // The viewer's request went through: later ones wait for its keyframe.
  ASSERT_TRUE(feedback->keyframe_wanted(std::chrono::steady_clock::now()));
  ASSERT_FALSE(feedback->keyframe_wanted(std::chrono::steady_clock::now()));

  const std::size_t too_many = std::size_t{65'536} * CHUNK_PAYLOAD_MAX;
  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::keyframe_bytes(1), too_many), 640, 480, std::nullopt}));
  ASSERT_TRUE(test::eventually([&] { return keyframe_requested->load(); }, 60s));
  EXPECT_TRUE(test::eventually(
      [&] { return feedback->keyframe_wanted(std::chrono::steady_clock::now()); }, 60s));
  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::delta_bytes(2), 3'000), 640, 480, std::nullopt}));
  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::keyframe_bytes(3), 3'000), 640, 480, std::nullopt}));
  { auto close = std::move(frames); }

  // Read until the keyframe made after it: whatever went before it has come
  // by then.
  std::set<std::uint32_t> ids;
  std::set<std::uint32_t> keyframes;
  while (keyframes.empty()) {
    auto got = net.runtime().block_on(timeout(30s, viewer.read_datagram()));
    ASSERT_TRUE(got && *got) << "no keyframe came";
    note_chunk(**got, ids, keyframes);
  }
  EXPECT_EQ(ids, std::set<std::uint32_t>{1});
  EXPECT_EQ(keyframes, std::set<std::uint32_t>{1});
  EXPECT_TRUE(net.runtime().block_on(timeout(30s, task.join())));
}

// Loses every `every`th full-size packet the host sends: only video chunks
// are that large, and the two passes of a chunk are never that far apart.
class FullSizeLoss final : public DatagramSocket {
 public:
  FullSizeLoss(std::unique_ptr<DatagramSocket> inner, int every)
      : inner_(std::move(inner)), every_(every) {}

  Status send_packet(std::span<const std::uint8_t> packet,
                     const asio::ip::udp::endpoint& to) override {
    if (packet.size() >= 1'000 && ++full_ % every_ == 0) return ok_status();
    return inner_->send_packet(packet, to);
  }
  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override {
    return inner_->receive_packet(buffer, std::move(wake));
  }
  asio::ip::udp::endpoint local_address() const override { return inner_->local_address(); }

 private:
  std::unique_ptr<DatagramSocket> inner_;
  const int every_;
  std::atomic<int> full_{0};
};

// The viewer's reassembly, counting what it hands on and asks for.
class CountingSink final : public AssemblySink {
 public:
  OfferResult offer_frame(EncodedFrame frame) override {
    if (contains_keyframe(frame.data)) {
      keyframes++;
    } else if (keyframes > 0) {
      ++deltas;
    }
    return OfferResult::Taken;
  }
  void send_keyframe_request() override {
    if (keyframes > 0) ++requests;
  }
  int keyframes = 0;
  int deltas = 0;   // after the first keyframe
  int requests = 0; // after the first keyframe
};

// On a path that loses packets, the chunks it lost go again: the viewer
// holds each frame for them and decodes every delta without asking for a
// keyframe. The repair costs the path about what it lost, and is reported as
// what it is.
TEST(VideoSender, OnALosingPathLostChunksGoAgainAndEveryFrameArrives) {
  Pair pair = connect_over([](std::unique_ptr<DatagramSocket> udp) {
    return std::make_shared<FullSizeLoss>(std::move(udp), 7);
  });
  auto [frames, frames_rx] = bounded_channel<EncodedFrame>(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto feedback = std::make_shared<SendFeedback>();
  auto task = spawn(pair.runtime->executor(),
                    send_video_datagrams(pair.host, std::move(frames_rx), stop,
                                         VideoSenderShared{nullptr, nullptr, feedback}));
  // Deltas of four full chunks and a short one.
  constexpr std::size_t DELTA_BYTES = 5'000;
  constexpr int DELTAS = 20;
  std::atomic<bool> viewer_done{false};
  std::thread feed([&, frames = std::move(frames)]() mutable {
    // Until the host has found packets lost, the deltas go once.
    for (std::uint8_t i = 0; pair.host.stats().lost_packets == 0; ++i) {
      if (!frames.blocking_send(EncodedFrame{padded(test::delta_bytes(i), DELTA_BYTES), 640, 480, std::nullopt}))
        return;
      std::this_thread::sleep_for(5ms);
    }
    (void)frames.blocking_send(
        EncodedFrame{padded(test::keyframe_bytes(1), 3'000), 640, 480, std::nullopt});
    for (int i = 0; i < DELTAS; ++i) {
      std::this_thread::sleep_for(FRAME_INTERVAL);
      (void)frames.blocking_send(EncodedFrame{
          padded(test::delta_bytes(static_cast<std::uint8_t>(i)), DELTA_BYTES), 640, 480, std::nullopt});
    }
    // The channel stays open, as a session's does, while repairs may still go.
    while (!viewer_done.load()) std::this_thread::sleep_for(5ms);
  });

  CountingSink sink;
  FrameAssembly assembly(FrameAssembly::Clock::now());
  // Repairs on a loaded machine may come late; the test is about whether they come.
  assembly.set_repair_wait(30s);
  while (sink.deltas < DELTAS) {
    auto got = pair.runtime->block_on(timeout(5s, pair.viewer.read_datagram()));
    if (!got || !*got) break;
    (void)assembly.on_datagram(**got, FrameAssembly::Clock::now(), sink);
  }
  viewer_done = true;
  feed.join();
  EXPECT_EQ(sink.keyframes, 1);
  EXPECT_EQ(sink.deltas, DELTAS);
  EXPECT_EQ(sink.requests, 0);
  EXPECT_GT(pair.host.stats().lost_packets, 0u);
  // Every datagram is in what was reported sent, the repairs among them; one
  // full chunk in seven lost costs about a seventh again, not a second copy.
  const SentTraffic sent = feedback->take_sent();
  EXPECT_GT(sent.repair_bytes, 0u);
  EXPECT_LT(sent.repair_bytes, sent.bytes / 3);
  EXPECT_GT(sent.bytes, sent.repair_bytes + DELTAS * DELTA_BYTES);
  EXPECT_GT(sent.datagrams, std::uint64_t{DELTAS} * 5);
  stop->store(true);
  task.abort();
  pair.runtime->block_on(timeout(10s, task.join()));
}

// Passes every full-size packet the host sends until `filled` is set, then
// loses every other one, as a bottleneck does when the rate far exceeds it.
class FillingLink final : public DatagramSocket {
 public:
  explicit FillingLink(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}

  Status send_packet(std::span<const std::uint8_t> packet,
                     const asio::ip::udp::endpoint& to) override {
    if (filled.load() && packet.size() >= 1'000 && ++full_ % 2 == 0) return ok_status();
    return inner_->send_packet(packet, to);
  }
  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override {
    return inner_->receive_packet(buffer, std::move(wake));
  }
  asio::ip::udp::endpoint local_address() const override { return inner_->local_address(); }

  std::atomic<bool> filled{false};

 private:
  std::unique_ptr<DatagramSocket> inner_;
  std::atomic<int> full_{0};
};

// A path that starts losing half of every frame is full, not lossy: the
// sender sends nothing again, tells rate control at once, and asks for the
// keyframe that mends the chain only once the target has come down, so that
// it is made for the path as it is now. The sender's clock stands still, so
// only the fall of the target can let the request go.
TEST(VideoSender, APathThatFillsUpGetsAKeyframeOnceTheRateFalls) {
  FillingLink* link = nullptr;
  Pair pair = connect_over([&](std::unique_ptr<DatagramSocket> udp) {
    auto made = std::make_shared<FillingLink>(std::move(udp));
    link = made.get();
    return made;
  });
  auto [frames, frames_rx] = bounded_channel<EncodedFrame>(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto feedback = std::make_shared<SendFeedback>();
  auto target = std::make_shared<std::atomic<std::uint32_t>>(6'000'000);
  auto keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  VideoSenderShared shared{keyframe_requested, target, feedback};
  const auto standing = std::chrono::steady_clock::now();
  shared.clock = [standing] { return standing; };
  auto task = spawn(pair.runtime->executor(),
                    send_video_datagrams(pair.host, std::move(frames_rx), stop, shared));
  constexpr std::size_t DELTA_BYTES = 24'000;  // twenty full chunks and more
  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::keyframe_bytes(1), 3'000), 640, 480, std::nullopt}));
  link->filled = true;
  bool filled = false;
  for (std::uint8_t i = 2; i < 200 && !filled; ++i) {
    ASSERT_TRUE(frames.blocking_send(
        EncodedFrame{padded(test::delta_bytes(i), DELTA_BYTES), 640, 480, std::nullopt}));
    filled = test::eventually([&] { return feedback->path_filled_pending(); }, 100ms);
  }
  ASSERT_TRUE(filled) << "lost " << pair.host.stats().lost_packets;
  (void)feedback->take_sent();
  // Every packet sent so far is acknowledged or declared lost (the path's
  // last losses may have come in with the ones that showed it full); none
  // of them goes again, and no keyframe is asked for while the target stands.
  ASSERT_TRUE(test::eventually([&] { return pair.host.stats().bytes_in_flight == 0; }, 30s));
  EXPECT_FALSE(keyframe_requested->load());
  EXPECT_EQ(feedback->take_sent().repair_bytes, 0u);
  target->store(2'000'000);
  EXPECT_TRUE(test::eventually([&] { return keyframe_requested->load(); }, 30s));
  stop->store(true);
  { auto close = std::move(frames); }
  EXPECT_TRUE(pair.runtime->block_on(timeout(10s, task.join())));
}

// Through the relay's tunnel a slow uplink backs up the relay connection,
// not the session's own: while that carrier's queue holds more than the path
// drains in a frame interval the sender takes no frame, and once it has
// drained the frames flow.
TEST(VideoSender, ABackedUpCarrierHoldsTheSenderBack) {
  constexpr double RATE = 10'000;  // bytes per second
  Pair carrier = connect_over([&](std::unique_ptr<DatagramSocket> udp) {
    return std::make_shared<SlowLink>(std::move(udp), RATE, static_cast<std::size_t>(RATE * 0.3));
  });
  Pair pair = connect_over([](std::unique_ptr<DatagramSocket> udp) {
    return std::shared_ptr<DatagramSocket>(std::move(udp));
  });
  const std::vector<std::uint8_t> filler(1'000, 0x33);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(carrier.host.send_datagram(filler), DatagramSend::Sent);
  // Once the round trip shows the slow link, the queue is more than it drains
  // in a frame interval.
  ASSERT_TRUE(test::eventually(
      [&] {
        const PathStats stats = carrier.host.stats();
        return stats.send_queue_bytes > send_queue_allowance(stats, FRAME_INTERVAL);
      },
      60s));

  auto [frames, frames_rx] = bounded_channel<EncodedFrame>(2);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn(pair.runtime->executor(),
                    send_video_datagrams(pair.host, std::move(frames_rx), stop,
                                         VideoSenderShared{nullptr, nullptr, nullptr, carrier.host}));
  ASSERT_TRUE(frames.blocking_send(
      EncodedFrame{padded(test::keyframe_bytes(1), 3'000), 640, 480, std::nullopt}));
  auto held = pair.runtime->block_on(timeout(1s, pair.viewer.read_datagram()));
  EXPECT_FALSE(held) << "a frame left while the carrier was backed up";

  // What the tunnel pump does with packets that waited too long.
  (void)carrier.host.shed_datagrams(0ms);
  auto got = pair.runtime->block_on(timeout(30s, pair.viewer.read_datagram()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(VideoChunkHeader::parse(**got)->frame_id, 1u);

  { auto close = std::move(frames); }
  EXPECT_TRUE(pair.runtime->block_on(timeout(30s, task.join())));
}

}  // namespace
}  // namespace vesk

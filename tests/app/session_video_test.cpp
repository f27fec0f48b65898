// The viewer session's datagram loop over real loopback datagrams, with a
// scripted host: reassembly, keyframe recovery after a loss and the decoder
// queue's back-pressure.

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/src/protocol/framing.h"
#include "app/src/protocol/peer_text.h"
#include "app/src/protocol/video_datagram.h"
#include "app/src/viewer/viewer_session.h"
#include "hwvideo/src/encode/h264_encoder.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

class ViewerVideoTest : public ::testing::Test {
 protected:
  // Runs the real viewer session and answers its login as a host would.
  void start() {
    auto [host_end, viewer_end] = net.connect();
    host = std::move(host_end);
    // The decoder thread may outlive the fixture: the repaint count must too.
    auto parts = make_viewer_parts([repaints = repaints] { ++*repaints; });
    handle.emplace(std::move(parts.handle));
    shared = parts.shared;
    viewer = spawn(net.runtime().executor(), run_viewer_session(std::move(viewer_end), "123456", "pc", shared,
                                                                std::move(parts.input_rx), doubles.viewer_media()));
    net.runtime().block_on([this]() -> asio::awaitable<void> {
      auto stream = co_await host.accept_bi();
      EXPECT_TRUE(stream);
      auto hello = co_await read_frame(stream->recv);
      EXPECT_TRUE(hello);
      auto auth = co_await read_frame(stream->recv);
      EXPECT_TRUE(auth && std::get_if<Message::Auth>(&auth->value)->password == "123456");
      const Message ok{Message::AuthResult{true, "tamam"}};
      EXPECT_TRUE(co_await write_frame(stream->send, ok));
      const Message monitors{Message::MonitorList{{{1, "Ekran", 640, 480, true}}}};
      EXPECT_TRUE(co_await write_frame(stream->send, monitors));
      session_stream = std::move(stream).value();
    }());
  }
  void send_frame(std::uint32_t id, const std::vector<std::uint8_t>& h264, std::optional<std::size_t> skip = {},
                  std::size_t piece = 8) {
    const auto datagrams = fragment_video_frame(id, EncodedFrame{h264, 640, 480, CursorPos{0.5f, 0.5f}}, piece);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (i != skip) {
        EXPECT_EQ(host.send_datagram(datagrams[i]), DatagramSend::Sent);
      }
    }
  }
  bool decoded(std::uint8_t index) {
    return test::eventually([&] { return decoded_indexes().contains(index); });
  }
  std::set<int> decoded_indexes() {
    std::set<int> out;
    for (const auto& line : doubles.journal->lines()) {
      const auto at = line.find("index ");
      if (line.starts_with("decode") && at != std::string::npos) out.insert(std::stoi(line.substr(at + 6)));
    }
    return out;
  }
  // The decoder thread publishes the status after the picture.
  bool eventually_status(const ViewerStatus& wanted) {
    return test::eventually([&] { return shared.status->get() == wanted; });
  }
  std::vector<std::uint8_t> next_host_datagram() {
    auto got = net.runtime().block_on(timeout(5s, host.read_datagram()));
    if (!got || !*got) return {};
    return std::move(*got).value();
  }
  void TearDown() override {
    if (handle) handle->stop->store(true);
    net.runtime().block_on(timeout(5s, viewer.join()));
  }

  test::Loopback net;
  test::MediaDoubles doubles;
  Connection host;
  std::optional<BiStream> session_stream;
  std::optional<ViewerHandle> handle;
  ViewerShared shared;
  TaskHandle<Status> viewer;
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ViewerVideoTest, LossWaitsForKeyframeAndAsksForOne) {
  start();
  send_frame(1, test::keyframe_bytes(1));
  ASSERT_TRUE(eventually_status(ViewerStatus::zividaved(640, 480)));
  EXPECT_EQ(shared.frame_buffer->get().cursor, (CursorPos{0.5f, 0.5f}));

  send_frame(2, test::delta_bytes(2), 1);  // one chunk lost
  send_frame(3, test::delta_bytes(3));      // shows the gap; held, then dropped with it
  // No repair comes and no datagram follows: the loop's timer gives the frame up.
  EXPECT_EQ(next_host_datagram(), keyframe_request_datagram());
  send_frame(4, test::keyframe_bytes(4));
  ASSERT_TRUE(decoded(4));
  send_frame(5, test::delta_bytes(5));
  ASSERT_TRUE(decoded(5));
  EXPECT_EQ(decoded_indexes(), (std::set<int>{1, 4, 5}));
}

TEST_F(ViewerVideoTest, FullDecoderQueueDropsAndAsksForKeyframe) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  doubles.decoder_gate = [open] { return open->load(); };
  start();
  // One frame in the decoder, two queued, the rest find the queue full; the
  // first of them is offered again until the repair wait has passed.
  send_frame(1, test::keyframe_bytes(1));
  for (std::uint32_t id = 2; id <= 5; ++id)
    send_frame(id, test::delta_bytes(static_cast<std::uint8_t>(id)));
  EXPECT_EQ(next_host_datagram(), keyframe_request_datagram());
  open->store(true);
  // Once frame 2 is through, the queue has room again whichever frames got in.
  ASSERT_TRUE(decoded(2));
  send_frame(6, test::delta_bytes(6));  // still waiting for a keyframe: dropped
  send_frame(7, test::keyframe_bytes(7));
  ASSERT_TRUE(decoded(7));
  EXPECT_FALSE(decoded_indexes().contains(6));
}

TEST_F(ViewerVideoTest, HostCloseEndsTheSessionWithSuccess) {
  start();
  host.close(0, "bitti");
  auto result = net.runtime().block_on(timeout(5s, viewer.join()));
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(**result);
}

// A real keyframe whose SPS announces `w` × `h`.
std::vector<std::uint8_t> real_keyframe(std::uint32_t w, std::uint32_t h) {
  auto encoder = create_h264_encoder(w, h, 15, 1'000'000);
  EXPECT_TRUE(encoder.ok());
  if (!encoder.ok()) return {};
  auto packets = (*encoder)->encode(std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x40));
  std::vector<std::uint8_t> out;
  if (packets.ok()) {
    for (const auto& p : *packets) out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST_F(ViewerVideoTest, PicturesBeyondTheMonitorAreRefusedAskedForThenEndTheSession) {
  // The host announced one 640 × 480 monitor.
  const auto oversized = real_keyframe(1280, 720);
  ASSERT_FALSE(oversized.empty());
  start();
  send_frame(1, test::keyframe_bytes(1));
  ASSERT_TRUE(decoded(1));

  // Refused before the decoder, and a keyframe asked for.
  send_frame(2, oversized, {}, 1200);
  EXPECT_EQ(next_host_datagram(), keyframe_request_datagram());
  send_frame(3, test::keyframe_bytes(3));
  ASSERT_TRUE(decoded(3));
  EXPECT_EQ(decoded_indexes(), (std::set<int>{1, 3}));
  EXPECT_EQ(shared.status->get(), ViewerStatus::zividaved(640, 480));

  // Sent again each time a keyframe is asked for: the session ends, saying why.
  std::uint32_t id = 4;
  for (int refused = 1; refused < REFUSED_KEYFRAMES_BEFORE_END; ++refused) {
    send_frame(id++, oversized, {}, 1200);
    EXPECT_EQ(next_host_datagram(), keyframe_request_datagram());
    EXPECT_FALSE(viewer.is_finished());
  }
  send_frame(id, oversized, {}, 1200);
  auto result = net.runtime().block_on(timeout(5s, viewer.join()));
  ASSERT_TRUE(result && *result);
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().message(), OVERSIZED_PICTURES);
  EXPECT_NE((**result).error().describe().find("1280×720"), std::string::npos) << (**result).error().describe();
  EXPECT_EQ(decoded_indexes(), (std::set<int>{1, 3}));
}

TEST_F(ViewerVideoTest, MonitorsAnnouncedMidSessionWidenTheBound) {
  const auto grown = real_keyframe(1280, 720);
  ASSERT_FALSE(grown.empty());
  start();
  send_frame(1, test::keyframe_bytes(1));
  ASSERT_TRUE(decoded(1));

  // The host's screen grew: it announces its monitors anew, then sends
  // pictures of the new size. One may overtake the announcement and be
  // refused; the host is then asked for another.
  net.runtime().block_on([this]() -> asio::awaitable<void> {
    const Message grew{Message::MonitorList{{{1, "Ekran", 1280, 720, true}}}};
    EXPECT_TRUE(co_await write_frame(session_stream->send, grew));
  }());
  const auto shown = [&] { return eventually_status(ViewerStatus::zividaved(1280, 720)); };
  bool shown_grown = false;
  for (int tries = 1; tries < REFUSED_KEYFRAMES_BEFORE_END && !shown_grown; ++tries) {
    const auto datagrams = fragment_video_frame(static_cast<std::uint32_t>(1 + tries),
                                                EncodedFrame{grown, 1280, 720, std::nullopt}, 1200);
    for (const auto& d : datagrams) EXPECT_EQ(host.send_datagram(d), DatagramSend::Sent);
    shown_grown = shown();
  }
  EXPECT_TRUE(shown_grown) << shared.status->get().text;
  EXPECT_FALSE(viewer.is_finished());
}

TEST_F(ViewerVideoTest, HostWithholdingInputCreditLeavesTheQueueBounded) {
  // The host never reads the input stream, so it grants no further credit.
  start();
  const InputEvent text{InputEvent::Text{std::string(4000, 'a')}};
  std::size_t sent = 0;
  TrySend last = TrySend::Sent;
  // Far more than the stream window and the queue together, unless bounded.
  for (; sent < 100'000 && last == TrySend::Sent; ++sent) {
    last = handle->input_tx.try_send(text);
    if (last == TrySend::Sent && sent % 64 == 0) std::this_thread::sleep_for(1ms);  // lets the input task write
  }
  EXPECT_EQ(last, TrySend::Full) << "after " << sent << " events";
  EXPECT_LT(sent, 2 * VIEWER_INPUT_QUEUE_CAPACITY);

  // Video still flows.
  send_frame(1, test::keyframe_bytes(1));
  ASSERT_TRUE(decoded(1));
}

// The viewer's login against a host that answers with `answer` (a whole
// frame, length included): the session's result.
Status viewer_login_answered_with(std::vector<std::uint8_t> answer) {
  test::Loopback net;
  test::MediaDoubles doubles;
  auto [host, viewer_end] = net.connect();
  auto parts = make_viewer_parts([] {});
  auto viewer = spawn(net.runtime().executor(), run_viewer_session(std::move(viewer_end), "123456", "pc", parts.shared,
                                                                   std::move(parts.input_rx), doubles.viewer_media()));
  // Kept open until the viewer has read the answer.
  std::optional<BiStream> stream;
  net.runtime().block_on([&]() -> asio::awaitable<void> {
    auto accepted = co_await host.accept_bi();
    EXPECT_TRUE(accepted);
    stream.emplace(std::move(accepted).value());
    EXPECT_TRUE(co_await read_frame(stream->recv));
    EXPECT_TRUE(co_await read_frame(stream->recv));
    EXPECT_TRUE(co_await stream->send.write_all(answer));
  }());
  auto result = net.runtime().block_on(timeout(10s, viewer.join()));
  parts.handle.stop->store(true);
  if (!result || !*result) return Error("viewer session did not end");
  return std::move(**result);
}

std::vector<std::uint8_t> framed(const Message& message) {
  auto body = encode_message(message);
  EXPECT_TRUE(body.ok());
  const auto len = static_cast<std::uint32_t>(body->size());
  std::vector<std::uint8_t> out(4 + body->size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  std::copy(body->begin(), body->end(), out.begin() + 4);
  return out;
}

TEST(ViewerLogin, HostsRefusalReasonIsCappedOnReceipt) {
  constexpr std::size_t CAP = MAX_HOST_REASON_BYTES;
  struct Case {
    std::string reason;
    std::string kept;
  };
  const Case cases[] = {
      {"şifre hatalı", "şifre hatalı"},
      {std::string(CAP, 'x'), std::string(CAP, 'x')},
      {std::string(60'000, 'x'), std::string(CAP - 3, 'x') + "…"},
      // A two-byte character across the cut goes whole.
      {std::string(CAP - 4, 'x') + "şyyy", std::string(CAP - 4, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason.size());
    const Status result = viewer_login_answered_with(framed(Message{Message::AuthResult{false, c.reason}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "kimlik doğrulama başarısız: " + c.kept);
  }
}

TEST(ViewerLogin, AnswersAboveTheLoginFrameLimitAreNotRead) {
  // A reason that makes the frame one byte longer than a host reads at login.
  const std::size_t fields = 4 + 1 + 8;
  const Message answer{Message::AuthResult{false, std::string(MAX_LOGIN_FRAME_LEN + 1 - fields, 'x')}};
  const Status result = viewer_login_answered_with(framed(answer));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), fmt::format("çerçeve çok büyük: {}", MAX_LOGIN_FRAME_LEN + 1));
}

}  // namespace
}  // namespace vesk

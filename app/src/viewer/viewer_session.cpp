#include "app/src/viewer/viewer_session.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "app/src/protocol/frame_assembly.h"
#include "app/src/protocol/framing.h"
#include "app/src/protocol/peer_text.h"
#include "app/src/protocol/video_datagram.h"
#include "app/src/viewer/decoder_thread.h"
#include "app/src/viewer/host_screens.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/worker_thread.h"

namespace vesk {
namespace {

// The datagram step's outputs: the decoder queue and keyframe requests.
// Pictures beyond the bound are refused here, before the decoder sees them.
class QueueSink final : public AssemblySink {
 public:
  QueueSink(Sender<EncodedFrame>& queue, Connection& connection, SharedPictureBound bound)
      : queue_(queue), connection_(connection), bound_(std::move(bound)) {}

  OfferResult offer_frame(EncodedFrame frame) override {
    AnnouncedSize announced = announced_size(frame.data);
    const bool has_sps = announced.unreadable || announced.largest.has_value();
    // An SPS that cannot be read, or of a format not decoded here, goes on:
    // the decoder refuses it before libavcodec reads it.
    announced.unreadable = false;
    announced.unsupported.reset();
    if (auto why = bound_->get().refusal(announced)) {
      // The host is asked for a keyframe after each refusal: the first
      // pictures of a grown screen may overtake the monitor list announced
      // with them. A host that goes on sending them ends the session.
      if (++refused_ >= REFUSED_KEYFRAMES_BEFORE_END) {
        ended_ = Error(*why).context(OVERSIZED_PICTURES);
        return OfferResult::Closed;
      }
      log::net().warn("görüntü reddedildi: {}", *why);
      return OfferResult::Refused;  // dropped; the assembly waits for a keyframe and asks for one
    }
    if (has_sps) refused_ = 0;
    switch (queue_.try_send(std::move(frame))) {
      case TrySend::Sent: return OfferResult::Taken;
      case TrySend::Full: return OfferResult::Full;
      case TrySend::Closed: break;
    }
    // The decoder lets go of the queue before the session does only when it failed.
    ended_ = Error(DECODER_FAILED);
    return OfferResult::Closed;
  }
  void send_keyframe_request() override { (void)connection_.send_datagram(keyframe_request_datagram()); }

  // Why the session must end, when a refusal ended it.
  const std::optional<Error>& ended() const { return ended_; }

 private:
  Sender<EncodedFrame>& queue_;
  Connection& connection_;
  SharedPictureBound bound_;
  int refused_ = 0;  // pictures with an SPS refused in a row
  std::optional<Error> ended_;
};

// The datagram loop's reassembly, shared with its timer.
struct Reassembly {
  Reassembly(Sender<EncodedFrame>& queue, Connection& connection, SharedPictureBound bound)
      : assembly(FrameAssembly::Clock::now()), sink(queue, connection, std::move(bound)) {}
  std::mutex mutex;
  FrameAssembly assembly;
  QueueSink sink;
};

// Feeds every datagram to the reassembly until a read fails or the decoder
// queue is closed.
asio::awaitable<void> receive_video(Connection& connection, Reassembly& r) {
  for (;;) {
    auto datagram = co_await connection.read_datagram();
    if (!datagram) co_return;
    // A resent chunk comes about a round trip after its original.
    const auto wait = repair_wait(connection.stats().rtt);
    std::lock_guard lock(r.mutex);
    r.assembly.set_repair_wait(wait);
    if (!r.assembly.on_datagram(*datagram, FrameAssembly::Clock::now(), r.sink)) co_return;
  }
}

// Gives up held frames, retries a frame the decoder queue had no room for and
// repeats a keyframe request while waiting, even when no datagram arrives.
// Ends when the decoder queue is found closed, or with the datagram loop.
asio::awaitable<void> tick_reassembly(Reassembly& r) {
  for (;;) {
    co_await sleep(FRAME_ASSEMBLY_TICK);
    std::lock_guard lock(r.mutex);
    if (!r.assembly.tick(FrameAssembly::Clock::now(), r.sink)) co_return;
  }
}

// Reads what the host sends on the session stream after login: a host whose
// screen changes announces its monitors anew, and the bound follows them.
asio::awaitable<void> follow_monitor_lists(RecvStream stream, SharedPictureBound bound) {
  for (;;) {
    auto message = co_await read_frame(stream, MAX_LOGIN_FRAME_LEN);
    if (!message) co_return;
    const auto* list = std::get_if<Message::MonitorList>(&message->value);
    if (!list) continue;
    log::net().info("uzak monitör sayısı: {}", list->monitors.size());
    // Pictures of the earlier layout may still be on their way: the bound
    // widens, it never narrows.
    if (auto covered = bound_for(list->monitors)) bound->with([&](PictureBound& b) { b = b.covering(*covered); });
  }
}

// Fills `session_stream`, which the session keeps open until it ends, and
// `bound` from the host's monitor list. The host's answers are read with the
// host's own limit for login messages.
asio::awaitable<Status> log_in(Connection& connection, const std::string& password, const std::string& device_name,
                               const ViewerShared& shared, std::optional<BiStream>& session_stream,
                               Guarded<PictureBound>& bound) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return std::move(opened).error();
  auto& stream = session_stream.emplace(std::move(opened).value());
  // Named, not temporaries: GCC 12 destroys temporaries in co_await twice.
  const Message hello{Message::Hello{PROTOCOL_VERSION, Role::Viewer, device_name}};
  VESK_CO_TRY(co_await write_frame(stream.send, hello));
  shared.status->set(ViewerStatus::authenticating());
  const Message auth{Message::Auth{password}};
  VESK_CO_TRY(co_await write_frame(stream.send, auth));

  VESK_CO_TRY_ASSIGN(Message answer, co_await read_frame(stream.recv, MAX_LOGIN_FRAME_LEN));
  const auto* result = std::get_if<Message::AuthResult>(&answer.value);
  if (!result) co_return Error("beklenmeyen mesaj (auth)");
  if (!result->ok) {
    co_return Error(
        fmt::format("kimlik doğrulama başarısız: {}", capped_peer_text(result->reason, MAX_HOST_REASON_BYTES)));
  }

  VESK_CO_TRY_ASSIGN(Message next, co_await read_frame(stream.recv, MAX_LOGIN_FRAME_LEN));
  if (const auto* list = std::get_if<Message::MonitorList>(&next.value)) {
    log::net().info("uzak monitör sayısı: {}", list->monitors.size());
    if (auto covered = bound_for(list->monitors)) bound.set(*covered);
  }
  co_return ok_status();
}

}  // namespace

asio::awaitable<void> watch_viewer_stop(std::shared_ptr<std::atomic<bool>> stop, Connection connection) {
  for (;;) {
    if (stop->load()) {
      connection.close(0, "kullanici kesti");
      co_return;
    }
    co_await sleep(VIEWER_STOP_POLL_INTERVAL);
  }
}

asio::awaitable<void> send_input_events(Connection connection, Receiver<InputEvent> input_rx) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return;
  while (auto event = co_await input_rx.receive()) {
    const Message input{Message::Input{std::move(*event)}};
    if (!co_await write_frame(*stream, input)) break;
  }
  (void)stream->finish();
}

asio::awaitable<Status> run_viewer_session(Connection connection, std::string password, std::string device_name,
                                           ViewerShared shared, Receiver<InputEvent> input_rx, ViewerMedia media) {
  const auto executor = co_await asio::this_coro::executor;
  spawn(executor, watch_viewer_stop(shared.stop, connection));

  std::optional<BiStream> session_stream;
  auto bound = std::make_shared<Guarded<PictureBound>>(PictureBound::unannounced());
  VESK_CO_TRY(co_await log_in(connection, password, device_name, shared, session_stream, *bound));

  const auto input_task = spawn(executor, send_input_events(connection, std::move(input_rx)));
  const auto monitors_task = spawn(executor, follow_monitor_lists(std::move(session_stream->recv), bound));
  auto [queue, queue_rx] = bounded_channel<EncodedFrame>(DECODER_QUEUE_CAPACITY);
  start_worker([frames = std::move(queue_rx), shared, media = std::move(media)]() mutable {
    decoder_thread(std::move(frames), shared, std::move(media));
  }, [](const std::string& what) { log::net().error("çözücü iş parçacığı çöktü: {}", what); });

  Reassembly reassembly(queue, connection, bound);
  auto ended = co_await first_of(receive_video(connection, reassembly), tick_reassembly(reassembly));
  (void)ended;

  { auto release = std::move(queue); }
  input_task.abort();
  monitors_task.abort();
  connection.close(0, "bitti");
  if (const auto& why = reassembly.sink.ended()) co_return *why;
  co_return ok_status();
}

}  // namespace vesk

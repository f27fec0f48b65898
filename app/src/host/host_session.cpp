#include "app/src/host/host_session.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <optional>
#include <thread>

#include "app/src/host/adapt_bitrate.h"
#include "app/src/host/capture_encode.h"
#include "app/src/host/peer_text.h"
#include "app/src/host/rate_control.h"
#include "app/src/host/session_password.h"
#include "app/src/host/video_sender.h"
#include "app/src/input/input_injector.h"
#include "app/src/protocol/framing.h"
#include "audit/src/audit_error.h"
#include "base/log.h"
#include "base/runtime.h"

namespace vesk {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// A viewer that logged in: its name and the session stream.
struct Login {
  std::string device_name;
  BiStream stream;
};

// Ends the stream and gives the peer a short while to read the answer and
// close; without this the answer can be lost with the connection.
asio::awaitable<void> deliver_refusal(Connection& connection, SendStream& stream,
                                      std::chrono::steady_clock::duration linger) {
  (void)stream.finish();
  co_await timeout(linger, connection.closed());
}

// Steps 2 to 5 of the session: none when the session ends here with success.
asio::awaitable<Result<std::optional<Login>>> log_in(Connection& connection, const std::string& peer_label,
                                                     const std::string& password_hash, SharedAuditLog& audit_log,
                                                     const HostSessionOptions& options) {
  VESK_CO_TRY_ASSIGN(BiStream stream, co_await connection.accept_bi());
  VESK_CO_TRY_ASSIGN(Message first, co_await read_frame(stream.recv));
  const auto* hello = std::get_if<Message::Hello>(&first.value);
  if (!hello || hello->version != PROTOCOL_VERSION || hello->role == Role::Host) {
    // Named, not a temporary: GCC 12 destroys temporaries in co_await twice.
    const Message refusal{Message::AuthResult{false, "uyumsuz sürüm/rol"}};
    VESK_CO_TRY(co_await write_frame(stream.send, refusal));
    co_await deliver_refusal(connection, stream.send, options.refusal_linger);
    co_return std::optional<Login>();
  }
  std::string device_name = hello->device_name;

  VESK_CO_TRY_ASSIGN(Message second, co_await read_frame(stream.recv));
  const auto* auth = std::get_if<Message::Auth>(&second.value);
  if (!auth) co_return std::optional<Login>();
  // A guessing source waits before each check; a viewer that leaves
  // meanwhile gets no check at all.
  LoginThrottle& throttle = *options.login_throttle;
  const std::string source = login_source(peer_label);
  if (const auto wait = throttle.wait_before_check(source); wait > std::chrono::steady_clock::duration::zero()) {
    auto waiting = timeout(wait, connection.closed());
    const std::optional<CloseReason> left = co_await std::move(waiting);
    if (left) co_return std::optional<Login>();
  }
  const bool ok = session_password_matches(password_hash, auth->password);
  if (ok) {
    throttle.succeeded(source);
  } else {
    throttle.failed(source);
  }
  const Message answer{Message::AuthResult{ok, ok ? "tamam" : "şifre hatalı"}};
  VESK_CO_TRY(co_await write_frame(stream.send, answer));
  if (!ok) {
    log::net().info("kimlik doğrulama reddedildi: {} ({})", printable_peer_text(device_name), peer_label);
    append_audit_event(audit_log, AuditEvent::AuthFailed{peer_label, "şifre hatalı"});
    co_await deliver_refusal(connection, stream.send, options.refusal_linger);
    co_return std::optional<Login>();
  }
  co_return std::optional<Login>(Login{std::move(device_name), std::move(stream)});
}

// Completes when the host is stopped or the login grace period has passed.
asio::awaitable<void> login_bounds(Flag stop, std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!stop->load() && std::chrono::steady_clock::now() < deadline) {
    co_await sleep(std::min<std::chrono::steady_clock::duration>(HOST_WATCH_INTERVAL,
                                                                 deadline - std::chrono::steady_clock::now()));
  }
}

const MonitorInfo& shared_monitor(const std::vector<MonitorInfo>& monitors) {
  for (const auto& m : monitors) {
    if (m.is_primary) return m;
  }
  return monitors.front();
}

}  // namespace

std::string make_session_id(std::chrono::system_clock::time_point now, std::uint16_t viewer_port) {
  return fmt::format("{}-{}", unix_millis(now), viewer_port);
}

void append_audit_event(SharedAuditLog& audit_log, AuditEvent event) {
  auto written = audit_log.record(std::move(event));
  if (!written) log::net().warn("denetim izine yazılamadı: {}", format_audit_error(written.error()));
}

asio::awaitable<void> drain_control_stream(RecvStream stream, Flag session_stop) {
  for (;;) {
    auto message = co_await read_frame(stream);
    if (!message) co_return;
    if (std::holds_alternative<Message::Bye>(message->value)) co_return;
    if (session_stop->load()) co_return;
  }
}

asio::awaitable<void> forward_input_events(Connection connection, Sender<InputEvent> events, Flag session_stop) {
  auto stream = co_await connection.accept_uni();
  if (!stream) co_return;
  for (;;) {
    auto message = co_await read_frame(*stream);
    if (!message) co_return;
    if (auto* input = std::get_if<Message::Input>(&message->value)) {
      // Waits while the injection thread is behind, which holds the viewer
      // back on its stream instead of queueing without bound.
      auto sending = events.send(std::move(input->event));
      const bool sent = co_await std::move(sending);
      if (!sent) co_return;
    } else if (std::holds_alternative<Message::Bye>(message->value)) {
      co_return;
    }
    if (session_stop->load()) co_return;
  }
}

asio::awaitable<Status> run_host_session(std::string peer_label, Connection connection, std::string password_hash,
                                         std::shared_ptr<SharedAuditLog> audit_log,
                                         std::shared_ptr<Guarded<HostStatus>> status, Flag stop,
                                         HostSessionOptions options) {
  const std::string session_id = make_session_id(std::chrono::system_clock::now(), connection.remote_address().port());

  auto raced = co_await first_of(log_in(connection, peer_label, password_hash, *audit_log, options),
                                 login_bounds(stop, options.login_grace));
  // The host was stopped or the viewer stayed silent: nothing to record.
  if (raced.index() == 1) co_return ok_status();
  auto login = std::move(std::get<0>(raced));
  if (!login) co_return std::move(login).error();
  if (!*login) co_return ok_status();
  Login& viewer = **login;

  append_audit_event(*audit_log, AuditEvent::AuthSucceeded{peer_label});
  append_audit_event(*audit_log, AuditEvent::SessionStarted{session_id, viewer.device_name, peer_label});
  const auto started = std::chrono::steady_clock::now();
  status->set(HostStatus::sharing(viewer.device_name));

  VESK_CO_TRY_ASSIGN(const std::vector<MonitorInfo> monitors, options.media.list_monitors());
  const Message monitor_list{Message::MonitorList{monitors}};
  VESK_CO_TRY(co_await write_frame(viewer.stream.send, monitor_list));
  if (monitors.empty()) co_return Error("monitör yok");
  const MonitorInfo& monitor = shared_monitor(monitors);

  const auto executor = co_await asio::this_coro::executor;
  auto session_stop = std::make_shared<std::atomic<bool>>(false);
  auto [frame_tx, frame_rx] = bounded_channel<EncodedFrame>(FRAME_CHANNEL_CAPACITY);
  auto keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  auto bitrate_target = std::make_shared<std::atomic<std::uint32_t>>(INITIAL_BITRATE);
  std::thread(capture_encode_thread, std::move(frame_tx),
              CaptureShared{session_stop, keyframe_requested, bitrate_target}, options.media)
      .detach();
  auto send_feedback = std::make_shared<SendFeedback>();
  const auto video = spawn(
      executor,
      send_video_datagrams(connection, std::move(frame_rx), session_stop,
                           VideoSenderShared{keyframe_requested, bitrate_target, send_feedback}));
  const auto rate = spawn(executor, adapt_bitrate(connection, keyframe_requested, bitrate_target,
                                                  session_stop, send_feedback));
  auto [input_tx, input_rx] = bounded_channel<InputEvent>(INPUT_CHANNEL_CAPACITY);
  std::thread(input_injector_thread, monitor.width, monitor.height, std::move(input_rx), session_stop,
              options.media.make_synthesizer)
      .detach();
  const auto input = spawn(executor, forward_input_events(connection, std::move(input_tx), session_stop));
  const auto control = spawn(executor, drain_control_stream(std::move(viewer.stream.recv), session_stop));

  while (!session_stop->load() && !stop->load() && !connection.close_reason()) co_await sleep(HOST_WATCH_INTERVAL);

  session_stop->store(true);
  video.abort();
  rate.abort();
  input.abort();
  control.abort();
  connection.close(0, "bitti");
  const auto duration_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  append_audit_event(*audit_log, AuditEvent::SessionEnded{session_id, duration_secs, "bağlantı kapandı"});
  status->set(HostStatus::waiting());
  co_return ok_status();
}

}  // namespace vesk

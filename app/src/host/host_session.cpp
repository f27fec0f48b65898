#include "app/src/host/host_session.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <variant>

#include "app/src/host/adapt_bitrate.h"
#include "app/src/host/capture_encode.h"
#include "app/src/host/monitor_announcer.h"
#include "app/src/protocol/peer_text.h"
#include "app/src/host/rate_control.h"
#include "app/src/host/session_password.h"
#include "app/src/host/video_sender.h"
#include "app/src/input/input_injector.h"
#include "app/src/protocol/framing.h"
#include "audit/src/audit_error.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/worker_thread.h"
#include "hwvideo/src/monitors/monitor_list.h"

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
// A right password comes back unanswered. `deadline` ends the login.
asio::awaitable<Result<std::optional<Login>>> log_in(Connection& connection, const std::string& peer_label,
                                                     const SessionPasswordHash& password_hash,
                                                     SharedAuditLog& audit_log, const HostSessionOptions& options,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::atomic<bool>& password_read) {
  VESK_CO_TRY_ASSIGN(BiStream stream, co_await connection.accept_bi());
  VESK_CO_TRY_ASSIGN(Message first, co_await read_frame(stream.recv, MAX_LOGIN_FRAME_LEN));
  const auto* hello = std::get_if<Message::Hello>(&first.value);
  if (!hello || hello->version != PROTOCOL_VERSION || hello->role == Role::Host) {
    // Named, not a temporary: GCC 12 destroys temporaries in co_await twice.
    const Message refusal{Message::AuthResult{false, "uyumsuz sürüm/rol"}};
    VESK_CO_TRY(co_await write_frame(stream.send, refusal));
    co_await deliver_refusal(connection, stream.send, options.refusal_linger);
    co_return std::optional<Login>();
  }
  std::string device_name = capped_peer_text(hello->device_name, MAX_DEVICE_NAME_BYTES);

  VESK_CO_TRY_ASSIGN(Message second, co_await read_frame(stream.recv, MAX_LOGIN_FRAME_LEN));
  password_read.store(true);
  const auto* auth = std::get_if<Message::Auth>(&second.value);
  if (!auth) co_return std::optional<Login>();
  // Each check waits for its turn (its source's and the host's budget); a
  // viewer that leaves meanwhile gets no check at all, and one whose turn
  // would come after its login time is told so at once.
  LoginThrottle& throttle = *options.login_throttle;
  const std::string source = login_source(peer_label);
  // The check and its answer need a moment of the login's time too.
  constexpr std::chrono::seconds CHECK_TIME{1};
  const auto time_left = std::max(std::chrono::steady_clock::duration::zero(),
                                  deadline - CHECK_TIME - std::chrono::steady_clock::now());
  std::optional<LoginThrottle::Turn> turn = throttle.take_turn(source, throttle.now() + time_left);
  if (!turn) {
    options.refusals->refused(source, Refusal::TriesHeldBack);
    const Message held{Message::AuthResult{false, TRIES_HELD_BACK_REASON}};
    VESK_CO_TRY(co_await write_frame(stream.send, held));
    co_await deliver_refusal(connection, stream.send, options.refusal_linger);
    co_return std::optional<Login>();
  }
  if (const auto wait = turn->due() - throttle.now(); wait > std::chrono::steady_clock::duration::zero()) {
    auto waiting = timeout(wait, connection.closed());
    const std::optional<CloseReason> left = co_await std::move(waiting);
    if (left) co_return std::optional<Login>();
  }
  const bool ok = password_hash.matches(auth->password);
  if (ok) {
    turn->succeeded();
    // Answered once the session is ours (run_host_session).
    co_return std::optional<Login>(Login{std::move(device_name), std::move(stream)});
  }
  turn->failed();
  const Message answer{Message::AuthResult{false, "şifre hatalı"}};
  VESK_CO_TRY(co_await write_frame(stream.send, answer));
  log::net().info("kimlik doğrulama reddedildi: {} ({})", printable_peer_text(device_name),
                  peer_label);
  append_audit_event(audit_log, AuditEvent::AuthFailed{peer_label, "şifre hatalı"});
  co_await deliver_refusal(connection, stream.send, options.refusal_linger);
  co_return std::optional<Login>();
}

// The session slot once it is free; none when the host stops or the viewer
// leaves first.
asio::awaitable<SessionSlot::Hold> take_session_slot(std::shared_ptr<SessionSlot> slot, Flag stop,
                                                     Connection& connection) {
  for (;;) {
    if (auto hold = SessionSlot::try_take(slot)) co_return hold;
    if (stop->load() || connection.close_reason()) co_return SessionSlot::Hold{};
    co_await sleep(HOST_WATCH_INTERVAL);
  }
}

// Completes when the host is stopped, the login grace period has passed, or
// the viewer's password has not come within `auth_grace`.
asio::awaitable<void> login_bounds(Flag stop, std::chrono::steady_clock::duration grace,
                                   std::chrono::steady_clock::duration auth_grace,
                                   const std::atomic<bool>& password_read) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + grace;
  const auto auth_deadline = start + std::min(auth_grace, grace);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto until = password_read.load() ? deadline : auth_deadline;
    if (stop->load() || now >= until) co_return;
    co_await sleep(std::min<std::chrono::steady_clock::duration>(HOST_WATCH_INTERVAL, until - now));
  }
}

// The monitor the capturer takes by the same rule, at its place on the
// desktop; input lands there until the capturer reports its own rectangle.
std::optional<MonitorArea> shared_monitor_area(const std::vector<DesktopMonitor>& monitors) {
  const auto shared = shared_monitor(monitors);
  if (!shared) return std::nullopt;
  return MonitorArea{DesktopPoint{shared->x, shared->y}, shared->info.width, shared->info.height};
}

// How long a session's end waits for the injection thread to let go of
// what the viewer held.
constexpr std::chrono::milliseconds INPUT_RELEASE_WAIT{500};

}  // namespace

std::string make_session_id(std::chrono::system_clock::time_point now, std::uint16_t viewer_port) {
  return fmt::format("{}-{}", unix_millis(now), viewer_port);
}

bool append_audit_event(SharedAuditLog& audit_log, AuditEvent event) {
  auto written = audit_log.record(std::move(event));
  if (!written) log::net().warn("denetim izine yazılamadı: {}", format_audit_error(written.error()));
  return written.ok();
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
      // Only so much of a text is ever typed; the queue keeps no more.
      if (auto* text = std::get_if<InputEvent::Text>(&input->event.event)) {
        text->text.resize(cut_utf8(text->text, MAX_TYPED_TEXT_BYTES).size());
        text->text.shrink_to_fit();
      }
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

LoginAdmission::Place admit_login(const HostSessionOptions& options, std::string_view peer_label) {
  const std::string source = login_source(peer_label);
  LoginAdmission::Place place = options.login_admission->admit(source);
  if (!place) options.refusals->refused(source, place.refusal());
  return place;
}

void refuse_login(Connection& connection) { connection.close(0, LOGIN_REFUSED_REASON); }

asio::awaitable<Status> run_host_session(std::string peer_label, Connection connection,
                                         SessionPasswordHash password_hash,
                                         std::shared_ptr<SharedAuditLog> audit_log,
                                         std::shared_ptr<Guarded<HostStatus>> status, Flag stop,
                                         HostSessionOptions options,
                                         LoginAdmission::Place admitted) {
  const std::string session_id = make_session_id(std::chrono::system_clock::now(), connection.remote_address().port());

  const auto login_deadline = std::chrono::steady_clock::now() + options.login_grace;
  std::atomic<bool> password_read{false};
  auto raced = co_await first_of(
      log_in(connection, peer_label, password_hash, *audit_log, options, login_deadline, password_read),
      login_bounds(stop, options.login_grace, options.auth_grace, password_read));
  admitted.release();
  // The host was stopped or the viewer stayed silent (or sent no password in
  // time): nothing to record.
  if (raced.index() == 1) {
    if (!stop->load()) options.refusals->refused(login_source(peer_label), Refusal::LoginTimedOut);
    co_return ok_status();
  }
  auto login = std::move(std::get<0>(raced));
  if (!login) co_return std::move(login).error();
  if (!*login) co_return ok_status();
  Login& viewer = **login;

  // One session at a time: a right password that finds one running waits,
  // unanswered, as a viewer queued at a busy host.
  auto taking = take_session_slot(options.session_slot, stop, connection);
  const SessionSlot::Hold session = co_await std::move(taking);
  if (!session) co_return ok_status();
  // No session runs unless its login and its start are on the record.
  const bool login_recorded = append_audit_event(*audit_log, AuditEvent::AuthSucceeded{peer_label});
  auto started = login_recorded ? options.open_sessions->start(
                                      audit_log, AuditEvent::SessionStarted{session_id, viewer.device_name, peer_label})
                                : std::nullopt;
  if (!started) {
    // None while the program closes: it has already closed its sessions' records.
    if (!audit_log->state().unwritable) co_return ok_status();
    log::net().warn("oturum açılmadı, denetim izi yazılamıyor: {}", peer_label);
    const Message refusal{Message::AuthResult{false, TRAIL_UNWRITABLE_REASON}};
    VESK_CO_TRY(co_await write_frame(viewer.stream.send, refusal));
    co_await deliver_refusal(connection, viewer.stream.send, options.refusal_linger);
    co_return ok_status();
  }
  OpenSessions::Entry& end_record = *started;
  const Message accepted{Message::AuthResult{true, "tamam"}};
  Status answered = co_await write_frame(viewer.stream.send, accepted);
  if (!answered) co_return end_record.failed(std::move(answered).error());
  status->set(HostStatus::sharing(viewer.device_name));

  auto listed = options.media.list_monitors();
  if (!listed) co_return end_record.failed(std::move(listed).error());
  const std::vector<DesktopMonitor> monitors = std::move(listed).value();
  const Message monitor_list = monitor_list_message(monitors);
  Status sent_list = co_await write_frame(viewer.stream.send, monitor_list);
  if (!sent_list) co_return end_record.failed(std::move(sent_list).error());
  const std::optional<MonitorArea> monitor = shared_monitor_area(monitors);
  if (!monitor) co_return end_record.failed(Error("monitör yok"));
  const auto input_area = std::make_shared<Guarded<MonitorArea>>(*monitor);

  const auto executor = co_await asio::this_coro::executor;
  auto session_stop = std::make_shared<std::atomic<bool>>(false);
  auto [frame_tx, frame_rx] = bounded_channel<EncodedFrame>(FRAME_CHANNEL_CAPACITY);
  auto keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  auto bitrate_target = std::make_shared<std::atomic<std::uint32_t>>(INITIAL_BITRATE);
  auto [announce_tx, announce_rx] = bounded_channel<AnnounceRequest>(1);
  const auto announcer = spawn(executor, announce_monitor_changes(std::move(viewer.stream.send),
                                                                 std::move(announce_rx), options.media.list_monitors));
  // A worker that throws ends the session, on the record, not the program.
  auto worker_failed = std::make_shared<std::atomic<bool>>(false);
  const auto on_failure = [worker_failed](const char* worker) {
    return [worker_failed, worker](const std::string& what) {
      log::net().error("{} çöktü: {}", worker, what);
      worker_failed->store(true);
    };
  };
  start_worker([frames = std::move(frame_tx),
                shared = CaptureShared{session_stop, keyframe_requested, bitrate_target, input_area,
                                       announce_and_wait(std::move(announce_tx))},
                media = options.media]() mutable { capture_encode_thread(std::move(frames), shared, media); },
               on_failure("yakalama iş parçacığı"));
  auto send_feedback = std::make_shared<SendFeedback>();
  const auto video = spawn(
      executor,
      send_video_datagrams(connection, std::move(frame_rx), session_stop,
                           VideoSenderShared{keyframe_requested, bitrate_target, send_feedback,
                                             options.carrier}));
  const auto rate = spawn(executor, adapt_bitrate(connection, keyframe_requested, bitrate_target,
                                                  session_stop, send_feedback));
  auto [input_tx, input_rx] = bounded_channel<InputEvent>(INPUT_CHANNEL_CAPACITY);
  const auto last_heard =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::now());
  auto [injector_tx, injector_finished] = bounded_channel<std::monostate>(1);
  start_worker([events = std::move(input_rx), shared = InjectorShared{session_stop, input_area, last_heard},
                make_synthesizer = options.media.make_synthesizer, finished = std::move(injector_tx)]() mutable {
    input_injector_thread(std::move(events), shared, make_synthesizer, std::move(finished));
  }, on_failure("girdi iş parçacığı"));
  const auto input = spawn(executor, forward_input_events(connection, std::move(input_tx), session_stop));
  const auto control = spawn(executor, drain_control_stream(std::move(viewer.stream.recv), session_stop));

  while (!session_stop->load() && !stop->load() && !connection.close_reason() && !worker_failed->load()) {
    last_heard->store(std::max(last_heard->load(), connection.stats().last_received));
    co_await sleep(HOST_WATCH_INTERVAL);
  }

  session_stop->store(true);
  video.abort();
  rate.abort();
  input.abort();
  control.abort();
  announcer.abort();
  connection.close(0, "bitti");
  // Nothing the viewer pressed stays held on this desktop, also when the
  // program ends right after this session.
  auto releasing = injector_finished.receive();
  (void)co_await timeout(INPUT_RELEASE_WAIT, std::move(releasing));
  end_record.record(worker_failed->load() ? SESSION_WORKER_FAILED_REASON : SESSION_ENDED_REASON);
  status->set(HostStatus::waiting());
  co_return ok_status();
}

}  // namespace vesk

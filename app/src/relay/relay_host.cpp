#include "app/src/relay/relay_host.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "app/src/host/host_setup.h"
#include "app/src/protocol/peer_text.h"
#include "app/src/host/session_password.h"
#include "app/src/relay/relay_rendezvous.h"
#include "base/log.h"
#include "base/runtime.h"

namespace vesk {
namespace {

std::string unresolved_text(const RelayHostArgs& args) {
  return fmt::format("röle adresi çözülemedi: {}", args.relay_addr);
}

// Unattended, after a failed attempt: why, and when the next one comes, on
// show for the pause.
asio::awaitable<void> retry_later(RelayHostArgs& args, RetryBackoff& backoff, std::string why) {
  const auto pause = backoff.next();
  args.status->set(HostStatus::retrying(std::move(why), std::chrono::system_clock::now() + pause));
  co_await retry_pause(args.retry.clock, pause, *args.stop, RELAY_STOP_POLL_INTERVAL);
}

// Share screen: one rendezvous with the window's approval and cancel, at most
// one session, then the host ends.
asio::awaitable<void> serve_once(RelayHostArgs& args) {
  std::vector<asio::ip::udp::endpoint> relay = args.retry.resolve(args.relay_addr);
  if (relay.empty()) {
    args.status->set(HostStatus::error(unresolved_text(args)));
    co_return;
  }
  // Awaitables are made before the co_await: GCC 12 may destroy temporaries
  // of a co_await expression twice.
  auto attempt = accept_via_relay(RendezvousInputs{
      std::move(args.identity), std::move(args.token), std::move(relay), args.relay_pin,
      args.approval_pending, std::move(args.approval_rx), std::move(args.cancel_rx), false,
      [&args] { request_repaint(args.repaint); }, [&args] { request_repaint(args.repaint); },
      INNER_ACCEPT_LIMIT, args.retry.address_limit});
  auto rendezvous = co_await std::move(attempt);
  if (!rendezvous) {
    args.status->set(HostStatus::error(rendezvous.error().message()));
    co_return;
  }
  args.status->set(HostStatus::sharing(RELAY_SHARING_TEXT));
  HostSessionOptions options = args.session;
  options.carrier = rendezvous->relay_connection;
  auto session = run_host_session(RELAY_PEER_LABEL, rendezvous->connection, args.password_hash,
                                  args.audit_log, args.status, args.stop, std::move(options));
  const Status ended = co_await std::move(session);
  if (!ended) log::net().warn("röle host oturumu bitti: {}", printable_peer_text(ended.error().message(), 4 * MAX_LOGGED_PEER_TEXT));
  // The tunnel stays up so the session's last packets get through.
  co_await sleep(RELAY_SESSION_END_PAUSE);
  auto closing = close_rendezvous(std::move(rendezvous).value());
  co_await std::move(closing);
  args.status->set(HostStatus::waiting());
}

// Unattended: one pending login through the relay, then the session if it
// gets one, the pause with the tunnel still up, and the rendezvous closed.
asio::awaitable<void> serve_unattended_login(RelayRendezvous rendezvous,
                                             LoginAdmission::Place place, SessionPasswordHash password_hash,
                                             std::shared_ptr<SharedAuditLog> audit_log,
                                             std::shared_ptr<Guarded<HostStatus>> status,
                                             std::shared_ptr<std::atomic<bool>> stop,
                                             HostSessionOptions options) {
  options.carrier = rendezvous.relay_connection;
  auto session =
      run_host_session(UNATTENDED_PEER_LABEL, rendezvous.connection, std::move(password_hash),
                       std::move(audit_log), status, stop, options, std::move(place));
  [[maybe_unused]] const Status ended = co_await std::move(session);
  co_await sleep(RELAY_SESSION_END_PAUSE);
  auto closing = close_rendezvous(std::move(rendezvous));
  co_await std::move(closing);
  if (!options.session_slot->busy()) status->set(HostStatus::waiting());
}

// Unattended: rendezvous after rendezvous, no approval, each attempt with a
// fresh identity copy, cancel channel and stop watcher, until `stop`. A
// viewer's login runs beside the next registration, so one who pairs and
// then stalls or guesses holds up nobody else; while a session runs the host
// stays unregistered, as before.
asio::awaitable<void> serve_unattended(RelayHostArgs& args) {
  const auto executor = co_await asio::this_coro::executor;
  HostSessionOptions options = args.session;
  // Every viewer comes from the relay, so the relay's share is the whole.
  options.login_admission = std::make_shared<LoginAdmission>(RELAY_LOGIN_ADMISSION);
  // With so few places, one that pairs and says nothing gives its place up soon.
  options.auth_grace = std::min<std::chrono::steady_clock::duration>(options.auth_grace, RELAY_AUTH_GRACE);
  std::vector<TaskHandle<void>> logins;
  RetryBackoff backoff(args.retry.jitter);
  while (!args.stop->load()) {
    std::erase_if(logins, [](const TaskHandle<void>& login) { return login.is_finished(); });
    if (options.session_slot->busy()) {
      co_await sleep(HOST_WATCH_INTERVAL);
      continue;
    }
    // Resolved afresh each time: the network may have come up, or the relay moved.
    std::vector<asio::ip::udp::endpoint> relay = args.retry.resolve(args.relay_addr);
    if (relay.empty()) {
      co_await retry_later(args, backoff, unresolved_text(args));
      continue;
    }
    auto cancel = oneshot<Unit>();
    spawn(executor, watch_relay_stop(args.stop, std::move(cancel.first), options.session_slot));
    // Nothing is ever sent on it; it only has to outlive the attempt.
    auto approval = oneshot<bool>();
    // After a failed attempt the status shows its error until the relay has
    // taken the host again; a session that began meanwhile keeps its own.
    auto registered = [status = args.status, slot = options.session_slot, &backoff] {
      backoff.reset();
      if (!slot->busy()) status->set(HostStatus::waiting());
    };
    auto attempt = accept_via_relay(RendezvousInputs{
        copy_identity(args.identity), args.token, std::move(relay), args.relay_pin,
        args.approval_pending, std::move(approval.second), std::move(cancel.second), true,
        std::move(registered), [&args] { request_repaint(args.repaint); }, INNER_ACCEPT_LIMIT,
        args.retry.address_limit});
    auto rendezvous = co_await std::move(attempt);
    if (!rendezvous) {
      if (args.stop->load()) break;
      // Given up because a session began: register again after it.
      if (options.session_slot->busy()) continue;
      co_await retry_later(args, backoff, rendezvous.error().message());
      continue;
    }
    LoginAdmission::Place place = admit_login(options, UNATTENDED_PEER_LABEL);
    if (!place) {
      refuse_login(rendezvous->connection);
      auto closing = close_rendezvous(std::move(rendezvous).value());
      co_await std::move(closing);
      continue;
    }
    if (!options.session_slot->busy())
      args.status->set(HostStatus::sharing(UNATTENDED_SHARING_TEXT));
    logins.push_back(spawn(
        executor,
        serve_unattended_login(std::move(rendezvous).value(), std::move(place), args.password_hash,
                               args.audit_log, args.status, args.stop, options)));
  }
  // Each notices the stop within its watch period.
  for (auto& login : logins) [[maybe_unused]] const auto ended = co_await login.join();
}

}  // namespace

void RelayHostHandle::answer_approval(bool approve) const {
  auto sender = approval_tx->with([](std::optional<OneshotSender<bool>>& slot) {
    auto taken = std::move(slot);
    slot.reset();
    return taken;
  });
  if (sender) {
    [[maybe_unused]] const bool delivered = std::move(*sender).send(approve);
  }
}

void RelayHostHandle::stop_hosting() const {
  stop->store(true);
  auto sender = cancel_tx->with([](std::optional<CancelSender>& slot) {
    auto taken = std::move(slot);
    slot.reset();
    return taken;
  });
  if (sender) {
    [[maybe_unused]] const bool delivered = std::move(*sender).send(Unit{});
  }
}

RelayHostHandle start_relay_host(std::string relay_addr, Fingerprint relay_pin, std::string token,
                                 std::string password, bool unattended_mode, HostEnvironment env,
                                 RepaintHandle repaint, RelayRetryOptions retry) {
  auto identity = load_host_identity(env.dir / IDENTITY_FILE);
  std::string device_code = identity ? fingerprint_hex(*identity) : std::string();
  HostTrail trail = open_host_audit_trail(env.dir);
  SessionPasswordHash password_hash(hash_session_password(password));
  password.clear();

  // A refused key file: the host does not start, and says why.
  auto status = std::make_shared<Guarded<HostStatus>>(
      identity ? HostStatus::waiting() : HostStatus::error(identity.error().message()));
  status->on_set([repaint] { request_repaint(repaint); });
  auto approval_pending = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto approval = oneshot<bool>();
  auto cancel = oneshot<Unit>();
  std::shared_ptr<OpenSessions> open_sessions = env.session.open_sessions;

  if (!identity) {
    ended->store(true);
  } else {
    std::thread(
        relay_host_thread,
        RelayHostArgs{std::move(relay_addr), relay_pin, std::move(token), std::move(*identity),
                      password_hash, status, trail.log, approval_pending, stop,
                      std::move(approval.second), std::move(cancel.second), unattended_mode,
                      std::move(env.session), ended, repaint, std::move(retry)})
        .detach();
  }
  SharedAuditLog::Watch audit_watch;
  if (trail.log && repaint) audit_watch = trail.log->watch([repaint] { repaint(); });
  return {std::move(trail.path),
          std::move(device_code),
          status,
          trail.log,
          approval_pending,
          stop,
          std::make_shared<Guarded<std::optional<OneshotSender<bool>>>>(std::move(approval.first)),
          std::make_shared<Guarded<std::optional<CancelSender>>>(std::move(cancel.first)),
          ended,
          std::move(audit_watch),
          password_hash,
          unattended_mode,
          std::move(open_sessions)};
}

void relay_host_thread(RelayHostArgs args) {
  const auto status = args.status;
  const auto ended = args.ended;
  const RepaintHandle repaint = args.repaint;
  auto runtime = Runtime::create();
  if (!runtime) {
    status->set(HostStatus::error(fmt::format("runtime: {}", runtime.error().message())));
    ended->store(true);
    request_repaint(repaint);
    return;
  }
  (*runtime)->block_on(run_relay_host(std::move(args)));
  // Ends whatever is still running on it: pumps, watchers.
  runtime->reset();
  ended->store(true);
  request_repaint(repaint);
}

asio::awaitable<void> run_relay_host(RelayHostArgs args) {
  if (args.unattended_mode) {
    co_await serve_unattended(args);
  } else {
    co_await serve_once(args);
  }
}

asio::awaitable<void> watch_relay_stop(std::shared_ptr<std::atomic<bool>> stop,
                                       CancelSender cancel_tx,
                                       std::shared_ptr<const SessionSlot> session_slot) {
  for (;;) {
    if (stop->load() || (session_slot && session_slot->busy())) {
      [[maybe_unused]] const bool delivered = std::move(cancel_tx).send(Unit{});
      co_return;
    }
    if (cancel_tx.receiver_gone()) co_return;
    co_await sleep(RELAY_STOP_POLL_INTERVAL);
  }
}

}  // namespace vesk

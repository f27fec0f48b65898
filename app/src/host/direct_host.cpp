#include "app/src/host/direct_host.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/src/host/host_setup.h"
#include "app/src/protocol/peer_text.h"
#include "app/src/host/session_password.h"
#include "base/line_pacer.h"
#include "base/log.h"
#include "base/runtime.h"
#include "net/src/lib/quic_endpoint.h"

namespace vesk {
namespace {

// After the endpoint itself failed to accept (never a handshake's failure).
constexpr std::chrono::milliseconds ACCEPT_ATTEMPT{300};
// How often the accept loop looks at the stop flag.
constexpr std::chrono::milliseconds ACCEPT_POLL{50};

// A session under way and whom its lines name.
struct RunningSession {
  TaskHandle<Status> task;
  std::string source;
};

// A per-connection line, at most once per source per minute: a loop of
// handshakes and closes must not write as fast as handshakes complete. The
// line says how many it stands for when it stands for more than one.
void log_paced(LinePacer& pacer, const std::string& source, spdlog::level::level_enum level,
               std::string_view line, std::string_view kind) {
  const std::optional<std::uint64_t> events = pacer.pass(source);
  if (!events) return;
  if (*events == 1) {
    log::net().log(level, "{}", line);
  } else {
    log::net().log(level, "{} (bu kaynaktan {} {})", line, *events, kind);
  }
}

}  // namespace

DirectHostHandle start_direct_host(std::uint16_t port, std::string password, HostEnvironment env,
                                   RepaintHandle repaint) {
  auto identity = load_host_identity(env.dir / IDENTITY_FILE);
  // A refused key file: the host does not start, and says why.
  auto status = std::make_shared<Guarded<HostStatus>>(
      identity ? HostStatus::waiting() : HostStatus::error(identity.error().message()));
  status->on_set([repaint] { request_repaint(repaint); });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(!identity);
  std::shared_ptr<OpenSessions> open_sessions = env.session.open_sessions;
  std::string device_code = identity ? fingerprint_hex(*identity) : std::string();
  HostTrail trail = open_host_audit_trail(env.dir);
  SessionPasswordHash password_hash(hash_session_password(password));
  password.clear();

  if (identity) {
    std::thread(direct_host_thread, DirectHostArgs{std::move(*identity), port, password_hash, status, stop,
                                                   trail.log, std::move(env.session), ended})
        .detach();
  }
  SharedAuditLog::Watch audit_watch;
  if (trail.log && repaint) audit_watch = trail.log->watch([repaint] { repaint(); });
  return {std::move(trail.path), std::move(device_code), status, stop, trail.log, std::move(audit_watch),
          password_hash, ended, std::move(open_sessions)};
}

void direct_host_thread(DirectHostArgs args) {
  const auto ended = args.ended;
  auto runtime = Runtime::create();
  if (!runtime) {
    args.status->set(HostStatus::error(fmt::format("runtime: {}", runtime.error().message())));
  } else {
    (*runtime)->block_on(run_direct_host(std::move(args)));
    // Ends whatever is still running on it.
    runtime->reset();
  }
  if (ended) ended->store(true);
}

asio::awaitable<void> run_direct_host(DirectHostArgs args) {
  const auto executor = co_await asio::this_coro::executor;
  auto endpoint = server_endpoint(executor, args.identity,
                                  asio::ip::udp::endpoint(asio::ip::address_v4::any(), args.port),
                                  args.session.refusals);
  if (!endpoint) {
    args.status->set(HostStatus::error(fmt::format("bind: {}", endpoint.error().message())));
    co_return;
  }
  log::net().info("host QUIC {} portunda dinliyor", args.port);

  // Logins run side by side, so a silent or throttled viewer holds up nobody
  // else; while a session runs nothing is accepted and newcomers wait in the
  // endpoint, as before. The accept runs as a task of its own that is polled,
  // never raced against a timer: a timer that wins the moment a connection is
  // taken would drop it.
  std::optional<TaskHandle<Result<Connection>>> accepting;
  std::vector<RunningSession> sessions;
  LinePacer connected_lines;
  LinePacer ended_lines;
  const auto reap = [&]() -> asio::awaitable<void> {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (!it->task.is_finished()) {
        ++it;
        continue;
      }
      auto joined = co_await it->task.join();
      const std::string source = std::move(it->source);
      it = sessions.erase(it);
      // The error may carry the viewer's own close reason.
      if (joined && !*joined) {
        log_paced(ended_lines, source, spdlog::level::warn,
                  fmt::format("oturum bitti: {}",
                              printable_peer_text(joined->error().message(), 4 * MAX_LOGGED_PEER_TEXT)),
                  "oturum");
      }
      if (!args.session.session_slot->busy()) args.status->set(HostStatus::waiting());
    }
  };
  while (!args.stop->load()) {
    co_await reap();
    if (!accepting && args.session.session_slot->busy()) {
      co_await sleep(ACCEPT_POLL);
      continue;
    }
    if (!accepting) accepting = spawn(executor, accept_established(*endpoint));
    if (!accepting->is_finished()) {
      co_await sleep(ACCEPT_POLL);
      continue;
    }
    auto joined = co_await accepting->join();
    accepting.reset();
    if (!joined) continue;
    auto accepted = std::move(*joined);
    if (!accepted) {
      log::net().warn("accept hatası: {}", accepted.error().message());
      // Keep a failing endpoint from spinning; failed handshakes never get here.
      co_await sleep(ACCEPT_ATTEMPT);
      continue;
    }
    Connection connection = std::move(accepted).value();
    const auto remote = connection.remote_address();
    const std::string peer_label = fmt::format("{}:{}", remote.address().to_string(), remote.port());
    LoginAdmission::Place place = admit_login(args.session, peer_label);
    if (!place) {
      refuse_login(connection);
      continue;
    }
    std::string source = login_source(peer_label);
    log_paced(connected_lines, source, spdlog::level::info, fmt::format("istemci bağlandı: {}", peer_label),
              "bağlantı");
    sessions.push_back(RunningSession{
        spawn(executor, run_host_session(peer_label, std::move(connection), args.password_hash, args.audit_log,
                                         args.status, args.stop, args.session, std::move(place))),
        std::move(source)});
  }
  if (accepting) {
    accepting->abort();
    [[maybe_unused]] const auto abandoned = co_await accepting->join();
  }
  // Each notices the stop within its watch period.
  for (auto& session : sessions) [[maybe_unused]] const auto ended = co_await session.task.join();
  args.status->set(HostStatus::waiting());
  endpoint->close(0, "kapaniyor");
  co_await timeout(CLOSE_FLUSH_LIMIT, endpoint->closes_sent());
  log::net().info("host durdu");
}

}  // namespace vesk

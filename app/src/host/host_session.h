#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/host/host_media.h"
#include "app/src/host/host_status.h"
#include "app/src/host/login_admission.h"
#include "app/src/host/login_throttle.h"
#include "app/src/host/open_sessions.h"
#include "app/src/host/session_password.h"
#include "audit/src/audit_event.h"
#include "audit/src/shared_audit_log.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/guarded.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/lib/refusal_log.h"

namespace vesk {

inline constexpr std::chrono::milliseconds HOST_WATCH_INTERVAL{50};
// A viewer gets this long to send Hello and Auth; a silent one must not hold
// the host's one session slot.
inline constexpr std::chrono::seconds LOGIN_GRACE_PERIOD{20};
// How long a refused viewer gets to read its answer before the host lets go.
inline constexpr std::chrono::seconds REFUSAL_LINGER{2};

// Copies share the login throttle, the login places, the session slot and the
// refusal log, so all sessions of one host count a source's failures and
// pending logins together and only one of them runs at a time.
struct HostSessionOptions {
  HostMedia media = system_host_media();
  std::chrono::steady_clock::duration login_grace = LOGIN_GRACE_PERIOD;
  // The part of it a viewer gets to send Hello and its password (all of it
  // unless set); the rest is for its turn. Where login places are few, a
  // peer that says nothing must give its place up soon.
  std::chrono::steady_clock::duration auth_grace = std::chrono::steady_clock::duration::max();
  std::chrono::steady_clock::duration refusal_linger = REFUSAL_LINGER;
  std::shared_ptr<LoginThrottle> login_throttle = std::make_shared<LoginThrottle>();
  std::shared_ptr<LoginAdmission> login_admission = std::make_shared<LoginAdmission>();
  std::shared_ptr<SessionSlot> session_slot = std::make_shared<SessionSlot>();
  std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();
  // The host's sessions whose end is not yet on the trail.
  std::shared_ptr<OpenSessions> open_sessions = std::make_shared<OpenSessions>();
  // The connection that carries the session's own, for a session through the
  // relay's tunnel; the video sender paces itself on both.
  std::optional<Connection> carrier = std::nullopt;
};

// The host's text id of a session: Unix time in milliseconds, "-", the
// viewer's port.
std::string make_session_id(std::chrono::system_clock::time_point now, std::uint16_t viewer_port);

// The host side of one session on a connection whose handshake is done: login,
// audit, status, monitor list, workers, a 50 ms watch loop and teardown.
// Logins of one host run side by side; the first right password takes the
// session slot, and a right password that finds it taken waits unanswered
// until it is free, as a viewer waits for a busy host. A source with repeated
// failures, and every login while the host's budget of failed checks is spent,
// waits for its turn before its password is checked (see LoginThrottle),
// within the same grace period as any login; one whose turn lies beyond that
// is answered TRIES_HELD_BACK_REASON unchecked. `password_hash` is read at
// the check, so a replaced hash takes effect for every later check.
// `admitted` is the login's place (see admit_login), given back once the
// login is over.
// Success on a normal end, a refused password, an incompatible Hello, a
// missing Auth, a viewer without its password past options.auth_grace, a
// silent viewer past the grace period or a host stop during
// login; an error only from a failed stream operation or the monitor list.
// A session recorded as started is always recorded as ended, with the error's
// text as the reason when it failed before its workers ran, or as cut off
// (options.open_sessions) when the program closed without waiting for it.
asio::awaitable<Status> run_host_session(std::string peer_label, Connection connection,
                                         SessionPasswordHash password_hash,
                                         std::shared_ptr<SharedAuditLog> audit_log,
                                         std::shared_ptr<Guarded<HostStatus>> status,
                                         std::shared_ptr<std::atomic<bool>> stop,
                                         HostSessionOptions options = {},
                                         LoginAdmission::Place admitted = {});

// A place for one more pending login from `peer_label`'s source, or an empty
// one when the source or the host has no room; a refusal is counted and
// logged, rate-limited, and the caller closes the connection (see
// refuse_login).
LoginAdmission::Place admit_login(const HostSessionOptions& options, std::string_view peer_label);

// What a login is told when its password cannot be checked in its time
// because the host is holding password tries back.
inline constexpr const char* TRIES_HELD_BACK_REASON = "şifre denemeleri bekletiliyor";

// What a refused connection is told: closed with code 0 and this reason.
inline constexpr const char* LOGIN_REFUSED_REASON = "meşgul";
void refuse_login(Connection& connection);

// What a viewer with the right password is told when its session's records
// cannot be written: no session runs without them.
inline constexpr const char* TRAIL_UNWRITABLE_REASON = "denetim izi yazılamıyor";

// Appends one event: true once it is written or kept for the trail's lock; a
// failure is logged.
bool append_audit_event(SharedAuditLog& audit_log, AuditEvent event);

// Reads and drops session-stream messages until Bye, a read error or a stop.
asio::awaitable<void> drain_control_stream(RecvStream stream, std::shared_ptr<std::atomic<bool>> session_stop);

// Accepts the viewer's input stream and passes each Input event to the
// injection thread until Bye, a read error, a closed channel or a stop.
asio::awaitable<void> forward_input_events(Connection connection, Sender<InputEvent> events,
                                           std::shared_ptr<std::atomic<bool>> session_stop);

}  // namespace vesk

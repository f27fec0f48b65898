#pragma once

// Hosting through a relay: one rendezvous and at most one session when started
// from the relay share screen, or rendezvous after rendezvous without approval
// when unattended, until stopped.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/src/host/direct_host.h"
#include "app/src/host/host_session.h"
#include "app/src/host/host_status.h"
#include "app/src/relay/cancel_race.h"
#include "app/src/relay/relay_retry.h"
#include "audit/src/shared_audit_log.h"
#include "base/guarded.h"
#include "base/oneshot.h"
#include "net/src/lib/identity.h"

namespace vesk {

// After a session, with the tunnel still up, before the rendezvous goes.
inline constexpr std::chrono::milliseconds RELAY_SESSION_END_PAUSE{600};
// Unattended: how often an attempt's watcher looks at `stop`.
inline constexpr std::chrono::milliseconds RELAY_STOP_POLL_INTERVAL{200};

// Status texts and session peer labels (the audit trail's viewer_ip) of the
// two modes.
inline constexpr const char* RELAY_SHARING_TEXT = "röle üzerinden";
inline constexpr const char* RELAY_PEER_LABEL = "röle";
inline constexpr const char* UNATTENDED_SHARING_TEXT = "gözetimsiz";
inline constexpr const char* UNATTENDED_PEER_LABEL = "gözetimsiz";

// Unattended: logins pending at once through the relay. All of them come
// from the relay, one source, so there is no per-source share; past the
// random start newcomers are refused at random.
inline constexpr LoginAdmissionPolicy RELAY_LOGIN_ADMISSION{8, 4, 8};
// Unattended: how long a paired viewer gets to send Hello and its password
// before its login place goes to the next. A viewer sends both as soon as
// its tunnel is up.
inline constexpr std::chrono::seconds RELAY_AUTH_GRACE{5};

// What the window keeps of a running relay host. Copies share everything;
// dropping the last copy drops both senders, which cancels a rendezvous still
// waiting at the relay and refuses a pending approval.
struct RelayHostHandle {
  std::string audit_path;   // the trail file in use (the fallback one after a failed open)
  std::string device_code;  // 64 lowercase hex digits of the identity served
  std::shared_ptr<Guarded<HostStatus>> status;
  std::shared_ptr<SharedAuditLog> audit_log;
  // Set while a tunnelled viewer waits for the user's answer.
  std::shared_ptr<std::atomic<bool>> approval_pending;
  std::shared_ptr<std::atomic<bool>> stop;  // set by the window to end hosting
  // Taken out once by the window: true approves, false refuses.
  std::shared_ptr<Guarded<std::optional<OneshotSender<bool>>>> approval_tx;
  // Taken out once by the window and fired when it stops hosting.
  std::shared_ptr<Guarded<std::optional<CancelSender>>> cancel_tx;
  // Set once the host's thread has finished: a share-screen host that served
  // its one session or failed is no longer registered anywhere.
  std::shared_ptr<std::atomic<bool>> ended;
  // Keeps the window's repaint called for every record of the trail.
  SharedAuditLog::Watch audit_watch;
  // What the running host checks passwords against; replace it to renew.
  SessionPasswordHash password_hash;
  // Serving the unattended access password rather than the session password.
  bool unattended_mode = false;
  // Its sessions whose end is not yet on the trail.
  std::shared_ptr<OpenSessions> open_sessions;

  // Sends the user's answer; only the first call has an effect.
  void answer_approval(bool approve) const;
  // Sets `stop` and fires the cancel signal.
  void stop_hosting() const;
};

// What the host's thread, and then run_relay_host, owns.
struct RelayHostArgs {
  std::string relay_addr;  // "host:port", resolved by the thread
  Fingerprint relay_pin{};
  std::string token;
  Identity identity;
  SessionPasswordHash password_hash;
  std::shared_ptr<Guarded<HostStatus>> status;
  std::shared_ptr<SharedAuditLog> audit_log;
  std::shared_ptr<std::atomic<bool>> approval_pending;
  std::shared_ptr<std::atomic<bool>> stop;
  OneshotReceiver<bool> approval_rx;
  CancelReceiver cancel_rx;
  bool unattended_mode = false;
  HostSessionOptions session;
  std::shared_ptr<std::atomic<bool>> ended;
  // Asks the window for a new frame (may be empty).
  RepaintHandle repaint;
  // Resolving the relay, trying its addresses and pacing the attempts.
  RelayRetryOptions retry;
};

// Prepares identity, trail and password hash on the calling (window) thread
// the way the direct host does, then starts the host's thread. Never fails
// here; later failures show in `status`. `repaint` (may be empty) is called
// whenever the status changes, an approval is asked for or answered, a record
// is added to the trail, the relay takes the registration, and the host ends.
RelayHostHandle start_relay_host(std::string relay_addr, Fingerprint relay_pin, std::string token,
                                 std::string password, bool unattended_mode,
                                 HostEnvironment env = {}, RepaintHandle repaint = {},
                                 RelayRetryOptions retry = {});

// The host thread's body: its own runtime running run_relay_host.
void relay_host_thread(RelayHostArgs args);

// Serves one rendezvous (share screen) or keeps serving them until `stop`
// (unattended). The relay's name is resolved for every attempt; an unattended
// host that fails (no address, no answer, refused, registration lost) shows
// why and when it tries again, and backs off (RetryBackoff) until the relay
// takes it again.
asio::awaitable<void> run_relay_host(RelayHostArgs args);

// Fires `cancel_tx` once `stop` is set, or once a session holds
// `session_slot` when one is given, looking at once and then every
// RELAY_STOP_POLL_INTERVAL. Ends early once its attempt is over (nobody
// listens to the cancel any more), so failing attempts leave no watchers.
asio::awaitable<void> watch_relay_stop(std::shared_ptr<std::atomic<bool>> stop,
                                       CancelSender cancel_tx,
                                       std::shared_ptr<const SessionSlot> session_slot = nullptr);

}  // namespace vesk

#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/src/host/host_session.h"
#include "app/src/host/host_status.h"
#include "app/src/host/session_password.h"
#include "audit/src/shared_audit_log.h"
#include "base/guarded.h"
#include "base/repaint.h"
#include "net/src/lib/identity.h"

namespace vesk {

inline constexpr std::uint16_t DEFAULT_DIRECT_PORT = 7878;

// What the window keeps of a running direct host.
struct DirectHostHandle {
  std::string audit_path;   // the trail file in use (the fallback one after a failed open)
  std::string device_code;  // 64 lowercase hex digits of the identity served
  std::shared_ptr<Guarded<HostStatus>> status;
  std::shared_ptr<std::atomic<bool>> stop;  // set by the window to stop hosting
  std::shared_ptr<SharedAuditLog> audit_log;
  // Keeps the window's repaint called for every record of the trail.
  SharedAuditLog::Watch audit_watch;
  // What the running host checks passwords against; replace it to renew.
  SessionPasswordHash password_hash;
  // Set once the host's thread has finished: its sessions are recorded as
  // ended and their viewers told.
  std::shared_ptr<std::atomic<bool>> ended;
  // Its sessions whose end is not yet on the trail.
  std::shared_ptr<OpenSessions> open_sessions;
};

// Where a host keeps its files and what its sessions drive; the defaults are
// the working directory and the real media.
struct HostEnvironment {
  std::filesystem::path dir;  // empty: the working directory
  HostSessionOptions session;
};

// What the host thread owns.
struct DirectHostArgs {
  Identity identity;
  std::uint16_t port = DEFAULT_DIRECT_PORT;
  SessionPasswordHash password_hash;
  std::shared_ptr<Guarded<HostStatus>> status;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SharedAuditLog> audit_log;
  HostSessionOptions session;
  std::shared_ptr<std::atomic<bool>> ended;
};

// Prepares identity, trail and password hash on the calling (window) thread,
// then starts the host thread. Never fails here; later failures show in
// `status`. `repaint` (may be empty) is called whenever the status changes
// or a record is added to the trail.
DirectHostHandle start_direct_host(std::uint16_t port, std::string password, HostEnvironment env = {},
                                   RepaintHandle repaint = {});

// The host thread's body: its own runtime running the listener.
void direct_host_thread(DirectHostArgs args);

// Listens on every IPv4 interface at the port and serves one session at a
// time until `stop` is set.
asio::awaitable<void> run_direct_host(DirectHostArgs args);

}  // namespace vesk

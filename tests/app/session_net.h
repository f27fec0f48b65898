#pragma once

// Loopback QUIC for session tests: a runtime, a server endpoint with a fresh
// identity on 127.0.0.1 and client connections pinned to it; a temporary
// directory for host files.

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/runtime.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/lib/quic_endpoint.h"

namespace vesk::test {

// A UDP port that was free a moment ago on every IPv4 interface.
std::uint16_t free_udp_port();
// Whether some socket now holds `port`, as a server does once it has bound.
bool udp_port_taken(std::uint16_t port);

class Loopback {
 public:
  Loopback();
  ~Loopback();

  Runtime& runtime() { return *runtime_; }
  const Identity& identity() const { return identity_; }
  std::uint16_t port() const { return server_.local_address().port(); }
  std::uint16_t client_port() const { return client_.local_address().port(); }

  // One connection, both ends: first the host's (accepted), then the viewer's.
  std::pair<Connection, Connection> connect();

 private:
  std::unique_ptr<Runtime> runtime_;
  Identity identity_;
  Endpoint server_;
  Endpoint client_;
};

}  // namespace vesk::test

#include <string>
#include <vector>

#include "audit/src/audit_event.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

// The events of a trail file, after checking that its chain verifies.
std::vector<AuditEvent> trail_events(const std::filesystem::path& path);

// Argon2 hash of "123456", made once per test program.
const std::string& test_password_hash();

}  // namespace vesk::test

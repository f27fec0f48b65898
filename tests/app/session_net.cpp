/*
 * Runs both ends of a QUIC connection inside one process for tests, and reads back the audit trail
 * a session leaves. The constructor starts a runtime, makes an identity and opens a server and a
 * client endpoint on loopback; each connect() then yields a fresh host and viewer pair over those
 * same endpoints. Failed setup is reported through non-fatal EXPECTs.
 */
#include "tests/app/session_net.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "net/src/lib/tls_config.h"

namespace vesk::test {

// Port 0 makes the kernel pick an unused port. The socket closes on return, so the number is not
// reserved for the caller.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  return socket.local_endpoint().port();
}

// The table writes ports as four hex digits after a colon: 51234 is looked for as ":C822", and 80
// as ":0050".
bool udp_port_taken(std::uint16_t port) {
  // Read from the kernel's socket table, not by binding the port: a probe
  // that binds could take the port just as the server tries to.
  const std::string wanted = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot;
      std::string local;
      fields >> slot >> local;
      if (local.ends_with(wanted)) return true;
    }
  }
  return false;
}

Loopback::Loopback() {
  auto runtime = Runtime::create(4);
  EXPECT_TRUE(runtime);
  runtime_ = std::move(runtime).value();
  auto identity = generate_identity();
  EXPECT_TRUE(identity);
  identity_ = std::move(identity).value();
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto server = server_endpoint(runtime_->executor(), identity_, loopback);
  EXPECT_TRUE(server);
  server_ = std::move(server).value();
  auto client = client_endpoint(runtime_->executor(), loopback);
  EXPECT_TRUE(client);
  client_ = std::move(client).value();
}

Loopback::~Loopback() {
  server_.close(0, "kapaniyor");
  client_.close(0, "kapaniyor");
  // The endpoints were made on the runtime's executor, so their handles go before the runtime
  // does.
  server_ = {};
  client_ = {};
  runtime_.reset();
}

std::pair<Connection, Connection> Loopback::connect() {
  return runtime_->block_on([this]() -> asio::awaitable<std::pair<Connection, Connection>> {
    auto config = client_config(identity_.fingerprint);
    EXPECT_TRUE(config);
    auto connecting = client_.connect(
        *config, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), server_.local_address().port()), "vesk");
    EXPECT_TRUE(connecting);
    using asio::experimental::awaitable_operators::operator&&;
    // Both halves of the handshake must run together; awaiting one before starting the other could
    // wait forever.
    auto [host, viewer] = co_await (accept_connection(server_) && connecting->established());
    EXPECT_TRUE(host);
    EXPECT_TRUE(viewer);
    co_return std::pair<Connection, Connection>{std::move(host).value(), std::move(viewer).value()};
  }());
}

}  // namespace vesk::test

#include <fstream>

#include "app/src/host/session_password.h"
#include "audit/src/audit_log.h"
#include "audit/src/record_reader.h"

namespace vesk::test {

std::vector<AuditEvent> trail_events(const std::filesystem::path& path) {
  std::vector<AuditEvent> events;
  auto verified = AuditLog::open(path);
  EXPECT_TRUE(verified) << path;
  std::ifstream in(path);
  std::string line;
  // A line that does not parse fails the test and is left out of the result.
  while (std::getline(in, line)) {
    auto record = parse_audit_record(line);
    EXPECT_TRUE(record) << line;
    if (record) events.push_back(record->event);
  }
  return events;
}

const std::string& test_password_hash() {
  // Hashed once, on the first call, then shared by later callers.
  static const std::string hash = hash_session_password("123456");
  return hash;
}

}  // namespace vesk::test

#pragma once

// A real QUIC relay for tests on 127.0.0.1 (or another address) with a freshly generated identity.
// It registers hosts, pairs viewers with them, announces sessions to hosts on
// a stream it opens and forwards datagrams between the paired peers by their
// 8-byte big-endian session id prefix, prefix stripped. It runs on its own
// runtime; stop() (or the destructor) closes every connection and joins it.
// Call stop() and the blocking waits from a plain thread, never from a
// runtime task.

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_connection.h"
#include "relay/src/lib/relay_message.h"

namespace vesk::test {

struct TestRelayOptions {
  // Tokens that Register and ZividavTo must carry; none accepts every token.
  std::optional<std::set<std::string>> accepted_tokens{};
  // Reason of the Rejected answer to a token not accepted.
  std::string rejection_reason = "erişim anahtarı geçersiz";
  // Answer every Register with this message instead (nothing is registered).
  std::optional<RelayMessage> register_reply{};
  // Answer every ZividavTo with this message instead (nothing is paired).
  std::optional<RelayMessage> session_reply{};
  // Announce a pairing to the host with this message instead of SessionReady.
  std::optional<RelayMessage> host_announcement{};
  // Leave every ZividavTo unanswered, stream and connection kept open.
  bool ignore_session_requests = false;
  // False: the relay takes no datagrams, so its peers cannot send any.
  bool datagrams = true;
  // The largest datagram payload frame the relay accepts from its peers
  // (its peers' max_datagram_size stays below it); none keeps the default.
  std::optional<std::uint64_t> max_datagram_frame{};
  // The address it listens on (port chosen by the system), in the network
  // namespace of the thread that starts it.
  asio::ip::address address = asio::ip::address_v4::loopback();
};

class TestRelay {
 public:
  static Result<std::unique_ptr<TestRelay>> start(TestRelayOptions options = {});

  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // The address and port it listens on.
  asio::ip::udp::endpoint address() const { return address_; }
  // "address:port", as a relay address text.
  std::string address_text() const;
  // SHA-256 of its certificate, and the same as 64 hex digits.
  const Fingerprint& pin() const { return pin_; }
  std::string pin_hex() const;

  // Closes every connection (code 0, "relay kapandı"), lets the close packets
  // leave and stops the runtime. Later calls do nothing.
  void stop();

  std::uint64_t registrations() const;        // Register answered with Registered
  std::uint64_t register_requests() const;    // Register received, whatever the answer
  std::uint64_t session_requests() const;     // ZividavTo received
  std::uint64_t datagrams_forwarded() const;  // handed to the other peer

  // Blocks until `host_id` is registered (true) or `limit` passed (false).
  bool wait_for_registration(std::uint64_t host_id,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks until at least `count` peer connections have ended (true) or
  // `limit` passed (false).
  bool wait_for_closed_connections(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Why each ended peer connection ended, in the order they ended.
  std::vector<CloseReason> closed_connections() const;

  // From now on accepts these tokens (none: every token), as a relay whose
  // operator revoked or restored a device would.
  void set_accepted_tokens(std::optional<std::set<std::string>> tokens);
  // Closes every registered host's connection (code 0, "kayıt düştü") and
  // forgets the registrations, as a relay that restarted would; it keeps
  // listening.
  void drop_hosts();

  struct Shared;

 private:
  TestRelay() = default;

  struct Server;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Server> server_;
  asio::ip::udp::endpoint address_;
  Fingerprint pin_{};
};

}  // namespace vesk::test

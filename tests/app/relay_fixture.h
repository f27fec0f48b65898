#pragma once

// A loopback test relay with a relay host and relay viewers on their own
// threads, driven by the session media doubles; host files in a temporary
// directory.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "app/src/relay/relay_host.h"
#include "app/src/relay/relay_viewer.h"
#include "relay/src/lib/relay_message.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"
#include "tests/support/test_relay.h"

namespace vesk::test {

class RelayFixture : public ::testing::Test {
 protected:
  void start_relay(TestRelayOptions options = {}) {
    auto started = TestRelay::start(std::move(options));
    ASSERT_TRUE(started) << started.error().describe();
    relay = std::move(started).value();
  }

  RelayHostHandle start_host(bool unattended = false) {
    return start_host_at(relay->address_text(), relay->pin(), unattended);
  }
  RelayHostHandle start_host_at(std::string address, Fingerprint pin, bool unattended = false) {
    host_repaints = std::make_shared<std::atomic<int>>(0);  // counts this host's alone
    return start_relay_host(std::move(address), pin, "anahtar", "123456", unattended,
                            HostEnvironment{dir.path(), HostSessionOptions{doubles.host_media()}},
                            [repaints = host_repaints] { ++*repaints; });
  }

  ViewerHandle start_viewer(const Fingerprint& host_code, CancelReceiver cancel,
                            std::string password = "123456", std::string name = "izleyici") {
    return start_viewer_at(relay->address_text(), relay->pin(), host_code, std::move(cancel),
                           std::move(password), std::move(name));
  }
  ViewerHandle start_viewer_at(std::string address, Fingerprint relay_pin,
                               const Fingerprint& host_code, CancelReceiver cancel,
                               std::string password = "123456", std::string name = "izleyici") {
    return start_relay_viewer(
        std::move(address), relay_pin, host_code, "anahtar", std::move(password), std::move(name),
        [repaints = repaints] { ++*repaints; }, std::move(cancel), doubles.viewer_media());
  }

  static Fingerprint code_of(const RelayHostHandle& host) { return *parse_hex32(host.device_code); }
  static std::uint64_t host_id_of(const RelayHostHandle& host) {
    return host_id_from_fingerprint(code_of(host));
  }
  static ViewerStatus::Kind kind(const ViewerHandle& v) { return v.status->get().kind; }
  // The viewer thread and the session's threads hold the shared parts; the
  // test's handle is the last holder once they have all ended.
  static bool viewer_ended(const ViewerHandle& v) {
    return v.status.use_count() == 1 && v.frame_buffer.use_count() == 1;
  }
  static bool host_ended(const RelayHostHandle& h) { return h.ended->load(); }

  std::unique_ptr<TestRelay> relay;
  TempDir dir;
  MediaDoubles doubles;
  // Shared: a detached worker may still repaint after the fixture is gone.
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  // The host's: a sharing host's first one is the relay's answer to its registration.
  std::shared_ptr<std::atomic<int>> host_repaints = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vesk::test

// An independent viewer (quic-go, through the Go program beside this file)
// logs in to our real host session, asks for keyframes and receives them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/src/host/host_session.h"
#include "app/src/host/host_setup.h"
#include "net/src/lib/quic_endpoint.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"
#include "tests/app/video_link.h"

#ifndef VESK_KEYFRAME_VIEWER
#error "VESK_KEYFRAME_VIEWER must name the Go viewer program"
#endif

namespace vesk {
namespace {

using namespace std::chrono_literals;

// The status stays -1 if the viewer could not be started, so a check for 0 fails in that case too.
struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run_viewer(std::uint16_t port, const std::string& password, int requests) {
  // stderr is merged into the pipe, so the viewer's own error text ends up in the output that
  // failed checks print.
  const std::string command = fmt::format("{} -addr 127.0.0.1:{} -password {} -requests {} 2>&1",
                                          VESK_KEYFRAME_VIEWER, port, password, requests);
  Outcome outcome;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) outcome.output.append(buffer.data(), n);
    // pclose waits for the viewer and returns a wait status, not the bare exit code; it is 0 only
    // after a normal exit with code 0.
    outcome.status = ::pclose(pipe);
  }
  return outcome;
}

// Accepts one connection and runs the real host session on it.
asio::awaitable<Status> host_one_viewer(Endpoint& server, std::shared_ptr<SharedAuditLog> log,
                                        std::shared_ptr<std::atomic<bool>> stop, HostSessionOptions options) {
  // The endpoint is held by reference, so it has to outlive this coroutine; the test joins the
  // coroutine before it closes the server.
  auto connection = co_await accept_connection(server);
  if (!connection) co_return std::move(connection).error();
  auto ended = co_await run_host_session("127.0.0.1:1", std::move(connection).value(), test::test_password_hash(),
                                         std::move(log), std::make_shared<Guarded<HostStatus>>(), std::move(stop),
                                         std::move(options));
  co_return ended;
}

TEST(KeyframeViewerInterop, IndependentViewerGetsAKeyframeForEveryRequest) {
  auto runtime = Runtime::create(4);
  ASSERT_TRUE(runtime);
  auto identity = generate_identity();
  ASSERT_TRUE(identity);
  // Port 0 lets the system pick a free port, which is read back from local_address() for the
  // viewer.
  auto server = server_endpoint((*runtime)->executor(), *identity, {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(server);
  test::TempDir dir;
  const HostTrail trail = open_host_audit_trail(dir.path());
  test::MediaDoubles doubles;
  // Shared between the session's media and the test thread, hence atomic; it is read below while
  // the session may still be running.
  auto forced = std::make_shared<std::atomic<int>>(0);
  HostSessionOptions options;
  options.media = test::probed_host_media(doubles.host_media(), test::moving_screen(640, 480), forced);
  auto stop = std::make_shared<std::atomic<bool>>(false);

  // Started before the viewer, because run_viewer blocks this thread until the program exits and
  // the session has to run on the runtime meanwhile.
  auto host = spawn((*runtime)->executor(), host_one_viewer(*server, trail.log, stop, std::move(options)));

  // The password has to be the one behind test_password_hash(), or the login fails.
  const Outcome viewer = run_viewer(server->local_address().port(), "123456", 5);
  EXPECT_EQ(viewer.status, 0) << viewer.output;
  EXPECT_NE(viewer.output.find("logged in"), std::string::npos) << viewer.output;
  EXPECT_NE(viewer.output.find("request 5: keyframe"), std::string::npos) << viewer.output;
  // At least five, one for each request; the session may force others of its own.
  EXPECT_GE(forced->load(), 5) << viewer.output;
  std::fputs(viewer.output.c_str(), stdout);

  // Set before the join, so that the session is told to end and the wait does not depend on the
  // viewer's leaving alone.
  stop->store(true);
  auto ended = (*runtime)->block_on(timeout(10s, host.join()));
  // The first test is for the time limit and the join, the second for the status the session
  // itself returned.
  EXPECT_TRUE(ended && *ended) << "host session did not end";
  server->close(0, "kapaniyor");
}

}  // namespace
}  // namespace vesk

// The real host and viewer sessions across a veth pair between two network
// namespaces, on an Xvfb screen: a viewer holds a key and a mouse button,
// then its link goes down. The host's X server shows nothing held soon after
// the silence limit, while the session itself waits for the connection's idle
// timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "app/src/host/host_media.h"
#include "tests/app/session_doubles.h"
#include "tests/app/silent_viewer.h"
#include "tests/app/video_link.h"
#include "tests/app/x_held_input.h"
#include "tests/support/xvfb_display.h"
#include "tests/veth/veth_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;

class VethInputTest : public test::XvfbTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {640, 480}; }

  void SetUp() override {
    if (const auto why = test::make_veth_pair(veth_)) GTEST_SKIP() << *why;
    test::XvfbTest::SetUp();
  }
  void TearDown() override {
    test::XvfbTest::TearDown();
    veth_.reset();
  }

  std::optional<test::VethPair> veth_;
};

TEST_F(VethInputTest, HeldKeyAndButtonAreReleasedWhenTheViewersLinkGoesDown) {
  test::DisplayInput x;
  ASSERT_TRUE(x.ok());
  // First in, last out: the seams and the link need it to the end.
  const std::unique_ptr<Runtime> runtime = test::link_runtime();
  std::shared_ptr<test::SeamSocket> host_seam;
  std::shared_ptr<test::SeamSocket> viewer_seam;
  test::VideoLink link(*runtime, system_host_media(), system_viewer_media(), veth_->host_socket(host_seam),
                       veth_->viewer_socket(viewer_seam));
  ASSERT_EQ(link.failure(), "");
  ASSERT_TRUE(eventually([&] { return link.viewer().frame_buffer->get().width == 640; }, 30s));

  test::expect_silent_viewer_let_go(link, x, [&] { ASSERT_TRUE(veth_->set_viewer_link(false)); });
}

}  // namespace
}  // namespace vesk

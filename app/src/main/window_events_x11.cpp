#include "app/src/main/window_events.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <poll.h>

// From GLFW's native access header, which would also want the RandR headers.
extern "C" Display* glfwGetX11Display(void);

namespace vesk {

void wait_window_events(int wake_fd, int timeout_ms) {
  Display* display = glfwGetX11Display();
  if (display == nullptr) {
    // Not on X11: a bounded wait, so a lost wake-up costs a moment at most.
    constexpr int BOUNDED_WAIT_MS = 100;
    const int wait = timeout_ms < 0 || timeout_ms > BOUNDED_WAIT_MS ? BOUNDED_WAIT_MS : timeout_ms;
    glfwWaitEventsTimeout(wait / 1000.0);
    return;
  }
  // Flushes our requests and counts what is queued, including what a reply
  // wait read off the socket since the last look.
  if (XPending(display) == 0) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    (void)::poll(fds, 2, timeout_ms);  // an interruption only means one more look
  }
  glfwPollEvents();
}

}  // namespace vesk

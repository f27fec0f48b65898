#pragma once

// A viewer that holds a key and a button on the host's X server and then
// falls silent, however the silence comes about.

#include <functional>

#include "tests/app/video_link.h"
#include "tests/app/x_held_input.h"

namespace vesk::test {

// From the link's viewer: the pointer to the picture's middle, then the left
// button and Backspace pressed. True once the host's X server, read through
// `x`, holds both.
bool hold_key_and_button(VideoLink& link, const DisplayInput& x);

// Holds a key and a button, silences the viewer with `go_silent` and expects
// the host to let go of both once the silence is past its limit, while the
// session itself still waits for the connection's idle timeout.
void expect_silent_viewer_let_go(VideoLink& link, const DisplayInput& x, const std::function<void()>& go_silent);

}  // namespace vesk::test

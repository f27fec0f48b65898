/*
 * Opens the native window, runs its event loop and takes everything down again. GLFW callbacks
 * collect raw events and note that input came. Each pass of the loop waits, hands those events to
 * the frame, lets the application draw and gives a digest of the result to FrameSettle, which
 * decides how long the next wait may last. Other threads take part through the repaint and close
 * handles, which set an atomic flag and wake the loop. The setup objects are declared in order of
 * dependence, so leaving run_native at any stage undoes them in reverse.
 */
#include "app/src/main/glfw_shell.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app/src/main/frame_settle.h"
#include "app/src/main/layout_log.h"
#include "app/src/main/window_events.h"
#include "app/src/main/window_wake.h"

namespace vesk {
namespace {

// The window system's own text for the last failure on this thread.
Error glfw_error(const char* what) {
  const char* description = nullptr;
  const int code = glfwGetError(&description);
  // Copied into a string because the text belongs to GLFW and lasts only until its next error.
  // Without a text the code number stands in.
  std::string cause = description ? description : "GLFW error " + std::to_string(code);
  return Error(std::move(cause)).context(what);
}

// Keeps the library initialised for its scope. It is declared before the window, so the window is
// destroyed while GLFW still runs.
struct GlfwSession {
  bool ok = false;
  GlfwSession() {
    ok = glfwInit() == GLFW_TRUE;
  }
  ~GlfwSession() {
    if (ok) glfwTerminate();
  }
  // A copy would terminate the library a second time.
  GlfwSession(const GlfwSession&) = delete;
  GlfwSession& operator=(const GlfwSession&) = delete;
};

struct WindowDeleter {
  void operator()(GLFWwindow* w) const { glfwDestroyWindow(w); }
};
using WindowPtr = std::unique_ptr<GLFWwindow, WindowDeleter>;

// Declared before the backends in run_native, because their shutdown still needs the toolkit
// context.
struct ImGuiContextGuard {
  ImGuiContext* ctx;
  ImGuiContextGuard() : ctx(ImGui::CreateContext()) {}
  ~ImGuiContextGuard() { ImGui::DestroyContext(ctx); }
  ImGuiContextGuard(const ImGuiContextGuard&) = delete;
  ImGuiContextGuard& operator=(const ImGuiContextGuard&) = delete;
};

// Each flag is set from the result of its own start-up, so a failure halfway shuts down only what
// started. Both backends go before the toolkit context and the window they were set up on.
struct BackendGuard {
  bool glfw = false;
  bool gl = false;
  ~BackendGuard() {
    if (gl) ImGui_ImplOpenGL3_Shutdown();
    if (glfw) ImGui_ImplGlfw_Shutdown();
  }
};

// Owns one OpenGL texture name. Creating, updating and destroying it all need the window's context
// current on the calling thread.
class GlTexture final : public Texture {
 public:
  GlTexture(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    glGenTextures(1, &name_);
    glBindTexture(GL_TEXTURE_2D, name_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The stored size is still 0 x 0 here, so an image of any other size takes the allocating
    // branch.
    set_image(width, height, rgba);
  }
  ~GlTexture() override { glDeleteTextures(1, &name_); }
  GlTexture(const GlTexture&) = delete;
  GlTexture& operator=(const GlTexture&) = delete;

  // The OpenGL backend expects the texture name itself, widened to pointer size; this is not an
  // address to follow.
  void* id() const override { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(name_)); }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

  void set_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) override {
    // A buffer that is too short is ignored, and the old image and size stay. 640 x 480 needs
    // 1,228,800 bytes; the product is formed in size_t so that large sizes do not wrap at 32 bits.
    if (rgba.size() < static_cast<std::size_t>(width) * height * 4) return;
    glBindTexture(GL_TEXTURE_2D, name_);
    // Unpack settings belong to the context, not to the texture. These two describe tightly packed
    // rows, whatever an earlier upload left set.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const auto w = static_cast<GLsizei>(width), h = static_cast<GLsizei>(height);
    // Same size: update in place, the driver keeps the storage.
    if (width == width_ && height == height_) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
      width_ = width;
      height_ = height;
    }
  }

 private:
  GLuint name_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Outlives the window: repaint and close handles held by other threads
// only set a flag and wake the loop, which never touches the window system.
struct RepaintState {
  explicit RepaintState(std::shared_ptr<WindowWake> w) : wake(std::move(w)) {}
  const std::shared_ptr<WindowWake> wake;
  std::atomic<bool> requested{false};
  std::atomic<bool> close_requested{false};
};

// Connects the window's callbacks, the application and the loop. The window's user pointer holds
// this object's address, so it can't be copied and has to stay in place while callbacks may run.
class GlfwToolkit final : public Toolkit {
 public:
  GlfwToolkit(GLFWwindow* window, std::shared_ptr<WindowWake> wake)
      : window_(window), repaint_(std::make_shared<RepaintState>(std::move(wake))) {}
  GlfwToolkit(const GlfwToolkit&) = delete;
  GlfwToolkit& operator=(const GlfwToolkit&) = delete;

  void start_window_move() override {
    // A drag is recognised some time after the press, so the button may be up again by now; then
    // there is nothing to follow.
    if (moving_ || glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) return;
    // Anchored where the button went down, so the distance the pointer
    // travelled before the drag was recognised is not lost.
    moving_ = true;
    move_window_x_ = press_window_x_;
    move_window_y_ = press_window_y_;
    move_pointer_x_ = press_pointer_x_;
    move_pointer_y_ = press_pointer_y_;
    follow_move();
  }
  bool is_maximised() const override { return maximised_; }
  void set_maximised(bool maximised) override {
    // Maximising twice would overwrite the restore geometry with the maximised one.
    if (maximised == maximised_) return;
    if (maximised) {
      // Done by hand so it also works without a window manager.
      glfwGetWindowPos(window_, &restore_x_, &restore_y_);
      glfwGetWindowSize(window_, &restore_w_, &restore_h_);
      int x = 0, y = 0, w = 0, h = 0;
      GLFWmonitor* monitor = glfwGetPrimaryMonitor();
      // Leaves before the flag changes, so the window still counts as not maximised.
      if (monitor == nullptr) return;
      glfwGetMonitorWorkarea(monitor, &x, &y, &w, &h);
      glfwSetWindowPos(window_, x, y);
      glfwSetWindowSize(window_, w, h);
    } else {
      glfwSetWindowSize(window_, restore_w_, restore_h_);
      glfwSetWindowPos(window_, restore_x_, restore_y_);
    }
    maximised_ = maximised;
  }
  void minimise() override { glfwIconifyWindow(window_); }
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }

  const RawEvents& frame_events() const override { return frame_events_; }

  RepaintHandle repaint_handle() const override {
    // Captures the shared state rather than `this`, so a handle kept after the toolkit is gone can
    // still be called.
    return [state = repaint_] {
      state->requested = true;
      state->wake->wake();
    };
  }

  CloseHandle close_handle() const override {
    return [state = repaint_] {
      state->close_requested = true;
      state->wake->wake();
    };
  }
  // Nothing resets this flag: once a close was asked for, the loop ends at its next check.
  bool close_requested() const { return repaint_->close_requested.load(); }

  // Waits for the window system, a repaint or close request, or `timeout_ms`
  // (negative: no limit), and processes the window system's events.
  void wait_events(int timeout_ms) {
    wait_window_events(repaint_->wake->fd(), timeout_ms);
    // Each request set its flag before it woke the loop: the flags are read
    // after this, so none is missed.
    repaint_->wake->clear();
  }

  std::unique_ptr<Texture> create_texture(const std::string& /*name*/, std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) override {
    return std::make_unique<GlTexture>(width, height, rgba);
  }

  // Shell side.
  void install_callbacks() {
    // Set before the callbacks, since each of them finds the toolkit through this pointer.
    glfwSetWindowUserPointer(window_, this);
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int, int action, int) {
      self(w).note_input();
      const KeyAction a = action == GLFW_PRESS     ? KeyAction::Press
                          : action == GLFW_REPEAT ? KeyAction::Repeat
                                                  : KeyAction::Release;
      self(w).pending_.push_back(RawKey{key, a});
    });
    glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int cp) {
      self(w).note_input();
      self(w).pending_.push_back(RawChar{static_cast<char32_t>(cp)});
    });
    glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int) {
      auto& s = self(w);
      s.note_input();
      double x = 0, y = 0;
      glfwGetCursorPos(w, &x, &y);
      s.pending_.push_back(RawButton{button, action == GLFW_PRESS, static_cast<float>(x), static_cast<float>(y)});
      if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_RELEASE) s.moving_ = false;
      if (button == GLFW_MOUSE_BUTTON_LEFT && action == GLFW_PRESS) {
        // Recorded at every left press, because start_window_move comes later, if at all, and
        // needs the positions from this moment.
        glfwGetWindowPos(w, &s.press_window_x_, &s.press_window_y_);
        s.screen_pointer(s.press_pointer_x_, s.press_pointer_y_);
      }
    });
    glfwSetScrollCallback(window_, [](GLFWwindow* w, double dx, double dy) {
      self(w).note_input();
      self(w).pending_.push_back(RawScroll{static_cast<float>(dx), static_cast<float>(dy)});
    });
    // Motion is not added to the event list, but it counts as input, so a frame follows and a
    // running move keeps up.
    glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double, double) {
      auto& s = self(w);
      s.note_input();
      s.follow_move();
    });
    glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int) { self(w).note_input(); });
    glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
      self(w).note_input();
      self(w).pending_.push_back(RawFocus{focused == GLFW_TRUE});
    });
    glfwSetWindowSizeCallback(window_, [](GLFWwindow* w, int, int) { self(w).note_input(); });
    // Like resizing and the pointer entering or leaving, a damaged window only asks for a new
    // frame and leaves no event.
    glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { self(w).note_input(); });
  }

  // While the window follows the pointer. The window system reports no
  // motion when the pointer keeps its place relative to the moved window,
  // so the loop polls the pointer then.
  bool moving() const { return moving_; }
  void follow_pointer() { follow_move(); }

  // Moves the collected events into this frame's list; true when anything
  // happened since the last frame.
  bool begin_frame() {
    frame_events_ = std::move(pending_);
    // A moved-from vector has unspecified contents; clearing it gives the callbacks an empty list
    // to fill.
    pending_.clear();
    // The exchange reads and resets the flag in one step, so a request arriving in between is not
    // lost. When input was seen it is skipped, and a pending request counts for the next frame.
    const bool any = input_seen_ || repaint_->requested.exchange(false);
    input_seen_ = false;
    return any;
  }

 private:
  static GlfwToolkit& self(GLFWwindow* w) { return *static_cast<GlfwToolkit*>(glfwGetWindowUserPointer(w)); }
  void note_input() { input_seen_ = true; }

  // The cursor position is relative to the window, which itself moves during a drag, so the
  // window's origin is added: 40 in a window at 300 gives 340.
  void screen_pointer(int& x, int& y) const {
    double cx = 0, cy = 0;
    int wx = 0, wy = 0;
    glfwGetCursorPos(window_, &cx, &cy);
    glfwGetWindowPos(window_, &wx, &wy);
    x = wx + static_cast<int>(cx);
    y = wy + static_cast<int>(cy);
  }

  // Works from the fixed anchors instead of adding up steps, so no error builds up. With the
  // window at 300 and the pointer at 340 on the press, a pointer now at 365 puts the window at 300
  // + 365 - 340 = 325.
  void follow_move() {
    if (!moving_) return;
    if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      moving_ = false;
      return;
    }
    int px = 0, py = 0;
    screen_pointer(px, py);
    glfwSetWindowPos(window_, move_window_x_ + px - move_pointer_x_, move_window_y_ + py - move_pointer_y_);
  }

  GLFWwindow* window_;
  std::shared_ptr<RepaintState> repaint_;
  RawEvents pending_;
  RawEvents frame_events_;
  // Starts true so that the first frame counts as having input.
  bool input_seen_ = true;
  bool moving_ = false;
  // Copied from the press anchors below when a move starts.
  int move_window_x_ = 0, move_window_y_ = 0, move_pointer_x_ = 0, move_pointer_y_ = 0;
  int press_window_x_ = 0, press_window_y_ = 0, press_pointer_x_ = 0, press_pointer_y_ = 0;
  bool maximised_ = false;
  // Position and size from before maximising; they mean something only while maximised_ is true.
  int restore_x_ = 0, restore_y_ = 0, restore_w_ = 0, restore_h_ = 0;
};

}  // namespace

Status run_native(const std::string& app_name, const WindowOptions& options, const AppCreator& creator) {
  auto wake = WindowWake::create();
  if (!wake) return std::move(wake).error().context("pencere açılamadı");
  GlfwSession glfw;
  if (!glfw.ok) return glfw_error("pencere sistemi başlatılamadı");

  // Hints apply to windows created afterwards, so they come before glfwCreateWindow.
  glfwWindowHint(GLFW_DECORATED, options.decorations ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_name.c_str());
  WindowPtr window(glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr));
  if (!window) return glfw_error("pencere açılamadı");
  glfwSetWindowSizeLimits(window.get(), options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (!options.icon_rgba.empty()) {
    // GLFW copies the pixels during the call and does not write to them, so the cast and the local
    // struct are enough.
    GLFWimage icon{options.icon_side, options.icon_side, const_cast<unsigned char*>(options.icon_rgba.data())};
    glfwSetWindowIcon(window.get(), 1, &icon);
  }
  // The swap interval, the OpenGL backend and the application's textures all need a current
  // context, so this comes before them.
  glfwMakeContextCurrent(window.get());
  glfwSwapInterval(1);

  ImGuiContextGuard imgui;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is saved between runs
  auto toolkit = std::make_unique<GlfwToolkit>(window.get(), std::move(*wake));
  toolkit->install_callbacks();  // before the backend, which chains to them

  BackendGuard backends;
  backends.glfw = ImGui_ImplGlfw_InitForOpenGL(window.get(), true);
  if (!backends.glfw) return Error("GLFW arka ucu").context("pencere açılamadı");
  backends.gl = ImGui_ImplOpenGL3_Init(nullptr);
  if (!backends.gl) return Error("OpenGL arka ucu").context("grafik bağlamı kurulamadı");

  // Window tests find the widgets where they are drawn.
  std::optional<ui::LayoutLog> layout;
  const char* layout_file = std::getenv("VESK_LAYOUT_FILE");
  // A variable that is set but empty leaves the log off.
  if (layout_file != nullptr && *layout_file != '\0') {
    layout.emplace();
    ui::install_layout_log(&*layout);
  }

  {
    // The inner scope ends the application before the toolkit, the backends and the context it
    // draws with.
    std::unique_ptr<Application> app = creator(*toolkit);
    FrameSettle settle;
    while (!glfwWindowShouldClose(window.get()) && !toolkit->close_requested()) {
      if (toolkit->moving()) {
        toolkit->wait_events(8);
        toolkit->follow_pointer();
      } else if (!settle.settled()) {
        // A held button changes nothing: no need to draw faster than the screen.
        toolkit->wait_events(settle.changed() ? 0 : 1000 / 60);
      } else if (io.WantTextInput) {
        toolkit->wait_events(500);  // keeps the text cursor blinking
      } else {
        // Settled and with no text field active, the loop sleeps until an event or a handle wakes
        // it.
        toolkit->wait_events(-1);
      }
      // Taken after the wait, so the frame sees the events that ended it.
      const bool had_input = toolkit->begin_frame();

      // Emptied before each frame, so the log describes one frame only.
      if (layout) layout->items.clear();
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGui::NewFrame();
      app->update(*toolkit);
      ImGui::Render();
      // Render has to come first, as it fills the draw data the digest reads.
      settle.frame_drawn(had_input, toolkit_busy(), draw_digest(*ImGui::GetDrawData()));
      if (layout && settle.changed()) (void)ui::write_layout(*layout, layout_file);
      // The framebuffer can have more pixels than the window has points on a dense display, so the
      // viewport uses its size.
      int fb_w = 0, fb_h = 0;
      glfwGetFramebufferSize(window.get(), &fb_w, &fb_h);
      glViewport(0, 0, fb_w, fb_h);
      glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glfwSwapBuffers(window.get());
    }
    // Gone from the screen at once, while the sessions end behind it.
    glfwHideWindow(window.get());
    app->window_closed();
    // The application's textures go while the context is still current.
  }
  // Uninstalled after the application has gone and before the log object itself goes out of scope.
  if (layout) ui::install_layout_log(nullptr);
  return {};
}

}  // namespace vesk

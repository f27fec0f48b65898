#pragma once

// A toolkit without a window for frame tests: an ImGui context with the
// real fonts, textures that only remember what they were given.

#include <imgui.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/src/main/toolkit.h"

namespace vesk::test {

struct TextureLog {
  int created = 0;
  int replaced = 0;
  int alive = 0;
  std::vector<std::string> names;
};

class FakeTexture final : public Texture {
 public:
  FakeTexture(std::shared_ptr<TextureLog> log, std::uint32_t w, std::uint32_t h) : log_(std::move(log)), w_(w), h_(h) {
    ++log_->alive;
  }
  ~FakeTexture() override { --log_->alive; }
  FakeTexture(const FakeTexture&) = delete;
  FakeTexture& operator=(const FakeTexture&) = delete;
  void* id() const override { return reinterpret_cast<void*>(std::uintptr_t{1}); }
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  void set_image(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t>) override {
    ++log_->replaced;
    w_ = w;
    h_ = h;
  }

 private:
  std::shared_ptr<TextureLog> log_;
  std::uint32_t w_, h_;
};

class FakeToolkit final : public Toolkit {
 public:
  std::shared_ptr<TextureLog> textures = std::make_shared<TextureLog>();
  RawEvents events;
  bool maximised = false;
  int minimised = 0;
  int closed = 0;
  int moves = 0;
  // Shared and atomic: a viewer thread may repaint from elsewhere, even after the toolkit is gone.
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);

  void start_window_move() override { ++moves; }
  bool is_maximised() const override { return maximised; }
  void set_maximised(bool m) override { maximised = m; }
  void minimise() override { ++minimised; }
  void close() override { ++closed; }
  const RawEvents& frame_events() const override { return events; }
  RepaintHandle repaint_handle() const override {
    return [repaints = repaints] { ++*repaints; };
  }
  CloseHandle close_handle() const override {
    return [] {};
  }
  std::unique_ptr<Texture> create_texture(const std::string& name, std::uint32_t w, std::uint32_t h,
                                          std::span<const std::uint8_t>) override {
    ++textures->created;
    textures->names.push_back(name);
    return std::make_unique<FakeTexture>(textures, w, h);
  }
};

// An ImGui context for the life of a test, sized like the window.
class HeadlessContext {
 public:
  HeadlessContext() : ctx_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1120, 940);
    io.DeltaTime = 1.0F / 60.0F;
  }
  ~HeadlessContext() { ImGui::DestroyContext(ctx_); }
  HeadlessContext(const HeadlessContext&) = delete;
  HeadlessContext& operator=(const HeadlessContext&) = delete;

  // Runs one frame around `body`.
  template <typename Body>
  void frame(Body&& body) {
    ImGui::NewFrame();
    body();
    ImGui::Render();
  }

 private:
  ImGuiContext* ctx_;
};

}  // namespace vesk::test

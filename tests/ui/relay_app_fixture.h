/*
 * Gives tests an App whose hosts, relay viewer, configuration writes and device registration are
 * fakes. SetUp swaps the App's start functions for lambdas that record their arguments and hand
 * back handles built from real channels and flags. The test keeps the far ends of those channels
 * in vectors, where entry n belongs to the nth call, and so sees what the App sent or cancelled.
 * Tests change the App's fields, call its functions and draw frames to run the screens over the
 * result.
 */
#pragma once

// A window App with every relay and unattended service replaced by fakes
// that remember their calls, drawn frame by frame without a window.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/src/main/app.h"
#include "tests/ui/fake_app.h"
#include "tests/ui/fake_toolkit.h"

namespace vesk::test {

struct RelayHostCall {
  std::string relay_addr;
  Fingerprint relay_pin;
  std::string token;
  std::string password;
  bool unattended_mode;
};

struct RelayViewerCall {
  std::string relay_addr;
  Fingerprint relay_pin;
  Fingerprint host_code;
  std::string token;
  std::string password;
  std::string device_name;
};

// The host side of a fake relay host's handle.
struct FakeRelayHostEnds {
  OneshotReceiver<bool> approval_rx;
  CancelReceiver cancel_rx;
};

// Splits two oneshot channels: the senders go into the handle, as the App expects them, and the
// receivers into `ends` for the test. The flags and slots sit behind shared pointers, so a test
// can copy one and still read it after the App has dropped the handle.
inline RelayHostHandle fake_relay_host_handle(FakeRelayHostEnds& ends) {
  auto [approval_tx, approval_rx] = oneshot<bool>();
  auto [cancel_tx, cancel_rx] = oneshot<Unit>();
  ends.approval_rx = std::move(approval_rx);
  ends.cancel_rx = std::move(cancel_rx);
  RelayHostHandle handle;
  handle.audit_path = "vesk-audit.jsonl";
  handle.device_code = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  handle.status = std::make_shared<Guarded<HostStatus>>(HostStatus::waiting());
  handle.approval_pending = std::make_shared<std::atomic<bool>>(false);
  handle.stop = std::make_shared<std::atomic<bool>>(false);
  handle.approval_tx = std::make_shared<Guarded<std::optional<OneshotSender<bool>>>>();
  // The sender sits in an optional so that whoever uses it can take it out, which leaves an empty
  // slot as the sign that it has been used.
  handle.approval_tx->with([&](auto& slot) { slot.emplace(std::move(approval_tx)); });
  handle.cancel_tx = std::make_shared<Guarded<std::optional<CancelSender>>>();
  handle.cancel_tx->with([&](auto& slot) { slot.emplace(std::move(cancel_tx)); });
  handle.ended = std::make_shared<std::atomic<bool>>(false);
  return handle;
}

// What the set-up worker's fake registrar is told and answers. Shared: the
// worker thread may still hold it after a test.
struct FakeRegistrar {
  // Guards both `calls` and `answer`, since the worker thread reads one and appends to the other.
  // A test must hold it too while a worker may be running.
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;  // email, password, device name
  Result<std::string> answer = std::string("device-token-1");
};

class RelayAppTest : public ::testing::Test {
 protected:
  // 64 hex digits, the length the code fields demand, standing for 32 bytes.
  static constexpr const char* HOST_CODE =
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  void SetUp() override {
    app_ = fake_app(toolkit_);
    app_->device_code = HOST_CODE;
    app_->modes.start_host = [](std::uint16_t, std::string, RepaintHandle) { return fake_direct_host_handle(); };
    app_->relay_modes.start_host = [this](std::string relay_addr, Fingerprint relay_pin,
                                          std::string token, std::string password,
                                          bool unattended_mode, RepaintHandle) {
      host_calls_.push_back({relay_addr, relay_pin, token, password, unattended_mode});
      // The new entry's reference is used only during this call, so later growth of the vector,
      // which moves the entries, does no harm.
      return fake_relay_host_handle(host_ends_.emplace_back());
    };
    app_->relay_modes.start_viewer = [this](std::string relay_addr, Fingerprint relay_pin,
                                            Fingerprint host_code, std::string token,
                                            std::string password, std::string device_name,
                                            RepaintHandle, CancelReceiver cancel_rx) {
      viewer_calls_.push_back({relay_addr, relay_pin, host_code, token, password, device_name});
      // Keeping the receiver lets a test ask later whether this very attempt was cancelled.
      viewer_cancels_.push_back(std::move(cancel_rx));
      auto parts = make_viewer_parts(nullptr);
      // The input receiver is kept so that the viewer's channel still has a reading end while the
      // test runs.
      viewer_rx_.push_back(std::move(parts.input_rx));
      return parts.handle;
    };
    app_->unattended_system.save_config = [this](const UnattendedConfig& config) {
      saved_.push_back(config);
      return ok_status();
    };
    app_->unattended_system.set_autostart = [this](bool enabled) {
      autostart_writes_.push_back(enabled);
      return ok_status();
    };
    app_->unattended_system.register_device =
        [registrar = registrar_](const std::string& email, const std::string& password,
                                 const std::string& device_name) {
          std::lock_guard lock(registrar->mutex);
          registrar->calls.push_back({email, password, device_name});
          return registrar->answer;
        };
  }

  void draw_frame() {
    context_.frame([&] { app_->draw(toolkit_); });
  }

  // Waits until the set-up worker has asked for its repaint.
  void wait_for_worker() {
    // Polls for at most 1000 steps of 5 ms, about five seconds. The counter is not reset here, so
    // a repaint counted earlier ends the wait at once.
    for (int i = 0; i < 1000 && toolkit_.repaints->load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A fatal assertion leaves only this helper; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_GT(toolkit_.repaints->load(), 0) << "the set-up worker never finished";
  }

  // Members are destroyed in reverse order, so the App goes before the toolkit and the context it
  // was drawn with.
  HeadlessContext context_;
  FakeToolkit toolkit_;
  std::unique_ptr<App> app_;
  std::vector<RelayHostCall> host_calls_;
  std::vector<FakeRelayHostEnds> host_ends_;
  std::vector<RelayViewerCall> viewer_calls_;
  std::vector<CancelReceiver> viewer_cancels_;
  std::vector<Receiver<InputEvent>> viewer_rx_;
  std::vector<UnattendedConfig> saved_;
  std::vector<bool> autostart_writes_;
  std::shared_ptr<FakeRegistrar> registrar_ = std::make_shared<FakeRegistrar>();
};

}  // namespace vesk::test

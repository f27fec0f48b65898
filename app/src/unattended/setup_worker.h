#pragma once

// The unattended set-up worker: the web calls on a thread of their own, the
// result handed to the window through a slot it empties on the next frame.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/guarded.h"
#include "base/repaint.h"

namespace vesk {

// The device token, or the failure's text for the user.
struct SetupResult {
  enum class Kind { DeviceToken, Failure };
  Kind kind = Kind::Failure;
  std::string text;

  static SetupResult device_token(std::string token) {
    return {Kind::DeviceToken, std::move(token)};
  }
  static SetupResult failure(std::string message) { return {Kind::Failure, std::move(message)}; }

  bool operator==(const SetupResult&) const = default;
};

// Shared between the window and the worker; copies see one slot.
class SetupResultSlot {
 public:
  // Replaces any value still there.
  void store(SetupResult result) { value_->set(std::move(result)); }
  // The value, leaving the slot empty.
  std::optional<SetupResult> take() {
    return value_->with(
        [](std::optional<SetupResult>& value) { return std::exchange(value, std::nullopt); });
  }

 private:
  std::shared_ptr<Guarded<std::optional<SetupResult>>> value_ =
      std::make_shared<Guarded<std::optional<SetupResult>>>();
};

// register_device's shape, so tests can answer without a web service.
using DeviceRegistrar = std::function<Result<std::string>(
    const std::string& email, const std::string& password, const std::string& device_name)>;

// The worker thread's body: register, store the outcome, ask for a repaint.
void login_thread(std::string email, std::string password, std::string device_name,
                  SetupResultSlot slot, RepaintHandle repaint, const DeviceRegistrar& registrar);

// Starts login_thread detached. False when no thread could be started; the
// slot then already holds a failure.
bool start_login_thread(std::string email, std::string password, std::string device_name,
                        SetupResultSlot slot, RepaintHandle repaint, DeviceRegistrar registrar);

}  // namespace vesk

/*
 * Runs a registration on a detached thread and passes its outcome back through a shared slot. Both
 * the worker and a failed start store a result first and then request the repaint, so the frame
 * that follows can find it.
 */
#include "app/src/unattended/setup_worker.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

namespace vesk {

void login_thread(std::string email, std::string password, std::string device_name,
                  SetupResultSlot slot, RepaintHandle repaint, const DeviceRegistrar& registrar) {
  auto token = registrar(email, password, device_name);
  slot.store(token ? SetupResult::device_token(std::move(*token))
                   : SetupResult::failure(token.error().message()));
  if (repaint) repaint();
}

bool start_login_thread(std::string email, std::string password, std::string device_name,
                        SetupResultSlot slot, RepaintHandle repaint, DeviceRegistrar registrar) {
  try {
    // The slot and repaint handle are copied, not moved, because the catch block still needs them
    // if the thread cannot start.
    std::thread(login_thread, std::move(email), std::move(password), std::move(device_name), slot,
                repaint, std::move(registrar))
        .detach();
    return true;
  } catch (const std::system_error& e) {
    slot.store(SetupResult::failure(fmt::format("kurulum başlatılamadı: {}", e.code().message())));
    if (repaint) repaint();
    return false;
  }
}

}  // namespace vesk

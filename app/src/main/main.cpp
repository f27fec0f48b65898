#include <cstdio>
#include <memory>

#include "app/src/main/app.h"
#include "app/src/main/glfw_shell.h"
#include "app/src/main/stop_signals.h"
#include "base/log.h"
#include "base/process_exit.h"

int main() {
  // Before any thread starts, so that every thread leaves the stop signals
  // to the one that reads them.
  auto signals = vesk::StopSignals::block();
  vesk::log::install_subscriber();
  if (!signals) vesk::log::app().warn("sinyaller izlenemiyor: {}", signals.error().message());
  const vesk::WindowOptions options = vesk::main_window_options();
  const vesk::Status result = vesk::run_native(vesk::APP_NAME, options, [&](vesk::Toolkit& toolkit) {
    // A stop signal closes the window as its close button does, which ends
    // the sessions on the record first.
    if (signals) (*signals)->close_window_with(toolkit.close_handle());
    return std::unique_ptr<vesk::Application>(vesk::App::create(toolkit));
  });
  if (signals) (*signals)->window_gone();
  const int stopped_by = signals ? (*signals)->received() : 0;
  if (!result) std::fprintf(stderr, "Error: %s\n", result.error().describe().c_str());
  // Sessions have ended by now; threads still winding down end with the process.
  if (stopped_by != 0) vesk::exit_leaving_workers(vesk::signal_exit_status(stopped_by));
  vesk::exit_leaving_workers(result ? 0 : 1);
}

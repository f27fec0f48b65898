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
    if (signals) (*signals)->watch([close = toolkit.close_handle()](int) { close(); });
    return std::unique_ptr<vesk::Application>(vesk::App::create(toolkit));
  });
  if (signals) signals->reset();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().describe().c_str());
    vesk::exit_leaving_workers(1);
  }
  // Sessions have ended by now; threads still winding down end with the process.
  vesk::exit_leaving_workers(0);
}

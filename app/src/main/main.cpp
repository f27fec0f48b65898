#include <cstdio>

#include "app/src/main/app.h"
#include "app/src/main/glfw_shell.h"
#include "base/log.h"
#include "base/process_exit.h"

int main() {
  vesk::log::install_subscriber();
  const vesk::WindowOptions options = vesk::main_window_options();
  const vesk::Status result = vesk::run_native(vesk::APP_NAME, options, [](vesk::Toolkit& toolkit) {
    return std::unique_ptr<vesk::Application>(vesk::App::create(toolkit));
  });
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().describe().c_str());
    vesk::exit_leaving_workers(1);
  }
  // Hosting and viewing threads end with the process, as they would on a kill.
  vesk::exit_leaving_workers(0);
}

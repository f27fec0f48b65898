#include <cstdio>

#include "app/src/main/app.h"
#include "app/src/main/glfw_shell.h"
#include "base/log.h"

int main() {
  vesk::log::install_subscriber();
  const vesk::WindowOptions options = vesk::main_window_options();
  const vesk::Status result = vesk::run_native(vesk::APP_NAME, options, [](vesk::Toolkit& toolkit) {
    return std::unique_ptr<vesk::Application>(vesk::App::create(toolkit));
  });
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().describe().c_str());
    return 1;
  }
  return 0;
}

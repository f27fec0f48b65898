#pragma once

// A window App as start-up leaves it, for drawing frames without a window.

#include <imgui.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/src/main/app.h"
#include "tests/ui/fake_toolkit.h"

namespace vesk::test {

inline std::unique_ptr<App> fake_app(FakeToolkit& toolkit) {
  auto app = std::make_unique<App>();
  app->fonts = build_fonts(*ImGui::GetIO().Fonts);
  app->device_name = "OFIS-PC";
  app->local_ip = "192.168.1.20";
  app->session_password = "004217";
  app->repaint = toolkit.repaint_handle();
  return app;
}

// The handle of a direct host that never runs: the window only keeps it.
inline DirectHostHandle fake_direct_host_handle() {
  DirectHostHandle handle;
  handle.audit_path = "vesk-audit.jsonl";
  handle.device_code = std::string(64, 'a');
  handle.status = std::make_shared<Guarded<HostStatus>>(HostStatus::waiting());
  handle.stop = std::make_shared<std::atomic<bool>>(false);
  return handle;
}

}  // namespace vesk::test

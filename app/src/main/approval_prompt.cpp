/*
 * Shows a centred prompt while the relay host's approval_pending flag is set and passes the user's
 * answer back to that host. The flag is read anew each frame, so the prompt goes away once the
 * host clears it, not at the click itself.
 */
#include "app/src/main/approval_prompt.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/src/main/app.h"
#include "app/src/main/glyph_text.h"
#include "app/src/main/widgets.h"

namespace vesk {

void approval_buttons(const std::optional<RelayHostHandle>& relay_host) {
  // Both buttons are drawn before the host is checked, so the row looks the same without a host; a
  // click then has no effect.
  const bool approve = ui::button("✅  Onayla", "approve");
  ImGui::SameLine();
  const bool refuse = ui::button("❌  Reddet", "refuse");
  if (!relay_host) return;
  // The sender is taken out by the first answer; approval_pending is the
  // host's to clear once the answer arrived.
  if (approve) relay_host->answer_approval(true);
  if (refuse) relay_host->answer_approval(false);
}

void approval_window(const std::optional<RelayHostHandle>& relay_host) {
  ui::gap(6);
  ui::label("Röle üzerinden bir bağlantı isteği geldi.");
  ui::label("Ekranınız paylaşılsın ve karşı taraf kontrol etsin mi?");
  ui::gap(10);
  approval_buttons(relay_host);
}

void approval_prompt(App& app) {
  if (!app.relay_host || !app.relay_host->approval_pending->load()) return;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The pivot of 0.5 puts the window's middle, not its corner, at the display's centre.
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5F, display.y * 0.5F), ImGuiCond_Always,
                          ImVec2(0.5F, 0.5F));
  // ImGui takes the window's identity from "###" onwards, so the visible title can change without
  // making a new window.
  const std::string title = glyph_text("🔔 Bağlantı isteği") + "###approval_prompt";
  constexpr ImGuiWindowFlags FLAGS = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_AlwaysAutoResize;
  if (ImGui::Begin(title.c_str(), nullptr, FLAGS)) {
    // Over the screens even when they were clicked last.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    approval_window(app.relay_host);
  }
  ImGui::End();
}

}  // namespace vesk

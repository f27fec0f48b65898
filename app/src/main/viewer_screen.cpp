/*
 * Draws the viewer's side of a session and sends local input to the host. Each frame remote_view
 * places the latest texture, uses that rectangle to turn pointer and raw events into host input,
 * and paints the host's pointer on top. disconnect_viewer ends the session and clears the state it
 * left in the app, after which remote_view falls back to its waiting text.
 */
#include "app/src/main/viewer_screen.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/src/main/app.h"
#include "app/src/main/remote_input.h"
#include "app/src/main/status_text.h"
#include "app/src/main/widgets.h"

namespace vesk {
namespace {

// Dereferences app.viewer, so callers must have checked that a session exists.
void send(App& app, InputEvent event) {
  // A closed channel means the session's input task is gone; drop quietly.
  (void)app.viewer->input_tx.try_send(std::move(event));
}

}  // namespace

// Calling it again is harmless, since the slots are already empty. It releases the texture, so it
// must run on the main thread.
void disconnect_viewer(App& app) {
  // Ends a relay attempt still being connected; the session itself ends on stop.
  if (auto cancel = std::exchange(app.relay_cancel, std::nullopt)) {
    [[maybe_unused]] const bool delivered = std::move(*cancel).send(Unit{});
  }
  // The flag is set before our handle goes, because the handle is the way to reach it.
  if (app.viewer) app.viewer->stop->store(true);
  app.viewer.reset();
  // The host lets go of what it held when the session ends.
  app.remote_input = RemoteInput{};
  app.remote_texture.reset();
  app.last_frame_count = 0;
  app.remote_cursor.reset();
}

void session_status_bar(App& app, const ViewerStatus& status) {
  if (ui::button("⏹  Bağlantıyı Kes", "disconnect")) {
    disconnect_viewer(app);
    return;
  }
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
  const StatusLine line = viewer_status_line(status);
  ImGui::AlignTextToFramePadding();
  ui::label(line.text, line.colour);
}

void ended_session_notice() {
  ui::centred_label("Bağlantı sonlandı. Ana ekrana dönmek için 'Bağlantıyı Kes'.");
}

void remote_view(App& app, Toolkit& toolkit) {
  if (!app.remote_texture) {
    ui::centred_label("İlk kare bekleniyor…");
    return;
  }
  const Texture& texture = *app.remote_texture;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const Vec2 size = picture_size({avail.x, avail.y}, {static_cast<float>(texture.width()),
                                                      static_cast<float>(texture.height())});
  // Read before the picture's item is submitted, which moves the layout cursor.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  PictureRect r{{origin.x, origin.y}, {origin.x + size.x, origin.y + size.y}};
  bool hovered = false;
  // InvisibleButton asserts on a zero size, which a collapsed area could give; the Dummy below
  // takes the space instead, with negatives raised to 0.
  if (size.x > 0 && size.y > 0) {
    ImGui::InvisibleButton("##remote_picture", ImVec2(size.x, size.y),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    // The flag keeps the picture hovered while another item is active.
    hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    ImGui::GetWindowDrawList()->AddImage(texture.id(), ImVec2(r.min.x, r.min.y),
                                         ImVec2(r.max.x, r.max.y));
  } else {
    ImGui::Dummy(ImVec2(std::max(size.x, 0.0F), std::max(size.y, 0.0F)));
  }

  if (app.viewer) {
    if (hovered && ImGui::IsMousePosValid()) {
      const ImVec2 p = ImGui::GetIO().MousePos;
      if (auto move = pointer_move({p.x, p.y}, r)) send(app, std::move(*move));
    }
    // Runs after the pointer move and also when not hovered; the flag is passed on for RemoteInput
    // to judge.
    for (InputEvent& event : app.remote_input.events(toolkit.frame_events(), r, hovered))
      send(app, std::move(event));
  }

  if (app.remote_cursor) {
    // The position is a fraction of the picture, so it follows the scaling: with the left edge at
    // 100, a width of 800 and 0.25, the tip is at x = 300.
    const Vec2 tip{r.min.x + app.remote_cursor->first * r.width(),
                   r.min.y + app.remote_cursor->second * r.height()};
    const auto arrow = pointer_arrow(tip);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 a(arrow[0].x, arrow[0].y), b(arrow[1].x, arrow[1].y), c(arrow[2].x, arrow[2].y);
    draw->AddTriangleFilled(a, b, c, IM_COL32(0, 0, 0, 255));
    draw->AddTriangle(a, b, c, IM_COL32(255, 255, 255, 255), 1.5F);
  }
}

}  // namespace vesk

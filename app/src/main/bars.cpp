/*
 * Draws the custom title bar and the home screen's status bar inside panels that the caller has
 * already opened. Both take their size from the current window and their side margins from the
 * window padding in the style, and place the right-hand group by computing its width first. The
 * title bar acts on the window through the Toolkit; the status bar only reads the relay host's
 * state.
 */
#include "app/src/main/bars.h"

#include <fmt/format.h>
#include <imgui.h>

#include <string>

#include "app/src/main/app.h"
#include "app/src/main/glyph_text.h"
#include "app/src/main/service_settings.h"
#include "app/src/main/theme.h"
#include "app/src/main/widgets.h"
#include "base/utf8.h"

namespace vesk {
namespace {

constexpr float BUTTON_SIDE = 13;
constexpr float BUTTON_RADIUS = 5.5F;

// Puts the next item at the vertical centre of the current window.
void centre_next(float item_height) {
  ImGui::SetCursorPosY((ImGui::GetWindowHeight() - item_height) * 0.5F);
}

bool round_button(const char* id, Colour rest, Colour hovered) {
  // Taken before the button, which moves the cursor on; the circle is drawn at this spot
  // afterwards, when the hover state is known.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(BUTTON_SIDE, BUTTON_SIDE));
  const Colour fill = ImGui::IsItemHovered() ? hovered : rest;
  ImGui::GetWindowDrawList()->AddCircleFilled(
      ImVec2(pos.x + BUTTON_SIDE / 2, pos.y + BUTTON_SIDE / 2), BUTTON_RADIUS, fill.packed(), 24);
  return clicked;
}

}  // namespace

void window_buttons(Toolkit& toolkit) {
  // Laid out left to right: minimise, maximise, close at the right edge.
  if (round_button("##minimise", Colour{0x333842}, Colour{0x454C59})) toolkit.minimise();
  ImGui::SameLine();
  if (round_button("##maximise", Colour{0x333842}, Colour{0x454C59})) {
    toolkit.set_maximised(!toolkit.is_maximised());
  }
  ImGui::SameLine();
  if (round_button("##close", Colour{0x4A2822}, Colour{0x64362E})) toolkit.close();
}

void top_bar(App& app, Toolkit& toolkit) {
  const float bar_height = ImGui::GetWindowHeight();
  const float bar_width = ImGui::GetWindowWidth();

  // The whole bar senses drags and double clicks; the buttons drawn later
  // take their own clicks.
  ImGui::SetCursorPos(ImVec2(0, 0));
  // Comes first so that it lies beneath the rest. SetItemAllowOverlap then lets the window buttons
  // submitted later take the mouse where they cover it.
  ImGui::InvisibleButton("##title_drag", ImVec2(bar_width, bar_height));
  ImGui::SetItemAllowOverlap();
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left))
    toolkit.start_window_move();
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    toolkit.set_maximised(!toolkit.is_maximised());
  }

  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The drag area moved the cursor below itself, so the title row sets both coordinates again.
  ImGui::SetCursorPosX(ImGui::GetStyle().WindowPadding.x);
  centre_next(app.fonts.icon_title->FontSize);
  ui::label(encode_utf8(ICON_FLAME), ACCENT_COLOUR, app.fonts.icon_title);
  ImGui::SameLine(0, spacing + 2);
  const float mono = app.fonts.mono_title->FontSize;
  // SameLine goes back to the previous item's line, so the height is set again after each one; the
  // icon and the text may differ in size.
  centre_next(mono);
  ui::label("vesk", TEXT_COLOUR, app.fonts.mono_title);
  ImGui::SameLine();
  centre_next(mono);
  ui::label("·", ACCENT_COLOUR, app.fonts.mono_title);
  ImGui::SameLine();
  centre_next(mono);
  ui::label("zividav", TEXT_COLOUR, app.fonts.mono_title);

  // Three buttons and the two gaps between them: with a spacing of 8 that is 39 + 16 = 55.
  const float buttons_width = BUTTON_SIDE * 3 + spacing * 2;
  ImGui::SameLine(bar_width - ImGui::GetStyle().WindowPadding.x - 2 - buttons_width);
  centre_next(BUTTON_SIDE);
  window_buttons(toolkit);
}

void bottom_bar(App& app) {
  ImFont* mono = app.fonts.mono_bar;
  const float height = ImGui::GetWindowHeight();
  // Centres by the height of the font given, so items in different faces share the same middle
  // line.
  const auto item = [&](const std::string& text, Colour colour, ImFont* font) {
    ImGui::SetCursorPosY((height - font->FontSize) * 0.5F);
    ui::label(text, colour, font);
  };
  // Widens the gaps for this bar alone; SameLine without arguments uses this spacing until the pop
  // at the end.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(18, ImGui::GetStyle().ItemSpacing.y));
  item(std::string(service_host_name()), Colour{0x4A4E57}, mono);
  ImGui::SameLine();
  // A relay host whose thread has ended is no longer registered anywhere.
  if (app.relay_host && !app.relay_host->ended->load()) {
    item("röle: yayında", Colour{0x4ADE80}, mono);
  } else {
    item("röle: hazır", Colour{0x7C818B}, mono);
  }
  ImGui::SameLine();
  // The next sequence number serves as the record count; it shows 0 when there is no relay host or
  // no log.
  const std::uint64_t count =
      app.relay_host && app.relay_host->audit_log ? app.relay_host->audit_log->next_seq() : 0;
  item(fmt::format("denetim izi: {} kayıt", count), Colour{0x4A4E57}, mono);

  // The badge from the right edge: the padlock comes from the proportional
  // face, which carries the icon font.
  const std::string padlock = encode_utf8(ICON_PADLOCK);
  const std::string badge = " uçtan uca şifreli";
  // Each part is measured in the font that draws it, as the two faces have different widths.
  const float badge_width =
      app.fonts.small->CalcTextSizeA(app.fonts.small->FontSize, FLT_MAX, 0, padlock.c_str()).x +
      mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0, badge.c_str()).x;
  ImGui::SameLine(ImGui::GetWindowWidth() - ImGui::GetStyle().WindowPadding.x - badge_width);
  item(padlock, ACCENT_COLOUR, app.fonts.small);
  // No gap here, because the measured width holds only the two texts.
  ImGui::SameLine(0, 0);
  item(badge, ACCENT_COLOUR, mono);
  ImGui::PopStyleVar();
}

}  // namespace vesk

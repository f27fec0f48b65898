#pragma once

// Thin helpers over the toolkit's widgets: texts go through glyph_text, and
// coloured labels keep emoji in their own colours.

#include <imgui.h>

#include <algorithm>

#include <string>
#include <string_view>

#include "app/src/main/layout_log.h"
#include "app/src/main/theme.h"

namespace vesk::ui {

// A label in `font` (the current font when null) and `colour`; emoji are
// drawn in their own colours. Behaves as one item (hover checks work).
void label(std::string_view text, Colour colour = TEXT_COLOUR, ImFont* font = nullptr);

// A label dimmed like the toolkit's weak text.
void weak_label(std::string_view text, ImFont* font = nullptr);

// A weak label that wraps at the region's edge (or the pushed wrap width);
// for long texts without emoji.
void weak_wrapped_label(std::string_view text, ImFont* font = nullptr);

// A label centred in the remaining content area, both ways.
void centred_label(std::string_view text);

// Vertical gap in points.
void gap(float height);

// A horizontal separator line `width` long.
void separator(std::string_view id, float width);

// `id` keeps equal texts apart (several "📋" buttons).
bool button(std::string_view text, std::string_view id, ImVec2 size = ImVec2(0, 0));

// A framed button filled with the accent colour, its text strong in #180B06.
bool accent_button(std::string_view text, std::string_view id, ImVec2 size, ImFont* strong,
                   bool enabled = true);

// A check box bound to `value`; true when the user changed it.
bool checkbox(std::string_view text, std::string_view id, bool& value);

// A text in the hyperlink colour, underlined while hovered; true on a click.
bool link(std::string_view text, std::string_view id);

// A collapsible section header; true while open.
bool collapsing_section(std::string_view title, std::string_view id, bool open_by_default);

// Shows `text` as a tooltip while the last item is hovered.
void hover_text(std::string_view text);

// A single-line field bound to `value`. `width` < 0 takes the column.
bool text_field(std::string_view id, std::string& value, std::string_view hint, float width,
                bool masked = false);

inline constexpr float GROUP_MARGIN = 6;

// A framed group (outline and rounding of the style) whose content reserves
// `min_height`; the frame follows the content's height.
template <typename Body>
void framed_group(float width, float min_height, Body&& body) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + GROUP_MARGIN, start.y + GROUP_MARGIN));
  ImGui::BeginGroup();
  const float inner = width - 2 * GROUP_MARGIN;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  body(inner);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float content_bottom = ImGui::GetItemRectMax().y;
  const float bottom =
      std::max(content_bottom + GROUP_MARGIN, start.y + min_height + 2 * GROUP_MARGIN);
  draw->ChannelsSetCurrent(0);
  draw->AddRect(start, ImVec2(start.x + width, bottom), BORDER_COLOUR.packed(),
                ImGui::GetStyle().FrameRounding);
  draw->ChannelsMerge();
  record_rect("frame", start, ImVec2(start.x + width, bottom));
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, bottom - start.y));
}

// Two framed groups side by side, each in its own section, as wide as half
// the region. The row ends below the taller of the two, whatever each holds.
template <typename Left, typename Right>
void framed_columns(float min_height, std::string_view left_section, Left&& left,
                    std::string_view right_section, Right&& right) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float column = (ImGui::GetContentRegionAvail().x - spacing) * 0.5F;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  float bottom = start.y;
  {
    SectionScope section(left_section);
    framed_group(column, min_height, left);
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  }
  ImGui::SameLine();
  {
    SectionScope section(right_section);
    framed_group(column, min_height, right);
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  }
  // One item spanning the row, so the next line starts under both columns.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(2 * column + spacing, bottom - start.y));
}

}  // namespace vesk::ui

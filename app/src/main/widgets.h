#pragma once

// Thin helpers over the toolkit's widgets: texts go through glyph_text, and
// coloured labels keep emoji in their own colours.

#include <imgui.h>

#include <string>
#include <string_view>

#include "app/src/main/theme.h"

namespace vesk::ui {

// A label in `font` (the current font when null) and `colour`; emoji are
// drawn in their own colours. Behaves as one item (hover checks work).
void label(std::string_view text, Colour colour = TEXT_COLOUR, ImFont* font = nullptr);

// A label dimmed like the toolkit's weak text.
void weak_label(std::string_view text, ImFont* font = nullptr);

// A label centred in the remaining content area, both ways.
void centred_label(std::string_view text);

// Vertical gap in points.
void gap(float height);

// `id` keeps equal texts apart (several "📋" buttons).
bool button(std::string_view text, std::string_view id, ImVec2 size = ImVec2(0, 0));

// A framed button filled with the accent colour, its text strong in #180B06.
bool accent_button(std::string_view text, std::string_view id, ImVec2 size, ImFont* strong, bool enabled = true);

// Shows `text` as a tooltip while the last item is hovered.
void hover_text(std::string_view text);

// A single-line field bound to `value`. `width` < 0 takes the column.
bool text_field(std::string_view id, std::string& value, std::string_view hint, float width, bool masked = false);

}  // namespace vesk::ui

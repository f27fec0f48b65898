/*
 * Wraps ImGui widgets so that texts pass through glyph_text and items are noted in the layout log.
 * label does its own layout and drawing, because ImGui would tint emoji with the text colour; the
 * weak and centred labels build on it. Interactive widgets join their text and id into one ImGui
 * label, then record the item right after submitting it, while it is still the last one.
 */
#include "app/src/main/widgets.h"

#include <imgui_internal.h>

#include "app/src/main/glyph_text.h"
#include "app/src/main/layout_log.h"

namespace vesk::ui {
namespace {

// A half-open range of 256 code points: the base itself counts, base + 0x100 does not.
bool is_emoji_glyph(unsigned cp) { return cp >= EMOJI_PUA_BASE && cp < EMOJI_PUA_BASE + 0x100; }

// ImGui hides what follows "##" but hashes the whole label, so "Sil" with id "a" becomes "Sil##a".
// A button whose text changes therefore gets a new ImGui ID as well.
std::string with_id(std::string_view text, std::string_view id) {
  std::string label = glyph_text(text);
  label += "##";
  label += id;
  return label;
}

// Lets ImGui edit a std::string in place. Resizing may move the string's storage, so Buf must be
// pointed at the new data before ImGui writes on.
int resize_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* value = static_cast<std::string*>(data->UserData);
    value->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = value->data();
  }
  return 0;
}

}  // namespace

void label(std::string_view text, Colour colour, ImFont* font) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  if (font == nullptr) font = ImGui::GetFont();
  // The current font keeps its current size, window scaling included; another font uses the size
  // it was loaded with.
  const float size = font == ImGui::GetFont() ? ImGui::GetFontSize() : font->FontSize;
  const std::string glyphs = glyph_text(text);
  const char* begin = glyphs.data();
  const char* end = begin + glyphs.size();
  // Wraps at the pushed wrap position (a group's column edge), like the
  // toolkit's own wrapped text.
  const float wrap_pos = window->DC.TextWrapPos;
  const float wrap_width =
      wrap_pos < 0.0F ? 0.0F : ImGui::CalcWrapWidthForPos(window->DC.CursorPos, wrap_pos);
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, wrap_width, begin, end);
  // Taken before ItemSize, which moves the cursor. The baseline offset lines the text up with
  // framed widgets on the same row.
  const ImVec2 pos(window->DC.CursorPos.x,
                   window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
  const ImRect bb(pos, ImVec2(pos.x + extent.x, pos.y + extent.y));
  ImGui::ItemSize(extent, 0.0F);
  const bool visible = ImGui::ItemAdd(bb, 0);
  record_rect("label", bb.Min, bb.Max);
  // Fills in the entry record_rect just added, so nothing may be recorded between the two. Clipped
  // labels are logged too, as the visibility check comes later.
  if (LayoutLog* log = layout_log()) log->items.back().text = text;
  if (!visible) return;

  // Line by line; runs of plain text in `colour`, emoji in white so their
  // colours stay.
  ImDrawList* draw = window->DrawList;
  const float scale = size / font->FontSize;
  float line_y = pos.y;
  for (const char* line = begin; line < end;) {
    const char* line_end =
        wrap_width > 0.0F ? font->CalcWordWrapPositionA(scale, line, end, wrap_width) : end;
    if (line_end == line) line_end = line + 1;  // a word wider than the column
    ImVec2 at(pos.x, line_y);
    const char* run = line;
    bool run_is_emoji = false;
    // Draws the pending run up to `stop` and moves `at` right by its width. The empty run that
    // arises when a line starts with an emoji is skipped.
    const auto flush = [&](const char* stop) {
      if (stop == run) return;
      const ImU32 col = run_is_emoji ? IM_COL32(255, 255, 255, 255) : colour.packed();
      draw->AddText(font, size, at, col, run, stop);
      at.x += font->CalcTextSizeA(size, FLT_MAX, 0.0F, run, stop).x;
      run = stop;
    };
    for (const char* p = line; p < line_end;) {
      unsigned cp = 0;
      const int len = ImTextCharFromUtf8(&cp, p, line_end);
      const bool emoji = is_emoji_glyph(cp);
      if (emoji != run_is_emoji) {
        flush(p);
        run_is_emoji = emoji;
      }
      // Steps at least one byte, so the scan cannot stall on a zero length.
      p += len > 0 ? len : 1;
    }
    flush(line_end);
    line_y += size;
    // The blanks where the line broke are not drawn.
    line = line_end;
    while (line < end && (*line == ' ' || *line == '\t')) ++line;
    if (line < end && *line == '\n') ++line;
  }
}

void weak_label(std::string_view text, ImFont* font) {
  const ImVec4 c = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  // Rounds a 0 to 1 component to a byte: 0.5 gives 127.5 + 0.5 = 128, and 1.0 gives 255. The style
  // colour's alpha is not carried over.
  const auto byte = [](float v) { return static_cast<std::uint32_t>(v * 255.0F + 0.5F); };
  label(text, Colour{(byte(c.x) << 16) | (byte(c.y) << 8) | byte(c.z)}, font);
}

void weak_wrapped_label(std::string_view text, ImFont* font) {
  if (font) ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // The "%s" keeps percent signs in the text from being read as format codes.
  ImGui::TextWrapped("%s", glyph_text(text).c_str());
  record_item("label", text);
  ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
}

void centred_label(std::string_view text) {
  const std::string glyphs = glyph_text(text);
  const ImVec2 extent = ImGui::CalcTextSize(glyphs.c_str());
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 cursor = ImGui::GetCursorPos();
  // Half the free space goes before the text: 300 available and 100 wide shifts it by 100. A text
  // larger than the area stays at the cursor instead of moving left or up.
  ImGui::SetCursorPos(ImVec2(cursor.x + std::max(0.0F, (avail.x - extent.x) * 0.5F),
                             cursor.y + std::max(0.0F, (avail.y - extent.y) * 0.5F)));
  label(text);
}

void gap(float height) { ImGui::Dummy(ImVec2(0.0F, height)); }

bool button(std::string_view text, std::string_view id, ImVec2 size) {
  const bool clicked = ImGui::Button(with_id(text, id).c_str(), size);
  record_item(id, text);
  return clicked;
}

void separator(std::string_view id, float width) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 1.0F));
  record_item(id);
  ImGui::GetWindowDrawList()->AddLine(start, ImVec2(start.x + width, start.y),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
}

bool accent_button(std::string_view text, std::string_view id, ImVec2 size, ImFont* strong,
                   bool enabled) {
  // Four colours are pushed here, and PopStyleColor must pop the same number or later widgets
  // inherit them.
  ImGui::PushStyleColor(ImGuiCol_Button, ACCENT_COLOUR.packed());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Colour{0xFF7F57}.packed());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, Colour{0xE85A2F}.packed());
  ImGui::PushStyleColor(ImGuiCol_Text, Colour{0x180B06}.packed());
  if (strong) ImGui::PushFont(strong);
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(with_id(text, id).c_str(), size);
  record_item(id, text);
  if (!enabled) ImGui::EndDisabled();
  if (strong) ImGui::PopFont();
  ImGui::PopStyleColor(4);
  return clicked && enabled;
}

bool checkbox(std::string_view text, std::string_view id, bool& value) {
  const bool changed = ImGui::Checkbox(with_id(text, id).c_str(), &value);
  record_item(id, text);
  return changed;
}

bool link(std::string_view text, std::string_view id) {
  const std::string glyphs = glyph_text(text);
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // On the row's text baseline, like a label after AlignTextToFramePadding.
  const ImVec2 pos(cursor.x, cursor.y + ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset);
  const ImVec2 size = ImGui::CalcTextSize(glyphs.c_str());
  // An unseen button takes the click and the text is drawn over it. ImGui asserts on a zero size,
  // so the text must have some width.
  const bool clicked = ImGui::InvisibleButton(with_id("", id).c_str(), size);
  record_item(id, text);
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddText(pos, ACCENT_COLOUR.packed(), glyphs.c_str());
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    draw->AddLine(ImVec2(pos.x, pos.y + size.y), ImVec2(pos.x + size.x, pos.y + size.y),
                  ACCENT_COLOUR.packed());
  }
  return clicked;
}

bool collapsing_section(std::string_view title, std::string_view id, bool open_by_default) {
  // The default applies until ImGui has stored a state for this ID. The title is part of the ID,
  // so a changed title starts from the default again.
  const bool open = ImGui::CollapsingHeader(with_id(title, id).c_str(),
                                            open_by_default ? ImGuiTreeNodeFlags_DefaultOpen : 0);
  record_item(id, title);
  return open;
}

void hover_text(std::string_view text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", glyph_text(text).c_str());
}

bool text_field(std::string_view id, std::string& value, std::string_view hint, float width,
                bool masked) {
  // ImGui reads a tiny negative width as "up to the right edge".
  ImGui::SetNextItemWidth(width < 0 ? -FLT_MIN : width);
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
  if (masked) flags |= ImGuiInputTextFlags_Password;
  const std::string label = "##" + std::string(id);
  const std::string hint_text = glyph_text(hint);
  // The buffer size is the string's capacity plus its terminator; when typing needs more,
  // resize_callback grows the string.
  const bool changed = ImGui::InputTextWithHint(label.c_str(), hint_text.c_str(), value.data(),
                                                value.capacity() + 1, flags, resize_callback, &value);
  record_item(id);
  // Typing that arrives in the frame a click activates the field is lost, so
  // window tests wait for this before they type.
  if (ImGui::IsItemActive()) record_item("editing", id);
  return changed;
}

}  // namespace vesk::ui

/*
 * Converts the window's colours to the toolkit's two forms and fills its style. apply_spacing has
 * to run first, as apply_theme resets the whole style to the dark base and carries over only the
 * two spacing values it finds there.
 */
#include "app/src/main/theme.h"

#include <imgui.h>

namespace vesk {
namespace {

// Splits 0xRRGGBB into bytes and scales each to 0..1: 0xFF6A3D at full alpha becomes 1.0, 0.416,
// 0.239, 1.0.
ImVec4 rgba(Colour c) {
  return ImVec4(static_cast<float>((c.rgb >> 16) & 0xFF) / 255.0F, static_cast<float>((c.rgb >> 8) & 0xFF) / 255.0F,
                static_cast<float>(c.rgb & 0xFF) / 255.0F, static_cast<float>(c.alpha) / 255.0F);
}

}  // namespace

std::uint32_t Colour::packed() const {
  const std::uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  // Red ends up in the lowest byte, the reverse of `rgb`: 0xFF6A3D at alpha 255 packs to
  // 0xFF3D6AFF.
  return (static_cast<std::uint32_t>(alpha) << 24) | (b << 16) | (g << 8) | r;
}

void apply_spacing(ImGuiStyle& style) {
  style.ItemSpacing = ImVec2(10, 8);
  style.FramePadding = ImVec2(14, 8);
}

void apply_theme(ImGuiStyle& style) {
  // Copied before `style = base` overwrites them with the toolkit's defaults. A further style
  // value set elsewhere would need the same treatment to last beyond the next call.
  const ImVec2 spacing = style.ItemSpacing;
  const ImVec2 padding = style.FramePadding;
  ImGuiStyle base;
  ImGui::StyleColorsDark(&base);
  style = base;
  style.ItemSpacing = spacing;
  style.FramePadding = padding;

  style.WindowRounding = 0;  // panels; floating windows are styled where they open
  style.PopupRounding = 12;
  style.ChildRounding = 8;
  style.FrameRounding = 8;
  style.GrabRounding = 8;
  style.TabRounding = 8;
  style.FrameBorderSize = 1;
  style.WindowBorderSize = 0;
  style.PopupBorderSize = 1;
  style.ChildBorderSize = 1;

  ImVec4* c = style.Colors;
  const ImVec4 text = rgba(TEXT_COLOUR);
  const ImVec4 border = rgba(BORDER_COLOUR);
  const ImVec4 rest = rgba({0x1A1D24});
  const ImVec4 hovered = rgba({0x22262F});
  const ImVec4 pressed = rgba({0x282C36});
  c[ImGuiCol_Text] = text;
  c[ImGuiCol_TextDisabled] = rgba({0x7C818B});
  c[ImGuiCol_WindowBg] = rgba(PANEL_BACKGROUND);
  // Fully transparent, so a child area shows the background of the window it lies in.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = rgba({0x15171D});
  c[ImGuiCol_Border] = border;
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = rgba({0x0C0D11});  // text field interiors
  // The same colour as at rest, so the fill of a frame does not change under the pointer or while
  // in use.
  c[ImGuiCol_FrameBgHovered] = rgba({0x0C0D11});
  c[ImGuiCol_FrameBgActive] = rgba({0x0C0D11});
  c[ImGuiCol_Button] = rest;
  c[ImGuiCol_ButtonHovered] = hovered;
  c[ImGuiCol_ButtonActive] = pressed;
  c[ImGuiCol_Header] = rest;
  c[ImGuiCol_HeaderHovered] = hovered;
  c[ImGuiCol_HeaderActive] = pressed;
  c[ImGuiCol_CheckMark] = rgba(ACCENT_COLOUR);
  c[ImGuiCol_Separator] = border;
  c[ImGuiCol_SeparatorHovered] = rgba({0x7C818B});
  c[ImGuiCol_SeparatorActive] = rgba(ACCENT_COLOUR);
  // 89 of 255 is about 35% opacity, which leaves the selected text readable through the accent.
  c[ImGuiCol_TextSelectedBg] = rgba({0xFF6A3D, 89});  // the accent at alpha 89
  c[ImGuiCol_NavHighlight] = rgba(ACCENT_COLOUR);
  c[ImGuiCol_TableRowBgAlt] = rest;
  c[ImGuiCol_ScrollbarBg] = rgba(PANEL_BACKGROUND);
  c[ImGuiCol_TitleBg] = rgba({0x15171D});
  c[ImGuiCol_TitleBgActive] = rgba({0x15171D});
  // Black at about 38% opacity, so what lies behind a modal window is dimmed but still visible.
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 96.0F / 255.0F);
}

}  // namespace vesk

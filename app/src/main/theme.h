#pragma once

// Colours and shapes of the window, on top of the toolkit's dark theme.

#include <cstdint>

struct ImGuiStyle;

namespace vesk {

// 0xRRGGBB, opaque.
struct Colour {
  std::uint32_t rgb = 0;
  std::uint8_t alpha = 255;
  // The toolkit's packed ABGR form.
  std::uint32_t packed() const;
};

inline constexpr Colour ACCENT_COLOUR{0xFF6A3D};
inline constexpr Colour TEXT_COLOUR{0xE9EAEC};
inline constexpr Colour PANEL_BACKGROUND{0x0E0F13};
inline constexpr Colour BAR_BACKGROUND{0x0A0B0E};
inline constexpr Colour BORDER_COLOUR{0x252830};

// Status colours.
inline constexpr Colour WAITING_GREY{0xA0A0A0};
inline constexpr Colour READY_GREEN{0x50C878};
inline constexpr Colour SHARING_ORANGE{0xE6785A};
inline constexpr Colour ERROR_RED{0xDC5050};

// Spacing between widgets and padding inside buttons, set once at start-up.
void apply_spacing(ImGuiStyle& style);

// Rebuilds the theme's colours and shapes from the dark base; run every
// frame before drawing. Keeps the spacing set by apply_spacing.
void apply_theme(ImGuiStyle& style);

}  // namespace vesk

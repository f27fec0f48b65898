/*
 * Reduces a rendered frame to one number and tells whether a mouse interaction is still under way,
 * the two answers FrameSettle needs from the toolkit. The digest has to be taken after
 * ImGui::Render() has filled the draw data.
 */
#include "app/src/main/frame_settle.h"

#include <functional>
#include <string_view>

namespace vesk {
namespace {

// The shifted seed makes the order count: the same values mixed in another order normally give
// another digest.
std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

template <typename T>
std::uint64_t bytes_hash(const ImVector<T>& v) {
  return std::hash<std::string_view>{}(std::string_view(
      reinterpret_cast<const char*>(v.Data), static_cast<std::size_t>(v.size_in_bytes())));
}

}  // namespace

std::uint64_t draw_digest(const ImDrawData& data) {
  std::uint64_t digest = mix(0, static_cast<std::uint64_t>(data.CmdListsCount));
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    digest = mix(digest, bytes_hash(list.VtxBuffer));
    digest = mix(digest, bytes_hash(list.IdxBuffer));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      digest = mix(digest, reinterpret_cast<std::uintptr_t>(cmd.TextureId));
      // Two 32-bit fields share one word: 6 elements at index offset 12 give 0x000000060000000C.
      digest = mix(digest, (static_cast<std::uint64_t>(cmd.ElemCount) << 32) | cmd.IdxOffset);
      digest = mix(digest, static_cast<std::uint64_t>(cmd.VtxOffset));
      for (const float f : {cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w}) {
        // Clip edges count in sixteenths, so 10.5 becomes 168. The signed step is needed because
        // converting a negative float straight to an unsigned type is undefined.
        digest = mix(digest, static_cast<std::uint64_t>(static_cast<std::int64_t>(f * 16)));
      }
    }
  }
  return digest;
}

bool toolkit_busy() {
  if (ImGui::IsAnyItemActive()) return true;
  const ImGuiIO& io = ImGui::GetIO();
  // Both flags hold for a single frame, so this asks for one more frame after each press or
  // release.
  for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) {
    if (io.MouseClicked[b] || io.MouseReleased[b]) return true;
  }
  return false;
}

}  // namespace vesk

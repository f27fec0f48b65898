#pragma once

// Where each widget of a frame was laid out, by section of the screen. Off
// unless a log is installed in the toolkit context; the layout tests install
// one, and the window installs one that it writes to the file named by
// VESK_LAYOUT_FILE so window tests can click what is really on screen.

#include <imgui.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::ui {

struct LaidOutItem {
  std::string window;   // the toolkit window holding it
  std::string section;  // the part of the screen it belongs to
  std::string id;
  std::string text;  // what it shows, when it is text
  ImVec2 min;
  ImVec2 max;
};

struct LayoutLog {
  std::vector<LaidOutItem> items;
  std::string section;  // the section being drawn
};

// The current context's log, or null.
LayoutLog* layout_log();
// Installs `log` (or none) in the current context; the caller keeps it alive.
void install_layout_log(LayoutLog* log);

// Notes the last item submitted under `id`.
void record_item(std::string_view id, std::string_view text = {});
// Notes a rectangle that is not one item (a group's frame, a line).
void record_rect(std::string_view id, ImVec2 min, ImVec2 max);

// Names the section of everything recorded while it lives.
class SectionScope {
 public:
  explicit SectionScope(std::string_view name);
  ~SectionScope();
  SectionScope(const SectionScope&) = delete;
  SectionScope& operator=(const SectionScope&) = delete;

 private:
  std::string previous_;
};

// One line per item: window, section, id, min x, min y, max x, max y, text;
// tab-separated. Written to a new file that then replaces `path`.
Status write_layout(const LayoutLog& log, const std::filesystem::path& path);

}  // namespace vesk::ui

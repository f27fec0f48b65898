/*
 * Collects the rectangles of drawn widgets in a log that hangs off the toolkit context's UserData
 * pointer, so drawing code needs no extra parameter. Recording and section scopes look the log up
 * on each call and do nothing without one. Scopes set the log's current section, each record
 * copies it, and the writer later dumps the items as text.
 */
#include "app/src/main/layout_log.h"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <fstream>
#include <system_error>

namespace vesk::ui {

LayoutLog* layout_log() {
  // GetIO needs a current context, so this check must come first.
  if (ImGui::GetCurrentContext() == nullptr) return nullptr;
  return static_cast<LayoutLog*>(ImGui::GetIO().UserData);
}

void install_layout_log(LayoutLog* log) { ImGui::GetIO().UserData = log; }

void record_rect(std::string_view id, ImVec2 min, ImVec2 max) {
  LayoutLog* log = layout_log();
  if (log == nullptr) return;
  const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
  log->items.push_back({window ? window->Name : "", log->section, std::string(id), "", min, max});
}

void record_item(std::string_view id, std::string_view text) {
  LayoutLog* log = layout_log();
  if (log == nullptr) return;
  record_rect(id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  // Relies on record_rect having just appended the entry; an early return there would put the text
  // on the wrong item.
  log->items.back().text = text;
}

SectionScope::SectionScope(std::string_view name) {
  if (LayoutLog* log = layout_log()) {
    // Keeping the outer name lets scopes nest: the destructor puts it back.
    previous_ = log->section;
    log->section = name;
  }
}

SectionScope::~SectionScope() {
  if (LayoutLog* log = layout_log()) log->section = previous_;
}

Status write_layout(const LayoutLog& log, const std::filesystem::path& path) {
  std::filesystem::path fresh = path;
  fresh += ".new";
  {
    // The enclosing block closes the stream, flushing it, before the rename below, so a reader of
    // `path` does not meet a half-written file.
    std::ofstream out(fresh, std::ios::trunc);
    if (!out) return Error(fmt::format("{} açılamadı", fresh.string()));
    for (const LaidOutItem& item : log.items) {
      out << fmt::format("{}\t{}\t{}\t{:.0f}\t{:.0f}\t{:.0f}\t{:.0f}\t{}\n", item.window,
                         item.section, item.id, item.min.x, item.min.y, item.max.x, item.max.y,
                         item.text);
    }
    if (!out) return Error(fmt::format("{} yazılamadı", fresh.string()));
  }
  std::error_code ec;
  std::filesystem::rename(fresh, path, ec);
  if (ec) return Error(ec.message()).context("düzen dosyası");
  return {};
}

}  // namespace vesk::ui

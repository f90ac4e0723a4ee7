/*
 * Resolves a configuration to the key, bounds and capture area of a run, matches windows to
 * displays and records failed starts in the status. resolve_for_run takes the display either from
 * the configuration or from list_monitors, and both paths end in the same capture_area check.
 * Positions in the monitor list double as indices, so the list's order must be kept between
 * numbering and lookup.
 */
#include "engine/ocr/auto/display.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/log/log.h"
#include "engine/host/ocr_host.h"
#include "engine/ocr/auto/config.h"
#include "engine/ocr/auto/notices.h"

namespace kavrel::auto_ocr {
namespace {

constexpr std::string_view kNoDisplay = "OCR display is no longer available; select it again";
constexpr std::string_view kNoEnginePreview = kOwnCaptureRefused;

// The area two rectangles share, in pixels (edges in 64-bit arithmetic).
std::int64_t overlap_area(const records::ScreenRect& a, const records::ScreenRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  // Without this test, two rectangles apart in both directions would multiply two negative sides
  // into a positive area. Rectangles that only touch share nothing.
  if (right <= left || bottom <= top) return 0;
  return (right - left) * (bottom - top);
}

}  // namespace

namespace display {

std::vector<ops::OcrMonitor> list_monitors(host::OcrHost& host) {
  std::vector<ops::OcrMonitor> displays = host.monitors();
  // Whatever index the host gave is overwritten, because resolve_for_run looks entries up by
  // position. This precedes all_displays_entry, which continues the numbering.
  for (std::size_t i = 0; i < displays.size(); ++i) displays[i].index = i;
  all_displays_entry(displays);
  return displays;
}

std::expected<ResolvedDisplay, std::string> resolve_for_run(bool host_frames, host::OcrHost& host,
                                                            const ops::AutoOcrConfig& config) {
  ResolvedDisplay resolved;
  if (host_frames) {
    auto described = check_host_config(config);
    if (!described) return std::unexpected(std::move(described.error()));
    if (auto refused = check_config(config)) return std::unexpected(std::move(*refused));
    resolved.key = display_key(*described);
    resolved.bounds = described->bounds;
  } else {
    const std::vector<ops::OcrMonitor> displays = list_monitors(host);
    if (auto refused = check_config(config)) return std::unexpected(std::move(*refused));
    // The all-displays entry is selectable too: with two displays and that entry appended, index 2
    // is valid and 3 is refused.
    if (config.monitor_index >= displays.size()) return std::unexpected(std::string(kNoDisplay));
    const ops::OcrMonitor& entry = displays[config.monitor_index];
    resolved.key = entry.name;
    resolved.bounds = entry.bounds;
  }
  auto area = capture_area(resolved.bounds, config);
  if (!area) return std::unexpected(std::move(area.error()));
  resolved.area = *area;
  return resolved;
}

std::optional<ops::OcrMonitor> window_display(const std::vector<ops::OcrMonitor>& displays,
                                              const records::ScreenRect& window) {
  std::optional<ops::OcrMonitor> best;
  std::int64_t best_overlap = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const std::int64_t overlap = overlap_area(displays[i].bounds, window);
    // Only a strictly smaller overlap is skipped, so overlaps of 500, 300 and 500 select position
    // 2. The zero test is needed because best_overlap starts at 0.
    if (overlap <= 0 || overlap < best_overlap) continue;
    best_overlap = overlap;
    best = displays[i];
    best->index = i;
  }
  return best;
}

}  // namespace display

namespace preview {

std::vector<ScreenPreview> screen_previews_task(const std::vector<ops::OcrMonitor>& displays) {
  for (const auto& entry : displays) {
    // A prefix test is needed, since the name continues with the geometry of the displays.
    if (entry.name.starts_with(kAllDisplays)) continue;
    KLOG_WARN("[Auto OCR] Screen preview unavailable (index={}, error={})", entry.index, kNoEnginePreview);
  }
  return {};
}

}  // namespace preview

void set_status_error(AutoOcrState& state, std::string message) {
  const std::optional<Status> failed = state.with_status([&](Status& s) -> std::optional<Status> {
    // An empty result leaves a running run's phase alone and skips the first emit; set_error below
    // still runs.
    if (s.running) return std::nullopt;
    s.version += 1;
    s.phase = "error";
    // The message is copied here because set_error still needs it afterwards.
    s.error = message;
    return s;
  });
  if (failed) state.emit_update(*failed);
  set_error(state, std::move(message));
}

}  // namespace kavrel::auto_ocr

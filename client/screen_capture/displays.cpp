#include "client/screen_capture/displays.h"

#include <string>

#include "core/log/log.h"

namespace kavrel::client::screen_capture {

std::vector<OcrMonitor> physical_monitors(platform::screen::ScreenHost& screen) {
  auto displays = screen.displays();
  if (!displays) {
    log::warn("[SCREEN-CAPTURE] displays not listed: {}", displays.error().message);
    return {};
  }
  std::vector<OcrMonitor> out;
  out.reserve(displays->size());
  for (std::size_t i = 0; i < displays->size(); ++i) {
    const auto& d = (*displays)[i];
    out.push_back(OcrMonitor{i, d.name.empty() ? "Display " + std::to_string(i + 1) : d.name, d.bounds,
                             d.scale_factor});
  }
  return out;
}

std::vector<ScreenRect> exclusions(AppHandle& app) {
  std::vector<ScreenRect> out;
  for (const std::string& label : app.window_labels()) {
    auto visible = app.is_visible(label);
    if (!visible || !*visible) continue;
    auto position = app.outer_position(label);
    if (!position) continue;
    auto size = app.outer_size(label);
    if (!size) continue;
    out.push_back(ScreenRect{position->x, position->y, size->width, size->height});
  }
  return out;
}

}  // namespace kavrel::client::screen_capture

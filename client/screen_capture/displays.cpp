#include "client/screen_capture/displays.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

std::vector<ScreenRect> measure_exclusions(AppHandle& app) {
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

namespace {

// The last list measured, for answers the main loop could not give in time.
struct LastMeasured {
  std::mutex m;
  std::vector<ScreenRect> rects;
};

LastMeasured& last_measured() {
  static LastMeasured last;
  return last;
}

// One measurement handed from the main loop to the caller that waits for it.
struct Pending {
  std::mutex m;
  std::condition_variable done;
  std::optional<std::vector<ScreenRect>> rects;
};

}  // namespace

std::vector<ScreenRect> exclusions(AppHandle& app, std::chrono::milliseconds wait) {
  auto pending = std::make_shared<Pending>();
  app.run_on_main([&app, pending] {
    std::vector<ScreenRect> rects = measure_exclusions(app);
    {
      std::lock_guard lock(last_measured().m);
      last_measured().rects = rects;
    }
    std::lock_guard lock(pending->m);
    pending->rects = std::move(rects);
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->m);
  if (pending->done.wait_for(lock, wait, [&] { return pending->rects.has_value(); })) return std::move(*pending->rects);
  lock.unlock();
  std::lock_guard last(last_measured().m);
  return last_measured().rects;
}

}  // namespace kavrel::client::screen_capture

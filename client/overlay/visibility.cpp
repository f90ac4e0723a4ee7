#include "client/overlay/visibility.h"

#include "client/overlay/main_loop.h"
#include "client/overlay/placement.h"
#include "core/contract/events.h"
#include "core/log/log.h"

namespace kavrel::client::overlay {

bool overlay_auto_show_allowed(AppHandle& app) { return !app.has_window(kAreaSelectorLabel); }

bool overlay_restore_pending() { return overlay_restore::snapshot().restore_pending; }

std::string_view hide_reason_label(const std::optional<std::string>& reason) {
  if (!reason) return "unspecified";
  if (reason->empty() || reason->size() > 32) return "other";
  for (char c : *reason)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return "other";
  return *reason;
}

Done apply_visibility_here(const OverlayEnv& env, std::string_view reason, bool force) {
  AppHandle& app = env.app;
  if (app.has_window(kOverlayLabel)) {
    auto shown = app.is_visible(kOverlayLabel);
    if (!shown) return std::unexpected(std::move(shown.error()));
    if (*shown) {
      auto position = app.outer_position(kOverlayLabel);
      auto size = app.outer_size(kOverlayLabel);
      if (auto hidden = app.hide_window(kOverlayLabel); !hidden) return std::unexpected(std::move(hidden.error()));
      (void)app.emit_all(events::kOverlayVisibilityChanged, "false");
      KLOG_INFO("Overlay window hidden (reason: {})", reason);
      if (reason != kReasonAreaSelector) {
        const bool pending = force || auto_ocr::screen_capture_busy(app, env.probe);
        std::optional<HiddenPlacement> placement;
        if (position) {
          placement = HiddenPlacement{position->x, position->y, std::nullopt};
          if (size) placement->size = *size;
        }
        overlay_restore::record_hide(placement, pending);
      }
    }
  }
  env.visible.store(false);
  return {};
}

Done apply_visibility(const OverlayEnv& env, std::string_view reason, bool force) {
  return run_on_main_and_wait<Done>(env.app, [&env, reason = std::string(reason), force] {
    return apply_visibility_here(env, reason, force);
  });
}

Done show_overlay_here(const OverlayEnv& env, ShowPlace place) {
  AppHandle& app = env.app;
  if (!overlay_auto_show_allowed(app)) {
    std::string_view reason =
        app.has_window(kAreaSelectorLabel) ? kReasonAreaSelector : kReasonExclusiveFullscreen;
    KLOG_INFO("Overlay show refused (reason: {})", reason);
    return apply_visibility_here(env, reason, false);
  }
  if (!app.has_window(kOverlayLabel)) return std::unexpected(std::string(kWindowNotFound));
  (void)app.set_skip_taskbar(kOverlayLabel, true);
  fullscreen_restore::forget(fullscreen_restore::ForgetMode::after_show);
  fullscreen_restore::placed();
  if (place == ShowPlace::keep_clear_of_main) keep_overlay_clear_here(app);
  else keep_overlay_off_area_read_here(app);
  if (auto shown = app.show_window(kOverlayLabel); !shown) return std::unexpected(std::move(shown.error()));
  env.visible.store(true);
  KLOG_INFO("Overlay window shown");
  return {};
}

Done hide_overlay_here(const OverlayEnv& env, const std::optional<std::string>& reason) {
  AppHandle& app = env.app;
  if (reason && *reason == kReasonFullscreenStart) {
    // A restore that an automatic hide set up stays pending while capture works.
    if (!auto_ocr::screen_capture_busy(app, env.probe)) fullscreen_restore::forget(fullscreen_restore::ForgetMode::at_start);
  } else {
    fullscreen_restore::forget(fullscreen_restore::ForgetMode::full);
  }
  if (!app.has_window(kOverlayLabel)) return std::unexpected(std::string(kWindowNotFound));
  if (auto hidden = app.hide_window(kOverlayLabel); !hidden) return std::unexpected(std::move(hidden.error()));
  env.visible.store(false);
  KLOG_INFO("Overlay window hidden (reason: {})", hide_reason_label(reason));
  return {};
}

}  // namespace kavrel::client::overlay

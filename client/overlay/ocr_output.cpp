/*
 * Arranges the windows that show an automatic OCR run's output: either a result window in the
 * monitor corner that least covers the area being read, or the overlay. prepare_output_windows
 * sends the whole arrangement to the main loop as one piece of work and waits a bounded time for
 * its outcome. The caller's `suppressed` flag carries the decision to keep the overlay hidden from
 * one run into its continuation.
 */
#include "client/overlay/ocr_output.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "client/overlay/placement.h"
#include "client/overlay/restore_state.h"
#include "core/contract/events.h"

namespace kavrel::client::auto_ocr {

namespace {

constexpr std::int64_t kInset = 20;

// Length shared by two spans: 0 to 100 and 60 to 140 share 40. Spans that don't meet give a
// negative difference, cut to 0 so that two negatives can't multiply into a covered area.
std::int64_t overlap(std::int64_t a, std::int64_t a_len, std::int64_t b, std::int64_t b_len) {
  return std::max<std::int64_t>(0, std::min(a + a_len, b + b_len) - std::max(a, b));
}

// The arrangement itself; main loop.
std::expected<void, std::string> arrange(const overlay::OverlayEnv& env, std::atomic<bool>& suppressed,
                                         const ops::OutputPlan& plan) {
  AppHandle& app = env.app;
  // The overlay stays off the area the run reads, whichever window shows the run's chat.
  overlay::set_area_read(overlay::AreaRead{plan.area, plan.monitor});
  if (plan.output == ops::AutoOcrOutput::Popup) {
    overlay::keep_overlay_off_area_read_here(app);
    return show_result_window(app, plan.monitor, plan.area);
  }

  hide_result_window(app);
  // A new run follows its plan alone; a continued run also stays hidden when the flag was already
  // set.
  const bool keep_hidden = plan.suppress_overlay || (plan.continue_run && suppressed.load());
  suppressed.store(keep_hidden);
  if (!plan.continue_run && !screen_capture_busy(app, env.probe))
    fullscreen_restore::forget(fullscreen_restore::ForgetMode::at_start);
  if (keep_hidden) {
    const std::string_view reason = app.has_window(overlay::kAreaSelectorLabel) ? overlay::kReasonAreaSelector
                                                                                 : overlay::kReasonExclusiveFullscreen;
    return overlay::apply_visibility_here(env, reason, /*force=*/true);
  }
  if (!app.has_window(overlay::kOverlayLabel)) return {};
  // Read once, before anything moves, so that the steps below agree on whether the overlay was
  // hidden at the start.
  auto visible = app.is_visible(overlay::kOverlayLabel);
  if (!visible) return std::unexpected(visible.error());
  if (!*visible) fullscreen_restore::placed();
  // The chat box being read stays in sight: an overlay over it would be read in its place (one
  // shown now, or one already shown that went along with the main window).
  overlay::keep_overlay_clear_here(app);
  // Showing and announcing happen only on a real change from hidden to shown. A failed show
  // returns before env.visible is set.
  if (!*visible) {
    if (auto shown = app.show_window(overlay::kOverlayLabel); !shown) return shown;
    // The main window's overlay card says what the overlay does.
    (void)app.emit_all(events::kOverlayVisibilityChanged, "true");
  }
  env.visible.store(true);
  return {};
}

}  // namespace

NewWindow result_window() {
  NewWindow w;
  w.label = std::string(kResultWindowLabel);
  w.url = "ocr-result";
  w.title = "Kavrel OCR";
  w.width = 480;
  w.height = 340;
  w.min_width = 300;
  w.min_height = 200;
  w.decorations = false;
  w.always_on_top = true;
  // Created hidden because show_result_window still has to measure and place it.
  w.visible = false;
  w.focus = false;
  w.focusable = false;
  w.content_protected = true;
  return w;
}

PhysicalPoint result_window_position(const ScreenRect& m, const ScreenRect& a, PhysicalSize size) {
  // Signed 64-bit values let mw - w go below zero for a window wider than its monitor, and leave
  // room for the area products.
  const std::int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
  const std::int64_t w = size.width, h = size.height;
  // A 480 by 340 window on a 1920 by 1080 monitor at 0,0 gets left 20, right 1420, top 20 and
  // bottom 720. Without room for the inset, left shrinks towards the monitor's edge and right
  // falls back to it: at width 490 they are 10 and 0.
  const std::int64_t left = mx + std::min(std::max<std::int64_t>(mw - w, 0), kInset);
  const std::int64_t right = mw < w + kInset ? mx : mx + (mw - w - kInset);
  const std::int64_t top = my + std::min(std::max<std::int64_t>(mh - h, 0), kInset);
  const std::int64_t bottom = mh < h + kInset ? my : my + (mh - h - kInset);
  const auto covered = [&](std::int64_t x, std::int64_t y) {
    return overlap(x, w, a.x, a.width) * overlap(y, h, a.y, a.height);
  };
  const std::int64_t bl = covered(left, bottom), tl = covered(left, top), tr = covered(right, top),
                     br = covered(right, bottom);
  std::int64_t x = right, y = top;
  // The strict comparisons settle ties in the order top right, bottom right, top left, bottom
  // left. An area over the whole right half leaves both left corners at 0, and top left wins.
  if (bl < tl && bl < tr && bl < br) {
    x = left, y = bottom;
  } else if (tl < tr && tl < br) {
    x = left, y = top;
  } else if (br < tr) {
    x = right, y = bottom;
  }
  return PhysicalPoint{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::expected<void, std::string> show_result_window(AppHandle& app, const ScreenRect& monitor, const ScreenRect& area) {
  const bool made = !app.has_window(kResultWindowLabel);
  if (made)
    if (auto created = app.create_window(result_window()); !created)
      return std::unexpected("OCR result window: " + created.error());
  // Asked of the window itself, since an existing one is reused and may no longer have the size it
  // was created with.
  auto size = app.outer_size(kResultWindowLabel);
  if (!size) return std::unexpected(size.error());
  if (auto moved = app.set_outer_position(kResultWindowLabel, result_window_position(monitor, area, *size)); !moved)
    return moved;
  return app.show_window(kResultWindowLabel);
}

std::expected<void, std::string> WindowSurface::place(const ScreenRect& rect) {
  // A failed move returns at once and leaves the size as it was.
  if (auto moved = app_.set_outer_position(label_, PhysicalPoint{rect.x, rect.y}); !moved) return moved;
  return app_.set_content_size(label_, PhysicalSize{rect.width, rect.height});
}

std::expected<ScreenRect, std::string> WindowSurface::placed() {
  auto at = app_.inner_position(label_);
  if (!at) return std::unexpected(at.error());
  auto size = app_.inner_size(label_);
  if (!size) return std::unexpected(size.error());
  return ScreenRect{at->x, at->y, size->width, size->height};
}

void hide_result_window(AppHandle& app) {
  if (app.has_window(kResultWindowLabel)) static_cast<void>(app.hide_window(kResultWindowLabel));
}

std::optional<std::string> prepare_output_windows(const overlay::OverlayEnv& env, std::atomic<bool>& suppressed,
                                                  const ops::OutputPlan& plan, std::chrono::milliseconds bound) {
  struct Pending {
    std::mutex m;
    std::condition_variable done;
    std::optional<std::expected<void, std::string>> result;
  };
  // Shared with the queued work, which may still run and store its result after the wait has timed
  // out.
  auto pending = std::make_shared<Pending>();
  // `suppressed` is captured by reference, so it must outlive the queued work and not just this
  // call.
  env.app.run_on_main([pending, env, &suppressed, plan] {
    // Runs without the mutex: the waiter needs it to return at its bound, and a slow arrangement
    // would hold it up.
    auto result = arrange(env, suppressed, plan);
    std::lock_guard lock(pending->m);
    pending->result = std::move(result);
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->m);
  // Running out of time does not withdraw the work; the windows may still be arranged after this
  // error is returned.
  if (!pending->done.wait_for(lock, bound, [&] { return pending->result.has_value(); }))
    return std::string("the windows were not arranged in time (the main loop is busy)");
  if (!*pending->result) return pending->result->error();
  return std::nullopt;
}

}  // namespace kavrel::client::auto_ocr

/*
 * Handles two separate window concerns: a close handshake with the page, and switching webview
 * drawing on and off. A close request gets an id that stays in a locked set until someone erases
 * it, so the page's answer and the delayed fall-back may race and only the first takes effect. The
 * drawing part keeps the last applied value per window and calls the webview only when that value
 * changes.
 */
#include "client/shell/window_close.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "core/contract/events.h"
#include "core/log/log.h"

namespace kavrel::client {

namespace window_close {

namespace {

struct Requests {
  std::mutex mutex;
  std::unordered_set<std::uint64_t> open;
  std::uint64_t next = 1;
};

Requests& requests() {
  static Requests r;
  return r;
}

}  // namespace

std::uint64_t open_request() {
  auto& r = requests();
  std::lock_guard lock(r.mutex);
  std::uint64_t id = r.next++;
  r.open.insert(id);
  return id;
}

bool answer(std::uint64_t id) {
  auto& r = requests();
  std::lock_guard lock(r.mutex);
  return r.open.erase(id) == 1;
}

bool on_close_requested(AppHandle& app, std::string_view label) {
  if (label != "main" && label != "overlay") return false;
  std::uint64_t id = open_request();
  KLOG_INFO("[WINDOW] close requested for '{}' (request {}); the page decides", label, id);
  nlohmann::json payload = {{"id", id}, {"label", std::string(label)}};
  // A failed send is only logged: the id stays open, so the fall-back below still hides the
  // window.
  if (auto sent = app.emit_to(label, events::kWindowCloseRequested, payload.dump()); !sent)
    KLOG_WARN("[WINDOW] could not hand the close request to '{}': {}", label, sent.error());
  // The task owns a copy of the label, since the caller's view may be gone when it runs; `app` is
  // held by reference and must outlive the delay.
  app.spawn_after(kFallBackDelay, [&app, window = std::string(label), id] { fall_back(app, window, id); });
  return true;
}

void fall_back(AppHandle& app, std::string_view label, std::uint64_t id) {
  if (!answer(id)) return;
  KLOG_WARN("[WINDOW] '{}' did not answer a close request; hiding it", label);
  (void)app.hide_window(label);
  if (label == "overlay") (void)app.emit_all(events::kOverlayClosedByToolbar, "null");
}

}  // namespace window_close

namespace main_window_render {

struct RenderState {
  explicit RenderState(std::string l) : label(std::move(l)) {}
  std::string label;
  std::mutex mutex;
  std::atomic<int> applied{static_cast<int>(Applied::none)};
};

RenderState& main_state() {
  static RenderState s("main");
  return s;
}

RenderState& overlay_state() {
  static RenderState s("overlay");
  return s;
}

// Any label other than "overlay" gets the main window's record, so pass one of the two known
// names.
RenderState& state_for(std::string_view label) { return label == "overlay" ? overlay_state() : main_state(); }

void reset(RenderState& state) { state.applied.store(static_cast<int>(Applied::none)); }

void sync(AppHandle& app, RenderState& state) {
  // A question the host cannot answer keeps drawing on.
  bool visible = app.is_visible(state.label).value_or(true);
  bool minimized = app.is_minimized(state.label).value_or(false);
  constexpr bool covered = false;  // no probe for covering windows here
  // Holding the lock across the exchange and the webview call keeps two syncs from recording one
  // value while the other is applied.
  std::lock_guard lock(state.mutex);
  bool on = visible && !minimized && !covered;
  auto wanted = static_cast<int>(on ? Applied::on : Applied::off);
  // For a visible window after a reset, the exchange returns 0, which differs from 1, so the
  // webview is called; the next sync gets 1 back and stops here.
  if (state.applied.exchange(wanted) == wanted) return;
  if (auto set = app.set_webview_rendering(state.label, on); set) {
    KLOG_DEBUG("[WINDOW] {} webview rendering={} (visible={}, minimized={}, covered={})", state.label, on, visible,
               minimized, covered);
  } else {
    // `none` equals neither wanted value, so the next sync tries again.
    state.applied.store(static_cast<int>(Applied::none));
    KLOG_WARN("[WINDOW] could not set {} webview rendering={}: {}", state.label, on, set.error());
  }
}

void sync_later(AppHandle& app, std::string_view label) {
  app.spawn_after(std::chrono::milliseconds(150), [&app, label = std::string(label)] {
    app.run_on_main([&app, label] {
      if (!app.has_window(label)) return;
      sync(app, state_for(label));
    });
  });
}

}  // namespace main_window_render

}  // namespace kavrel::client

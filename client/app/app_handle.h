#pragma once
// What the application's own shell code needs of the running webview host:
// event delivery to the windows, a few window operations and somewhere to run
// work. The real host adapts itself to this; tests use a recording double.
//
// Every call may come from any thread. Window operations are carried out on
// the host's main loop; their results report what the host answered.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kavrel::client {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers `payload_json` (one JSON text) under `name` to every window and
  // in-process listener. An error text when the host refused the event.
  virtual std::expected<void, std::string> emit_all(std::string_view name, std::string_view payload_json) = 0;
  // The same for the webview of one window.
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view name,
                                                   std::string_view payload_json) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_minimized(std::string_view label) = 0;
  // Switches the drawing of a window's webview on or off (shown or hidden
  // inside its window).
  virtual std::expected<void, std::string> set_webview_rendering(std::string_view label, bool on) = 0;

  // Runs `job` on the application's asynchronous runtime after `delay`
  // (detached; never on the caller's stack).
  virtual void spawn_after(std::chrono::milliseconds delay, std::function<void()> job) = 0;
  void spawn(std::function<void()> job) { spawn_after(std::chrono::milliseconds{0}, std::move(job)); }
};

// Shows, restores and focuses the window labelled "main", in that order; a
// missing window or a failed step is ignored.
void bring_main_to_front(AppHandle& app);

}  // namespace kavrel::client

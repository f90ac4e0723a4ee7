#pragma once
// What the application's own shell code needs of the running webview host:
// event delivery to the windows, a few window operations and somewhere to run
// work. The real host adapts itself to this; tests use a recording double.
//
// Every call may come from any thread. Window operations are carried out on
// the host's main loop; their results report what the host answered.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::client {

// Window geometry in physical (device) pixels of the desktop: the toolkit's
// logical units multiplied by the display's scale factor.
struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
// One display: its whole area (not the work area) and its scale factor.
struct MonitorArea {
  PhysicalPoint position;
  PhysicalSize size;
  double scale_factor = 1.0;
  bool primary = false;
  friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};

// A window made while the application runs; sizes in logical pixels.
struct NewWindow {
  std::string label;
  std::string url;  // application path of its page
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool decorations = true;
  bool always_on_top = false;
  bool visible = true;            // shown when made
  bool focus = true;              // takes focus when shown
  bool focusable = true;          // its page can take focus
  bool content_protected = false;  // left out of screen captures
};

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
  // The labels of the application's windows (each hosts its own webview);
  // none when the shell has no window table.
  virtual std::vector<std::string> window_labels() { return {}; }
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
  // Runs `job` detached on the runtime's pool for blocking work (image work,
  // file work), never on the caller's stack. A handle without such a pool
  // runs it like spawn.
  virtual void spawn_blocking(std::function<void()> job) { spawn(std::move(job)); }

  // Runs `job` on the main loop: at once when called there, otherwise queued
  // behind the work already waiting (it may never run once the loop has
  // ended). The window calls below give their real answers there. A handle
  // without a main loop runs the job at once.
  virtual void run_on_main(std::function<void()> job) { job(); }

  // Outer (frame) position and size of a window, in physical pixels.
  virtual std::expected<PhysicalPoint, std::string> outer_position(std::string_view label);
  virtual std::expected<PhysicalSize, std::string> outer_size(std::string_view label);
  virtual std::expected<void, std::string> set_outer_position(std::string_view label, PhysicalPoint position);
  // Position and size of a window's content area (inside any frame), in physical pixels.
  virtual std::expected<PhysicalPoint, std::string> inner_position(std::string_view label);
  virtual std::expected<PhysicalSize, std::string> inner_size(std::string_view label);
  // The application path of the page a window was opened with ("ocr-region?monitor=0&selection=..."; main loop only).
  virtual std::expected<std::string, std::string> page_path(std::string_view label);
  // Makes a window (main loop only).
  virtual std::expected<void, std::string> create_window(const NewWindow& window);
  // The size of the window's content area (for a frameless window its outer size).
  virtual std::expected<void, std::string> set_content_size(std::string_view label, PhysicalSize size);
  // The displays in the platform's order, in physical pixels.
  virtual std::expected<std::vector<MonitorArea>, std::string> monitors();
  // Whether a compositor draws the screen (a transparent window shows what lies below).
  virtual std::expected<bool, std::string> composited();
  virtual std::expected<void, std::string> set_always_on_top(std::string_view label, bool on);
  // True: pointer input passes through the window to what lies below it.
  virtual std::expected<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore);
  virtual std::expected<void, std::string> set_skip_taskbar(std::string_view label, bool skip);
  // Asks the application to end with `code`; the exit work runs before it does.
  virtual std::expected<void, std::string> exit_app(int code);
};

// Shows, restores and focuses the window labelled "main", in that order; a
// missing window or a failed step is ignored.
void bring_main_to_front(AppHandle& app);

}  // namespace kavrel::client

#pragma once
// The application handle over the real webview host: event delivery, window
// operations (carried to the main thread when asked from elsewhere) and delayed
// work on the application's runtime.

#include <memory>
#include <thread>

#include "client/app_handle/app_handle.h"

namespace kavrel::platform::shell {
class Host;
}
namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client {

class WebviewAppHandle final : public AppHandle {
 public:
  // Construct on the thread that will run the host's event loop.
  WebviewAppHandle(platform::shell::Host& host, runtime::Runtime& runtime);

  std::expected<void, std::string> emit_all(std::string_view name, std::string_view payload_json) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view name,
                                           std::string_view payload_json) override;
  bool has_window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  std::expected<bool, std::string> is_minimized(std::string_view label) override;
  std::expected<void, std::string> set_webview_rendering(std::string_view label, bool on) override;
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> job) override;
  void spawn_blocking(std::function<void()> job) override;
  void run_on_main(std::function<void()> job) override;

  // Geometry in physical pixels: the host's logical units times the scale
  // factor of the display the window (or the target point) lies on. These
  // answer on the main thread only; elsewhere they report the wrong thread.
  std::expected<PhysicalPoint, std::string> outer_position(std::string_view label) override;
  std::expected<PhysicalSize, std::string> outer_size(std::string_view label) override;
  std::expected<void, std::string> set_outer_position(std::string_view label, PhysicalPoint position) override;
  std::expected<PhysicalPoint, std::string> inner_position(std::string_view label) override;
  std::expected<PhysicalSize, std::string> inner_size(std::string_view label) override;
  std::expected<std::string, std::string> page_path(std::string_view label) override;
  std::expected<void, std::string> set_content_size(std::string_view label, PhysicalSize size) override;
  std::expected<void, std::string> create_window(const NewWindow& window) override;
  std::expected<std::vector<MonitorArea>, std::string> monitors() override;
  std::expected<bool, std::string> composited() override;
  std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) override;
  std::expected<void, std::string> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  std::expected<void, std::string> set_skip_taskbar(std::string_view label, bool skip) override;
  std::expected<void, std::string> exit_app(int code) override;

  platform::shell::Host& host() noexcept { return host_; }
  runtime::Runtime& runtime() noexcept { return runtime_; }

 private:
  bool on_main() const noexcept { return std::this_thread::get_id() == main_; }
  // Runs a window operation on the main thread: at once when called there,
  // otherwise posted (and reported as done).
  template <class F>
  std::expected<void, std::string> on_main_thread(F op);
  // The scale factor of the display that holds the window's centre (the
  // primary or first display when none does; 1 without displays).
  double window_scale(std::string_view label);

  platform::shell::Host& host_;
  runtime::Runtime& runtime_;
  std::thread::id main_;
};

}  // namespace kavrel::client

#pragma once
// A scripted application handle for the capture code: window labels,
// visibility and outer frames, and a main loop that is either the caller's
// thread or whatever `post` hands the jobs to.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/app_handle/app_handle.h"

namespace kavrel::client::screen_capture::doubles {

// The window side of the application handle: labels, visibility and outer frames.
class Windows final : public AppHandle {
 public:
  struct Window {
    std::expected<bool, std::string> visible = true;
    std::expected<PhysicalPoint, std::string> position = PhysicalPoint{};
    std::expected<PhysicalSize, std::string> size = PhysicalSize{};
  };
  std::map<std::string, Window, std::less<>> windows;
  // How jobs reach the "main loop"; empty: at once, on the caller's thread.
  std::function<void(std::function<void()>)> post;
  void run_on_main(std::function<void()> job) override {
    if (post) {
      post(std::move(job));
    } else {
      job();
    }
  }

  std::expected<void, std::string> emit_all(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  bool has_window(std::string_view l) override { return windows.contains(l); }
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows) out.push_back(label);
    return out;
  }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  std::expected<void, std::string> unminimize_window(std::string_view) override { return {}; }
  std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
  std::expected<bool, std::string> is_visible(std::string_view l) override { return windows.find(l)->second.visible; }
  std::expected<bool, std::string> is_minimized(std::string_view) override { return false; }
  std::expected<void, std::string> set_webview_rendering(std::string_view, bool) override { return {}; }
  void spawn_after(std::chrono::milliseconds, std::function<void()> job) override { job(); }
  std::expected<PhysicalPoint, std::string> outer_position(std::string_view l) override {
    return windows.find(l)->second.position;
  }
  std::expected<PhysicalSize, std::string> outer_size(std::string_view l) override {
    return windows.find(l)->second.size;
  }
};

}  // namespace kavrel::client::screen_capture::doubles

#pragma once
// An application handle with no windows that keeps every event emitted to all of them.
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/app_handle/app_handle.h"

namespace kavrel::client::auth::testing_app {

class RecordingApp final : public AppHandle {
 public:
  std::expected<void, std::string> emit_all(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(m);
    events.emplace_back(name, payload);
    return {};
  }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  bool has_window(std::string_view) override { return false; }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  std::expected<void, std::string> unminimize_window(std::string_view) override { return {}; }
  std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
  std::expected<bool, std::string> is_visible(std::string_view) override { return false; }
  std::expected<bool, std::string> is_minimized(std::string_view) override { return false; }
  std::expected<void, std::string> set_webview_rendering(std::string_view, bool) override { return {}; }
  void spawn_after(std::chrono::milliseconds, std::function<void()> job) override { job(); }

  std::vector<std::pair<std::string, std::string>> snapshot() {
    std::lock_guard lock(m);
    return events;
  }

  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace kavrel::client::auth::testing_app

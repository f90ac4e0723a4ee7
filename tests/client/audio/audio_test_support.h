#pragma once
// Doubles shared by the audio tests: a webview handle that records events, an
// engine whose replies the test scripts, and a polling wait.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/engine_client/engine_ops.h"

namespace kavrel::client::audio::testing {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Event {
  std::string name;
  std::string payload;
  bool operator==(const Event&) const = default;
};

class RecordingApp : public AppHandle {
 public:
  std::expected<void, std::string> emit_all(std::string_view name, std::string_view payload) override {
    std::lock_guard held(m_);
    if (refuse) return std::unexpected(std::string("window gone"));
    events_.push_back({std::string(name), std::string(payload)});
    return {};
  }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view name, std::string_view payload) override {
    return emit_all(name, payload);
  }
  bool has_window(std::string_view) override { return true; }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  std::expected<void, std::string> unminimize_window(std::string_view) override { return {}; }
  std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
  std::expected<bool, std::string> is_visible(std::string_view) override { return true; }
  std::expected<bool, std::string> is_minimized(std::string_view) override { return false; }
  std::expected<void, std::string> set_webview_rendering(std::string_view, bool) override { return {}; }
  void spawn_after(std::chrono::milliseconds, std::function<void()> job) override { job(); }

  std::vector<Event> events() const {
    std::lock_guard held(m_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard held(m_);
    events_.clear();
  }
  bool refuse = false;

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
};

// Answers each operation with the reply scripted for it (an "engine" error
// when none is) and records every call as "op args".
class ScriptedEngine : public engine_client::EngineOps {
 public:
  void reply(std::string op, engine_client::OpResult result) {
    std::lock_guard held(m_);
    replies_[std::move(op)] = std::move(result);
  }
  boost::asio::awaitable<engine_client::OpResult> call(std::string op, json::Value args) override {
    engine_client::OpResult out = std::unexpected(ops::OpError::engine("not scripted"));
    {
      std::lock_guard held(m_);
      calls_.push_back(op + " " + args.dump());
      if (auto it = replies_.find(op); it != replies_.end()) out = it->second;
    }
    co_return out;
  }
  std::vector<std::string> calls() const {
    std::lock_guard held(m_);
    return calls_;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, engine_client::OpResult> replies_;
  std::vector<std::string> calls_;
};

}  // namespace kavrel::client::audio::testing

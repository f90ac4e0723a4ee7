/*
 * Implements AppHandle in memory: emits append to one event list, window operations are logged and
 * then flip flags on a small map of windows, and delayed jobs wait in a queue. Tests set the
 * public fields to arrange a situation and read them afterwards for the result. The mutex covers
 * the event list and the job queue; the window map and the call log are used without it and need
 * one thread at a time.
 */
#pragma once
// A recording stand-in for the webview host: events per window, window states,
// and delayed jobs that the test runs when it wants.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/app_handle/app_handle.h"
#include "platform/shell/host.h"

namespace kavrel::client::testing {

struct Delivered {
  std::string target;  // "*" for every window
  std::string name;
  std::string payload;
};

class FakeApp : public AppHandle {
 public:
  struct Window {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool rendering = true;
  };

  // std::less<> lets the map be searched with a string_view, without building a string for each
  // lookup. The overlay starts hidden, so showing it is a visible change.
  std::map<std::string, Window, std::less<>> windows{{"main", {}}, {"overlay", {false, false, false, true}}};
  std::vector<Delivered> events;
  std::vector<std::string> calls;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> jobs;
  bool run_jobs_at_once = false;
  bool fail_rendering = false;
  std::mutex mutex;

  std::expected<void, std::string> emit_all(std::string_view name, std::string_view payload) override {
    // Checked before recording, so a refused name leaves no trace in events.
    if (!platform::shell::valid_event_name(name)) return std::unexpected("bad name");
    std::lock_guard lock(mutex);
    events.push_back({"*", std::string(name), std::string(payload)});
    return {};
  }
  // Records any name and label, without checking that the window exists, so an entry here does not
  // prove that the label was a real window.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view name,
                                           std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(label), std::string(name), std::string(payload)});
    return {};
  }
  bool has_window(std::string_view label) override { return windows.contains(label); }
  std::expected<void, std::string> show_window(std::string_view l) override { return act("show", l); }
  std::expected<void, std::string> hide_window(std::string_view l) override { return act("hide", l); }
  std::expected<void, std::string> unminimize_window(std::string_view l) override { return act("unminimize", l); }
  std::expected<void, std::string> focus_window(std::string_view l) override { return act("focus", l); }
  std::expected<bool, std::string> is_visible(std::string_view l) override {
    auto it = windows.find(l);
    if (it == windows.end()) return std::unexpected("no window");
    return it->second.visible;
  }
  std::expected<bool, std::string> is_minimized(std::string_view l) override {
    auto it = windows.find(l);
    if (it == windows.end()) return std::unexpected("no window");
    return it->second.minimized;
  }
  std::expected<void, std::string> set_webview_rendering(std::string_view l, bool on) override {
    // Logged before the failure switch is looked at, so a test can see that the request was made
    // even when it is refused.
    calls.push_back(std::string(on ? "render-on:" : "render-off:") + std::string(l));
    if (fail_rendering) return std::unexpected("webview gone");
    return {};
  }
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> job) override {
    // The job runs inside this call, before the lock is taken, so it may itself emit or schedule.
    // The delay is ignored.
    if (run_jobs_at_once) {
      job();
      return;
    }
    std::lock_guard lock(mutex);
    jobs.emplace_back(delay, std::move(job));
  }
  void run_jobs() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> now;
    {
      std::lock_guard lock(mutex);
      // The queue is emptied under the lock but run without it, because a job may call emit_all()
      // or spawn_after(), which lock the same non-recursive mutex. A job queued meanwhile waits
      // for the next run_jobs(). Jobs run in the order they were queued, whatever their delays.
      now.swap(jobs);
    }
    for (auto& [delay, job] : now) job();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.name);
    return out;
  }

 private:
  std::expected<void, std::string> act(const char* what, std::string_view label) {
    // Logged before the lookup, so a call for an unknown window shows up in calls as well, for
    // example "show:settings", and then returns the error.
    calls.push_back(std::string(what) + ":" + std::string(label));
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected("no window");
    // Wrapped in a string_view to compare the text; comparing two char pointers would compare
    // addresses.
    if (std::string_view(what) == "show") it->second.visible = true;
    if (std::string_view(what) == "hide") it->second.visible = false;
    if (std::string_view(what) == "unminimize") it->second.minimized = false;
    if (std::string_view(what) == "focus") it->second.focused = true;
    return {};
  }
};

}  // namespace kavrel::client::testing

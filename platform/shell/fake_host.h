#pragma once
// A scripted host for tests: no toolkit, no pages. It records the windows it
// was asked to make and every event emitted, lets a test invoke commands as a
// page would, press a window's close button, minimise it, and make the next
// call of an operation fail. The thread that calls `start` (or `run`) plays the
// main thread: posted jobs run there, in `run_pending` or inside `run`.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <vector>

#include "platform/shell/host.h"

namespace kavrel::platform::shell {

class FakeHost final : public Host {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool webview_visible = true;
    bool maximized = false;
    int drags = 0;  // start_dragging calls
    bool click_through = false;  // set_ignore_cursor_events
    int on_top_requests = 0;     // set_always_on_top calls that succeeded
    std::vector<Position> moves{};  // every place set_position put it, in turn
  };
  struct Event {
    std::optional<std::string> target;  // none: emitted to every window
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct Answer {
    bool ok = false;
    std::string json;
  };
  enum class Op : std::uint8_t {
    CreateWindow, Emit, Show, Hide, SetPosition, SetSize, SetWebviewVisible, QueryVisible, QueryMinimized,
    QueryPosition, QuerySize, QueryMonitors, SetAlwaysOnTop, SetIgnoreCursorEvents, SetSkipTaskbar,
  };

  FakeHost() = default;
  ~FakeHost() override;

  // Start-up as the real host does it, then jobs until the loop ends.
  int run(HostConfig config) override;

  Result<> emit(std::string_view name, std::string_view payload) override;
  Result<> emit_to(std::string_view label, std::string_view name, std::string_view payload) override;
  ListenerId listen(std::string name, std::function<void(std::string_view)> callback) override;
  void unlisten(ListenerId id) override;
  void post(std::function<void()> job) override;
  void exit(int status) override;

  Result<> create_window(const WindowSpec& spec) override;
  std::vector<std::string> window_labels() const override;
  std::optional<WindowSpec> window_spec(std::string_view label) const override;
  Result<> show(std::string_view label) override;
  Result<> unminimize(std::string_view label) override;
  Result<> focus(std::string_view label) override;
  Result<> hide(std::string_view label) override;
  Result<> set_position(std::string_view label, Position position) override;
  Result<> set_size(std::string_view label, Size size) override;
  Result<> close(std::string_view label) override;
  Result<> destroy(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<bool> is_minimized(std::string_view label) const override;
  Result<> set_webview_visible(std::string_view label, bool visible) override;
  Result<> minimize(std::string_view label) override;
  Result<> maximize(std::string_view label) override;
  Result<> unmaximize(std::string_view label) override;
  Result<bool> is_maximized(std::string_view label) const override;
  Result<> start_dragging(std::string_view label) override;
  // The window's recorded position ({0, 0} when it was given none) and size.
  Result<Position> outer_position(std::string_view label) const override;
  Result<Size> outer_size(std::string_view label) const override;
  // A fake window has no frame: its content area is its outer rectangle.
  Result<Position> inner_position(std::string_view label) const override;
  Result<Size> inner_size(std::string_view label) const override;
  Result<std::vector<Monitor>> monitors() const override;
  // Recorded in the window's spec (always_on_top, skip_taskbar) and `click_through`.
  Result<> set_always_on_top(std::string_view label, bool on) override;
  Result<> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Result<> set_skip_taskbar(std::string_view label, bool skip) override;

  // --- scripting ---
  // The start-up half of `run`: start-up windows, the set-up hook, Ready.
  // False (status 101) when a start-up window could not be made.
  bool start(HostConfig config);
  // Runs the jobs posted so far (and those they post). Returns how many ran.
  std::size_t run_pending();
  // A page of `label` invokes `name`; the future holds the answer once the handler gives one.
  std::future<Answer> invoke(std::string label, std::string name, std::string payload);
  // The window's minimise button (true) or restoring it (false).
  Result<> set_minimized(std::string_view label, bool minimized);
  // What `monitors` answers (one 1920x1080 display "fake-0" until set).
  void set_monitors(std::vector<Monitor> monitors);
  // What `composited` answers (true until set).
  void set_composited(bool composited) { composited_ = composited; }
  Result<bool> composited() const override { return composited_; }
  // The next call of `op` fails with `message`.
  void fail_next(Op op, std::string message);

  std::vector<Event> events() const;
  void clear_events();
  std::optional<Window> window(std::string_view label) const;
  bool ended() const;
  std::optional<int> exit_status() const;

 private:
  Result<> take_failure(Op op) const;
  Window* find(std::string_view label);
  const Window* find(std::string_view label) const;
  void window_event(const std::string& label, WindowEvent::Kind kind);
  void request_exit(std::optional<int> code);
  void finish();

  HostConfig config_;
  bool started_ = false;
  std::atomic<bool> ended_{false};
  std::optional<int> status_;
  std::vector<Window> windows_;  // main thread only
  std::vector<Monitor> monitors_{Monitor{"fake-0", {0, 0}, {1920, 1080}, 1.0}};  // main thread only
  std::atomic<bool> composited_{true};

  mutable std::mutex lock_;  // guards what other threads reach: jobs, events, listeners, failures
  std::condition_variable jobs_ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Event> events_;
  ListenerId next_listener_ = 0;
  std::map<std::string, std::vector<std::pair<ListenerId, std::function<void(std::string_view)>>>, std::less<>>
      listeners_;
  mutable std::map<Op, std::string> failures_;
};

}  // namespace kavrel::platform::shell

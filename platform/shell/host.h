#pragma once
// The webview host: the application's windows, the pages they show, and the
// bridge that carries commands from the pages to the application and events
// from the application to the pages. One interface, two implementations: the
// GTK/WebKit host (`make_gtk_host()`, gtk_host.h) and a scripted host for tests
// (`FakeHost`, fake_host.h).
//
// Threads. `run` owns the calling thread (the main thread) until the event loop
// ends; the set-up hook, the window-event hook, the run-event hook, command
// deliveries and posted jobs all run there. `emit`, `emit_to`, `post`, `exit`
// and answering a command's `Reply` may be called from any thread. Window
// operations belong to the main thread: from elsewhere, `post` them.
//
// Pages reach the application through `window.__KAVREL_IPC__`:
//   invoke(name, args) -> Promise   resolves with the command's answer, rejects with its error
//   listen(name, callback) -> unlisten function; callback receives {event, payload}
// Events are delivered in the order `emit`/`emit_to` were called (per calling
// thread), on the main thread; a page that has not started loading its document
// when an event is delivered does not see it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/shell/window_spec.h"

namespace kavrel::platform::shell {

// The scheme and host under which the application's pages are served; a
// `WindowSpec`'s `url` is a path below it ("index.html" -> "kavrel-app://localhost/index.html").
inline constexpr std::string_view kAppScheme = "kavrel-app";
inline constexpr std::string_view kAppOrigin = "kavrel-app://localhost";
// The full address of an application path ("index.html", "/overlay").
std::string app_url(std::string_view path);

// One display as the toolkit reports it: its area in the same units as window
// positions and sizes, and how many device pixels make one of those units.
struct Monitor {
  std::string name;
  Position position;
  Size size;
  double scale_factor = 1.0;
  bool primary = false;  // the display the desktop calls its primary one
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// What the asset callback answers for one path.
struct AssetResponse {
  std::string bytes;
  std::string mime;  // e.g. "text/html", "text/javascript"
  std::string csp;   // sent as the Content-Security-Policy header; empty: no header
};
// `path` is the request's path as it appears in the address ("/index.html",
// "/overlay", "/assets/app.js"), without query or fragment and still
// percent-encoded ("/a%20b.js"). None: 404.
// Falling back to the index page for unknown routes is the callback's choice.
using AssetLookup = std::function<std::optional<AssetResponse>(std::string_view path)>;

struct HostError {
  enum class Kind : std::uint8_t {
    InvalidName,     // an event name outside the allowed characters
    InvalidPayload,  // a payload that is not JSON text
    WindowNotFound,
    WrongThread,     // a window operation off the main thread
    NotRunning,      // the event loop is not running (not started, or ended)
    Platform,        // the toolkit refused
  };
  Kind kind = Kind::Platform;
  std::string message;
};
template <typename T = void>
using Result = std::expected<T, HostError>;

// Event names are letters, digits and "-", "/", ":", "_" (at least one).
bool valid_event_name(std::string_view name) noexcept;

// Where a command's answer goes. Implemented by each host.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Called exactly once. `json` is the answer (ok) or the error (not ok) as JSON text.
  virtual void deliver(bool ok, std::string json) = 0;
};

// The answer channel of one command. Answers exactly once: the first `resolve`
// or `reject` is delivered, later ones are refused (they return false). A reply
// dropped without an answer rejects with "command ended without an answer".
// May be moved to and answered from any thread.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<ReplySink> sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  bool resolve(std::string json);  // `json`: the answer as JSON text ("null" for none)
  bool reject(std::string json);   // `json`: the error as JSON text
  bool reject_message(std::string_view text);  // the error as a JSON string
  bool answered() const noexcept { return !sink_; }

 private:
  bool answer(bool ok, std::string json);
  std::shared_ptr<ReplySink> sink_;
};

// One command invoked by a page.
struct Invocation {
  std::string window;   // label of the window whose page invoked it
  std::string name;     // command name
  std::string payload;  // the arguments as JSON text (an object unless the page sent something else)
  Reply reply;
};
using CommandHandler = std::function<void(Invocation)>;

class WindowEvent {
 public:
  enum class Kind : std::uint8_t {
    CloseRequested,  // the close button (or `close`); `prevent_close` keeps the window
    Destroyed,
    Focused,
    Unfocused,
    Shown,
    Hidden,
    Minimized,
    Restored,  // no longer minimised
    Moved,     // its place on the screen changed (the user dragged it, or it was moved)
  };
  WindowEvent(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {}
  const std::string& label() const noexcept { return label_; }
  Kind kind() const noexcept { return kind_; }
  // Only meaningful for CloseRequested.
  void prevent_close() noexcept { close_prevented_ = true; }
  bool close_prevented() const noexcept { return close_prevented_; }

 private:
  std::string label_;
  Kind kind_;
  bool close_prevented_ = false;
};

class RunEvent {
 public:
  enum class Kind : std::uint8_t {
    Ready,          // start-up windows exist and the set-up hook has returned
    ExitRequested,  // `exit(status)` was asked (code set) or the last window closed (no code)
    Exit,           // the event loop ended; nothing can be prevented any more
  };
  explicit RunEvent(Kind kind, std::optional<int> code = std::nullopt) : kind_(kind), code_(code) {}
  Kind kind() const noexcept { return kind_; }
  std::optional<int> code() const noexcept { return code_; }
  // Only meaningful for ExitRequested: the loop goes on.
  void prevent_exit() noexcept { exit_prevented_ = true; }
  bool exit_prevented() const noexcept { return exit_prevented_; }

 private:
  Kind kind_;
  std::optional<int> code_;
  bool exit_prevented_ = false;
};

class Host;

struct HostConfig {
  std::vector<WindowSpec> windows;  // those with create_at_start are created, in order, before `setup`
  AssetLookup assets;
  std::function<void(Host&)> setup;  // once, on the main thread, after the start-up windows exist
  std::function<void(Host&, WindowEvent&)> on_window_event;
  CommandHandler on_command;
  std::function<void(Host&, RunEvent&)> on_run_event;
};

// Status `run` returns when a start-up window cannot be created (after logging
// "Failed to setup app: {}").
inline constexpr int kSetupFailedStatus = 101;

using ListenerId = std::uint64_t;

class Host {
 public:
  virtual ~Host() = default;

  // Runs the event loop on the calling thread until it ends; returns the exit
  // status. Once per host.
  virtual int run(HostConfig config) = 0;

  // --- any thread ---
  // Delivers an event to every window's page and to the in-process listeners.
  // `payload` is JSON text. Refused: a bad name, a payload that is not JSON.
  virtual Result<> emit(std::string_view name, std::string_view payload) = 0;
  // Delivers an event to one window's page only.
  virtual Result<> emit_to(std::string_view label, std::string_view name, std::string_view payload) = 0;
  // In-process listeners of `emit`; called on the main thread with the payload text.
  virtual ListenerId listen(std::string name, std::function<void(std::string_view payload)> callback) = 0;
  virtual void unlisten(ListenerId id) = 0;
  // Runs `job` on the main thread, after the jobs and events queued before it.
  virtual void post(std::function<void()> job) = 0;
  // Asks the loop to end with `status`: an ExitRequested event with that code
  // goes to the run-event hook; unless it prevents the exit, the windows close
  // and the loop ends. Once the loop has ended the request is only logged ("failed to exit: ...").
  virtual void exit(int status) = 0;

  // --- main thread ---
  virtual Result<> create_window(const WindowSpec& spec) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowSpec> window_spec(std::string_view label) const = 0;
  virtual Result<> show(std::string_view label) = 0;
  virtual Result<> hide(std::string_view label) = 0;
  // Restores a minimised window; a window that is not minimised stays as it is.
  virtual Result<> unminimize(std::string_view label) = 0;
  // Raises the window and gives it the keyboard focus.
  virtual Result<> focus(std::string_view label) = 0;
  virtual Result<> set_position(std::string_view label, Position position) = 0;
  virtual Result<> set_size(std::string_view label, Size size) = 0;
  // As the close button: soon after, from the event loop, the window-event hook
  // sees CloseRequested and may keep the window.
  virtual Result<> close(std::string_view label) = 0;
  // Closes without asking.
  virtual Result<> destroy(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  virtual Result<bool> is_minimized(std::string_view label) const = 0;
  // Shows or hides the page inside its window; a hidden page is not drawn.
  virtual Result<> set_webview_visible(std::string_view label, bool visible) = 0;
  // Asks the window manager to iconify the window; Minimized follows when it does.
  virtual Result<> minimize(std::string_view label) = 0;
  virtual Result<> maximize(std::string_view label) = 0;
  virtual Result<> unmaximize(std::string_view label) = 0;
  virtual Result<bool> is_maximized(std::string_view label) const = 0;
  // Starts moving the window with the pointer, as a press on a title bar
  // would: from the pointer's current position, with the primary button;
  // nothing when that button is no longer held.
  virtual Result<> start_dragging(std::string_view label) = 0;
  // The window's frame (title bar and borders included, where there are any):
  // top-left corner and size.
  virtual Result<Position> outer_position(std::string_view label) const = 0;
  virtual Result<Size> outer_size(std::string_view label) const = 0;
  // The window's content area (inside any frame): top-left corner on the
  // desktop and size. Hosts that cannot tell refuse.
  virtual Result<Position> inner_position(std::string_view label) const;
  virtual Result<Size> inner_size(std::string_view label) const;
  // The displays, in the toolkit's order.
  virtual Result<std::vector<Monitor>> monitors() const = 0;
  // Keeps the window above all others (true) or lets it be stacked normally.
  virtual Result<> set_always_on_top(std::string_view label, bool on);
  // Lets pointer input pass through the window to whatever lies below it
  // (true: the window takes no pointer input at all) or takes it again.
  virtual Result<> set_ignore_cursor_events(std::string_view label, bool ignore);
  // Keeps the window out of the task bar and the pager (true) or lists it.
  virtual Result<> set_skip_taskbar(std::string_view label, bool skip);
  // Whether a compositor draws the screen: only then does a transparent window
  // show what lies below it (without one its clear pixels are opaque).
  virtual Result<bool> composited() const;

  // --- managed state: one value per type, for the life of the host ---
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard g(state_lock_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  // None when no value of that type is managed.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard g(state_lock_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_lock_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace kavrel::platform::shell

/*
 * Acts out a window host in memory: windows are plain records, and operations on them change the
 * record and call the configured handlers directly, on the calling thread. After start has stored
 * the config, made the start-up windows and run the hooks, posted jobs leave one queue through run
 * or run_pending. Emitted events are recorded, and callbacks of matching listeners join that
 * queue. Ending goes through request_exit, which a handler can veto, and then finish, which
 * removes the windows and reports the exit.
 */
#include "platform/shell/fake_host.h"

#include <algorithm>

#include "core/log/log.h"
#include "platform/shell/internal.h"

namespace kavrel::platform::shell {
namespace {

HostError fake_error(HostError::Kind kind, std::string message) { return HostError{kind, std::move(message)}; }

HostError fake_not_found(std::string_view label) {
  return fake_error(HostError::Kind::WindowNotFound, "no window labelled '" + std::string(label) + "'");
}

// Turns a command's reply into the value of the future that invoke returned. A promise takes one
// value only, so deliver must not be called twice on the same promise.
class FakeReplySink final : public ReplySink {
 public:
  explicit FakeReplySink(std::shared_ptr<std::promise<FakeHost::Answer>> promise) : promise_(std::move(promise)) {}
  void deliver(bool ok, std::string json) override { promise_->set_value(FakeHost::Answer{ok, std::move(json)}); }

 private:
  std::shared_ptr<std::promise<FakeHost::Answer>> promise_;
};

}  // namespace

FakeHost::~FakeHost() = default;

int FakeHost::run(HostConfig config) {
  if (!start(std::move(config))) return kSetupFailedStatus;
  while (!ended_) {
    std::function<void()> job;
    {
      std::unique_lock g(lock_);
      // The wait wakes only for jobs. A call to exit ends the loop by queueing one, so no separate
      // wake-up is needed for it.
      jobs_ready_.wait(g, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs after the lock is released, since a job may post, emit or listen, which take the same
    // non-recursive mutex.
    job();
  }
  return status_.value_or(0);
}

bool FakeHost::start(HostConfig config) {
  config_ = std::move(config);
  // Set before any window or hook runs, because request_exit ignores requests until the host has
  // started.
  started_ = true;
  for (const auto& spec : config_.windows) {
    if (!spec.create_at_start) continue;
    if (auto made = create_window(spec); !made) {
      log::error("Failed to setup app: {}", made.error().message);
      // The end is marked directly, not through finish, so no Exit event goes out and run_pending
      // will run nothing.
      ended_ = true;
      status_ = kSetupFailedStatus;
      return false;
    }
  }
  // The set-up hook finds the start-up windows already made, and it runs before Ready is reported.
  if (config_.setup) config_.setup(*this);
  RunEvent ready(RunEvent::Kind::Ready);
  if (config_.on_run_event) config_.on_run_event(*this, ready);
  return true;
}

std::size_t FakeHost::run_pending() {
  std::size_t ran = 0;
  while (!ended_) {
    std::function<void()> job;
    {
      std::lock_guard g(lock_);
      // Returns on an empty queue where run would wait. With a job, an unvetoed exit and another
      // job queued, the result is 2 and the last job stays in the queue.
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
  return ran;
}

Result<> FakeHost::emit(std::string_view name, std::string_view payload) {
  // A scripted failure is used up before the arguments are checked. This has to come before the
  // guard below, because take_failure locks the same mutex.
  if (auto failed = take_failure(Op::Emit); !failed) return failed;
  if (auto checked = detail::check_event(name, payload); !checked) return checked;
  std::lock_guard g(lock_);
  // Refused only after the end: events emitted before start are accepted and recorded.
  if (ended_) return std::unexpected(fake_error(HostError::Kind::NotRunning, "the event loop has ended"));
  events_.push_back(Event{std::nullopt, std::string(name), std::string(payload)});
  if (auto it = listeners_.find(name); it != listeners_.end()) {
    // Each job owns a copy of the callback and of the payload, since the caller's view may be gone
    // when it runs. A listener removed after this point still gets the events already queued.
    for (const auto& [id, fn] : it->second)
      jobs_.push_back([fn = fn, p = std::string(payload)] { fn(p); });
    // One wake-up is enough for several jobs, because run empties the queue before it waits again.
    jobs_ready_.notify_one();
  }
  return {};
}

// Records the event with its target but queues no listener callbacks. The label is not looked up,
// so an event for an unknown window is recorded too.
Result<> FakeHost::emit_to(std::string_view label, std::string_view name, std::string_view payload) {
  if (auto failed = take_failure(Op::Emit); !failed) return failed;
  if (auto checked = detail::check_event(name, payload); !checked) return checked;
  std::lock_guard g(lock_);
  if (ended_) return std::unexpected(fake_error(HostError::Kind::NotRunning, "the event loop has ended"));
  events_.push_back(Event{std::string(label), std::string(name), std::string(payload)});
  return {};
}

ListenerId FakeHost::listen(std::string name, std::function<void(std::string_view)> callback) {
  std::lock_guard g(lock_);
  // Ids start at 1 and are shared by all event names, so an id alone is enough for unlisten.
  ListenerId id = ++next_listener_;
  listeners_[std::move(name)].emplace_back(id, std::move(callback));
  return id;
}

void FakeHost::unlisten(ListenerId id) {
  std::lock_guard g(lock_);
  // The id does not tell which event it belongs to, so every list is searched. An unknown id
  // changes nothing.
  for (auto& [name, list] : listeners_) std::erase_if(list, [id](const auto& l) { return l.first == id; });
}

void FakeHost::post(std::function<void()> job) {
  std::lock_guard g(lock_);
  jobs_.push_back(std::move(job));
  jobs_ready_.notify_one();
}

void FakeHost::exit(int status) {
  // Queued so that the exit handlers run on the main thread, after the jobs posted earlier.
  post([this, status] { request_exit(status); });
}

Result<> FakeHost::create_window(const WindowSpec& spec) {
  if (auto failed = take_failure(Op::CreateWindow); !failed) return failed;
  if (spec.label.empty()) return std::unexpected(fake_error(HostError::Kind::Platform, "a window needs a label"));
  // Labels are kept unique here, which lets find stop at the first match.
  if (find(spec.label))
    return std::unexpected(fake_error(HostError::Kind::Platform, "a window labelled '" + spec.label + "' exists"));
  // The window starts unminimised with its webview shown, and its visibility comes from the spec.
  // Growing the vector can move the records, so a pointer from find must not be kept across this
  // call.
  windows_.push_back(Window{spec, spec.visible, false, true});
  return {};
}

std::vector<std::string> FakeHost::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w.spec.label);
  return labels;
}

std::optional<WindowSpec> FakeHost::window_spec(std::string_view label) const {
  if (auto* w = find(label)) return w->spec;
  return std::nullopt;
}

Result<> FakeHost::unminimize(std::string_view label) {
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  if (w->minimized) {
    w->minimized = false;
    window_event(w->spec.label, WindowEvent::Kind::Restored);
  }
  return {};
}

Result<> FakeHost::focus(std::string_view label) {
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  // Focus is not recorded, so each call sends the event, unlike show and hide, which send one only
  // on a change.
  window_event(w->spec.label, WindowEvent::Kind::Focused);
  return {};
}

Result<> FakeHost::show(std::string_view label) {
  if (auto failed = take_failure(Op::Show); !failed) return failed;
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  if (!w->visible) {
    // The record changes before the handler is called, so a handler that asks sees the new state.
    // The handler may also add or remove windows, so the pointer is not used after the event.
    w->visible = true;
    window_event(w->spec.label, WindowEvent::Kind::Shown);
  }
  return {};
}

Result<> FakeHost::hide(std::string_view label) {
  if (auto failed = take_failure(Op::Hide); !failed) return failed;
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  if (w->visible) {
    w->visible = false;
    window_event(w->spec.label, WindowEvent::Kind::Hidden);
  }
  return {};
}

Result<> FakeHost::set_position(std::string_view label, Position position) {
  if (auto failed = take_failure(Op::SetPosition); !failed) return failed;
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  w->spec.position = position;
  // The spec holds only the latest place, while this list keeps each one: moving to (0, 0) and
  // then (10, 20) leaves two entries, and repeats are kept as well.
  w->moves.push_back(position);
  return {};
}

Result<> FakeHost::set_size(std::string_view label, Size size) {
  if (auto failed = take_failure(Op::SetSize); !failed) return failed;
  // Checked before the label, so a zero width for an unknown window gives the Platform error, not
  // WindowNotFound.
  if (size.width <= 0 || size.height <= 0)
    return std::unexpected(fake_error(HostError::Kind::Platform, "size must be positive"));
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  w->spec.size = size;
  return {};
}

Result<> FakeHost::close(std::string_view label) {
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  WindowEvent event(w->spec.label, WindowEvent::Kind::CloseRequested);
  if (config_.on_window_event) config_.on_window_event(*this, event);
  // A veto by the handler is still a success for the caller, although the window stays open.
  if (event.close_prevented()) return {};
  return destroy(label);
}

Result<> FakeHost::destroy(std::string_view label) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.spec.label == label; });
  if (it == windows_.end()) return std::unexpected(fake_not_found(label));
  // Copied before the erase, because the event needs the label after its record is gone.
  std::string gone = it->spec.label;
  windows_.erase(it);
  window_event(gone, WindowEvent::Kind::Destroyed);
  // Looked at after the Destroyed handler has run, so a handler that opens a new window keeps the
  // host going. The request carries no code, which tells handlers that the last window closed; the
  // status then becomes 0.
  if (windows_.empty() && started_ && !ended_) request_exit(std::nullopt);
  return {};
}

Result<bool> FakeHost::is_visible(std::string_view label) const {
  if (auto failed = take_failure(Op::QueryVisible); !failed) return std::unexpected(failed.error());
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  return w->visible;
}

Result<bool> FakeHost::is_minimized(std::string_view label) const {
  if (auto failed = take_failure(Op::QueryMinimized); !failed) return std::unexpected(failed.error());
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  return w->minimized;
}

Result<> FakeHost::set_webview_visible(std::string_view label, bool visible) {
  if (auto failed = take_failure(Op::SetWebviewVisible); !failed) return failed;
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  w->webview_visible = visible;
  return {};
}

Result<> FakeHost::minimize(std::string_view label) { return set_minimized(label, true); }

Result<> FakeHost::maximize(std::string_view label) {
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  // Only the flag changes: no window event is sent, unlike minimising.
  w->maximized = true;
  return {};
}

Result<> FakeHost::unmaximize(std::string_view label) {
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  w->maximized = false;
  return {};
}

Result<bool> FakeHost::is_maximized(std::string_view label) const {
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  return w->maximized;
}

Result<> FakeHost::start_dragging(std::string_view label) {
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  ++w->drags;
  return {};
}

Result<Position> FakeHost::outer_position(std::string_view label) const {
  if (auto failed = take_failure(Op::QueryPosition); !failed) return std::unexpected(failed.error());
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  return w->spec.position.value_or(Position{});
}

Result<Size> FakeHost::outer_size(std::string_view label) const {
  if (auto failed = take_failure(Op::QuerySize); !failed) return std::unexpected(failed.error());
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  return w->spec.size;
}

// Goes through the outer query, so a failure scripted for QueryPosition also hits this call.
// inner_size does the same with QuerySize.
Result<Position> FakeHost::inner_position(std::string_view label) const { return outer_position(label); }

Result<Size> FakeHost::inner_size(std::string_view label) const { return outer_size(label); }

Result<std::vector<Monitor>> FakeHost::monitors() const {
  if (auto failed = take_failure(Op::QueryMonitors); !failed) return std::unexpected(failed.error());
  return monitors_;
}

Result<> FakeHost::set_always_on_top(std::string_view label, bool on) {
  if (auto failed = take_failure(Op::SetAlwaysOnTop); !failed) return failed;
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  w->spec.always_on_top = on;
  // Counts repeats too: switching it on twice gives 2, though the spec changed once.
  ++w->on_top_requests;
  return {};
}

Result<> FakeHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  if (auto failed = take_failure(Op::SetIgnoreCursorEvents); !failed) return failed;
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  w->click_through = ignore;
  return {};
}

Result<> FakeHost::set_skip_taskbar(std::string_view label, bool skip) {
  if (auto failed = take_failure(Op::SetSkipTaskbar); !failed) return failed;
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  w->spec.skip_taskbar = skip;
  return {};
}

void FakeHost::set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }

// Calls the command handler at once on the calling thread, not through the job queue. An unknown
// window or a missing handler comes back as a rejected answer in the future, not as an exception.
std::future<FakeHost::Answer> FakeHost::invoke(std::string label, std::string name, std::string payload) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  // The sink shares ownership of the promise, so a handler can keep the reply and answer after
  // invoke has returned.
  Reply reply(std::make_shared<FakeReplySink>(promise));
  if (!find(label)) {
    reply.reject_message("no window labelled '" + label + "'");
  } else if (!config_.on_command) {
    reply.reject_message("no command handler");
  } else {
    config_.on_command(Invocation{std::move(label), std::move(name), std::move(payload), std::move(reply)});
  }
  return answer;
}

Result<> FakeHost::set_minimized(std::string_view label, bool minimized) {
  auto* w = find(label);
  if (!w) return std::unexpected(fake_not_found(label));
  // Asking for the state the window already has succeeds without an event.
  if (w->minimized != minimized) {
    w->minimized = minimized;
    window_event(w->spec.label, minimized ? WindowEvent::Kind::Minimized : WindowEvent::Kind::Restored);
  }
  return {};
}

void FakeHost::fail_next(Op op, std::string message) {
  std::lock_guard g(lock_);
  // One message is held per operation, so a second call before the first is used replaces it.
  failures_[op] = std::move(message);
}

std::vector<FakeHost::Event> FakeHost::events() const {
  std::lock_guard g(lock_);
  return events_;
}

void FakeHost::clear_events() {
  std::lock_guard g(lock_);
  events_.clear();
}

std::optional<FakeHost::Window> FakeHost::window(std::string_view label) const {
  // The caller gets a copy, which does not follow later changes to the window.
  if (auto* w = find(label)) return *w;
  return std::nullopt;
}

bool FakeHost::ended() const { return ended_; }
std::optional<int> FakeHost::exit_status() const { return status_; }

// Takes the scripted failure for an operation, if there is one, and removes it, so it hits one
// call only. The map is mutable because const queries use it up as well.
Result<> FakeHost::take_failure(Op op) const {
  std::lock_guard g(lock_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  HostError e{HostError::Kind::Platform, std::move(it->second)};
  failures_.erase(it);
  return std::unexpected(std::move(e));
}

// The pointer leads into the window vector and holds only until a window is added or removed.
FakeHost::Window* FakeHost::find(std::string_view label) {
  for (auto& w : windows_)
    if (w.spec.label == label) return &w;
  return nullptr;
}

const FakeHost::Window* FakeHost::find(std::string_view label) const {
  for (const auto& w : windows_)
    if (w.spec.label == label) return &w;
  return nullptr;
}

void FakeHost::window_event(const std::string& label, WindowEvent::Kind kind) {
  if (!config_.on_window_event) return;
  WindowEvent event(label, kind);
  config_.on_window_event(*this, event);
}

void FakeHost::request_exit(std::optional<int> code) {
  // Requests before the start or after the end are ignored, so a second exit cannot change the
  // status or report the end again.
  if (!started_ || ended_) return;
  RunEvent event(RunEvent::Kind::ExitRequested, code);
  if (config_.on_run_event) config_.on_run_event(*this, event);
  if (event.exit_prevented()) return;
  status_ = code.value_or(0);
  finish();
}

void FakeHost::finish() {
  // Set first, so that a handler called below that destroys a window or asks for an exit cannot
  // start a second ending, and emit already refuses.
  ended_ = true;
  // Windows go from the newest to the oldest: a, b, c are reported as c, b, a. The list is read
  // afresh each time round, since handlers may change it.
  while (!windows_.empty()) {
    std::string label = windows_.back().spec.label;
    windows_.pop_back();
    window_event(label, WindowEvent::Kind::Destroyed);
  }
  // Sent last, when no windows are left, with the status that request_exit stored.
  RunEvent ended(RunEvent::Kind::Exit, status_);
  if (config_.on_run_event) config_.on_run_event(*this, ended);
}

}  // namespace kavrel::platform::shell

/*
 * Runs host callbacks (events, log lines, host calls) so that closing the link can wait for those
 * in progress. An emit or a call goes through enter, which raises a count under guard_lock_ and
 * pushes the hooks onto a thread-local stack; the Guard's destructor undoes both through leave,
 * and close compares the count with the stack to leave out its own thread. A host call also opens
 * a numbered slot in a process-wide table, which host_reply fills while the host function runs and
 * call then removes and parses. A separate process-wide registry tracks the newest hooks and the
 * newest with a log callback.
 */
#include "engine/host/host_hooks.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "core/log/log.h"
#include "engine/host/c_text.h"
#include "core/text/utf8.h"

namespace kavrel::host {

namespace {

// ---- per thread ----

// Set when the thread's callback stack has been destroyed (thread exit); guard operations then
// skip the stack. A trivially destructible flag stays readable for the whole thread exit.
thread_local bool tls_stack_torn_down = false;

// Innermost callback last. The same hooks appear several times when their callbacks nest, so the
// entries are a list, not a set.
struct CallbackStack {
  std::vector<const HostHooks*> entries;
  ~CallbackStack() { tls_stack_torn_down = true; }
};
thread_local CallbackStack tls_stack;

thread_local int tls_host_call_depth = 0;

void push_entry(const HostHooks* hooks) {
  if (tls_stack_torn_down) return;
  tls_stack.entries.push_back(hooks);
}

// Removes the innermost entry of these hooks: A, B, A becomes A, B. std::next(it).base() is the
// forward iterator to the element `it` refers to; it.base() would point one past it.
void pop_entry(const HostHooks* hooks) noexcept {
  if (tls_stack_torn_down) return;
  auto& e = tls_stack.entries;
  auto it = std::find(e.rbegin(), e.rend(), hooks);
  if (it != e.rend()) e.erase(std::next(it).base());
}

// ---- pending host-call answers ----

struct PendingAnswer {
  // Set by the first accepted reply. Still false after the host function has returned, it means no
  // answer, even when that function returned 0.
  bool answered = false;
  std::string text;
  std::vector<std::uint8_t> bytes;
};

struct Pending {
  std::mutex m;
  std::map<std::uint64_t, PendingAnswer> slots;
};

// Allocated once and not deleted, so a reply on another thread during process exit still finds a
// live mutex and map.
Pending& pending() {
  static auto* p = new Pending();
  return *p;
}

std::atomic<std::uint64_t> g_next_request{1};

// Skips 0 when the counter wraps, because host_reply drops request 0 at once. Relaxed order is
// enough: the numbers must merely differ, and the slot itself is published under the pending
// mutex.
std::uint64_t next_request_number() noexcept {
  for (;;) {
    std::uint64_t n = g_next_request.fetch_add(1, std::memory_order_relaxed);
    if (n != 0) return n;
  }
}

// ---- registry ----

struct Registry {
  // Guards `list` and is taken before slots_lock. Readers of `current` and `log` take slots_lock
  // alone, so they do not wait for a list change in progress.
  std::mutex m;
  std::vector<std::shared_ptr<HostHooks>> list;
  std::shared_mutex slots_lock;
  std::shared_ptr<HostHooks> current;
  std::shared_ptr<HostHooks> log;

  // Call with `m` held. The choice is made before slots_lock is taken, which keeps the exclusive
  // section to two pointer moves. With A (log callback) registered before B (none), `current`
  // becomes B and `log` becomes A; an empty list makes both null.
  void recompute() {
    std::shared_ptr<HostHooks> cur, lg;
    if (!list.empty()) cur = list.back();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if ((*it)->has_log()) {
        lg = *it;
        break;
      }
    }
    std::unique_lock w(slots_lock);
    current = std::move(cur);
    log = std::move(lg);
  }
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

// ---- HostAnswer ----

HostAnswer::HostAnswer(json::Value value, std::vector<std::uint8_t> bytes)
    : value_(std::make_unique<json::Value>(std::move(value))), bytes_(std::move(bytes)) {}
// Defaulted here, where json::Value is complete: the unique_ptr member needs the full type to
// delete it.
HostAnswer::HostAnswer(HostAnswer&&) noexcept = default;
HostAnswer& HostAnswer::operator=(HostAnswer&&) noexcept = default;
HostAnswer::~HostAnswer() = default;

// ---- HostHooks ----

HostHooks::HostHooks(void* user_data, EventFn on_event, LogFn on_log) noexcept
    : user_data_(user_data), on_event_(on_event), on_log_(on_log) {}

std::optional<HostHooks::Guard> HostHooks::enter() const {
  {
    std::lock_guard lock(guard_lock_);
    // Testing closed_ and raising the count in one locked section means a callback is either
    // counted before close reads in_flight_ or refused.
    if (closed_.load()) return std::nullopt;
    ++in_flight_;
  }
  try {
    push_entry(this);
  } catch (...) {
    // The thread's stack could not grow: undo the count, or a later close would wait forever.
    {
      std::lock_guard lock(guard_lock_);
      --in_flight_;
    }
    callback_ended_.notify_all();
    throw;
  }
  return std::optional<Guard>(std::in_place, this);
}

void HostHooks::leave() const {
  pop_entry(this);
  {
    std::lock_guard lock(guard_lock_);
    if (in_flight_ > 0) --in_flight_;
  }
  callback_ended_.notify_all();
}

std::uint64_t HostHooks::in_flight() const {
  std::lock_guard lock(guard_lock_);
  return in_flight_;
}

// With 3 callbacks in flight, 1 of them on this thread, the wait ends once in_flight_ has fallen
// to 1, and the result is false.
bool HostHooks::close() const {
  closed_.store(true);
  const std::size_t own = own_entries(*this);
  std::unique_lock lock(guard_lock_);
  // No time limit: a host callback that never returns keeps the caller here. Say so every 5 s so
  // that the hang shows in the log.
  auto waited = std::chrono::seconds(0);
  while (in_flight_ > own) {
    if (callback_ended_.wait_for(lock, std::chrono::seconds(5), [&] { return in_flight_ <= own; })) break;
    waited += std::chrono::seconds(5);
    std::uint64_t running = in_flight_ - own;
    // Logging runs unlocked because leave needs this lock to lower the count. The loop condition
    // is then tested afresh, since a notification may have passed in the gap.
    lock.unlock();
    log::warn("[FFI] closing the host link waits for {} host callback(s) still running after {} s", running,
              waited.count());
    lock.lock();
  }
  return own == 0;
}

void HostHooks::set_host_call(HostCallFn fn) {
  std::unique_lock w(host_call_lock_);
  host_call_ = fn;
}

void HostHooks::emit_event(std::string_view name, std::string_view payload_json) const {
  if (!on_event_) return;
  auto guard = enter();
  if (!guard) return;
  // The views need not end in a null byte, so the callback gets pointers into local copies, which
  // are valid until it returns.
  std::string n = to_c_text(name);
  std::string p = to_c_text(payload_json);
  on_event_(user_data_, n.c_str(), p.c_str());
}

void HostHooks::emit_log(std::uint32_t level, std::string_view target, std::string_view message) const {
  if (!on_log_) return;
  auto guard = enter();
  if (!guard) return;
  std::string t = to_c_text(target);
  std::string m = to_c_text(message);
  on_log_(user_data_, level, t.c_str(), m.c_str());
}

std::optional<HostAnswer> HostHooks::call(std::string_view name, const json::Value& args,
                                          std::span<const std::uint8_t> bytes) const {
  HostCallFn fn;
  {
    // Copied under the lock and called after its release, so the host function may itself use
    // set_host_call without deadlock; the call already started keeps the old function.
    std::shared_lock r(host_call_lock_);
    fn = host_call_;
  }
  if (!fn) return std::nullopt;
  auto guard = enter();
  if (!guard) return std::nullopt;

  std::string c_name = to_c_text(name);
  // A value that cannot be written (a string that is not UTF-8) goes out with the bad bytes
  // replaced; the host always gets valid JSON.
  std::string c_args = to_c_text(args.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  const std::uint64_t request = next_request_number();
  {
    // The slot has to exist before the host function starts: the host may answer from inside it,
    // and a reply to an unknown number is dropped.
    std::lock_guard lock(pending().m);
    pending().slots.emplace(request, PendingAnswer{});
  }

  ++tls_host_call_depth;
  std::int32_t result = 0;
  try {
    result = fn(user_data_, c_name.c_str(), c_args.c_str(), bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                request, &host_reply);
  } catch (...) {
    // A host callback has no business throwing into C code; treat it as a refusal.
    result = -1;
  }
  if (tls_host_call_depth > 0) --tls_host_call_depth;

  // The slot is erased after a refusal or an exception too, so unanswered calls do not pile up in
  // the table.
  PendingAnswer answer;
  {
    std::lock_guard lock(pending().m);
    auto it = pending().slots.find(request);
    if (it != pending().slots.end()) {
      answer = std::move(it->second);
      pending().slots.erase(it);
    }
  }
  // Ends the guard before parsing, so a close on another thread does not wait for the parser or
  // the warning below.
  guard.reset();

  if (result != 0 || !answer.answered) return std::nullopt;
  auto value = json::parse(answer.text);
  if (!value) {
    log::warn("[FFI] host call {} answered with invalid JSON: {}", name, value.error().text());
    return std::nullopt;
  }
  return HostAnswer(std::move(*value), std::move(answer.bytes));
}

std::optional<std::string> HostHooks::read_answer_text(const std::optional<HostAnswer>& answer,
                                                       std::string_view call_name, std::string_view member) {
  if (!answer) return std::nullopt;
  const json::Value& v = answer->value();
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(std::string(member));
  if (it == v.end()) return std::nullopt;
  if (it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  log::warn("[FFI] host call {}: `{}` has the wrong shape: invalid type: {}, expected a string", call_name, member,
            it->type_name());
  return std::nullopt;
}

// ---- guarded session operations ----

namespace {
// True when the session no longer runs and the calling thread is inside one of its callbacks.
bool stopped_inside_own_callback(const GuardedSession& session) {
  return !session.is_running() && session.hooks() && own_entries(*session.hooks()) > 0;
}
}  // namespace

std::expected<void, std::string> HostHooks::close_session(GuardedSession& session) {
  if (stopped_inside_own_callback(session)) return {};
  // Cleared before the mutex is taken: while stop_inner runs under it, a callback on another
  // thread that asks to stop the session or set its profile sees it as stopped and returns instead
  // of blocking on the same mutex.
  session.running_.store(false, std::memory_order_release);
  std::lock_guard lock(session.mutex_);
  return session.stop_inner();
}

void HostHooks::set_session_profile(GuardedSession& session, std::string_view profile) {
  if (stopped_inside_own_callback(session)) return;
  std::lock_guard lock(session.mutex_);
  session.set_profile_inner(profile);
}

// ---- per thread ----

int host_call_depth() noexcept { return tls_host_call_depth; }

bool in_any_callback() noexcept { return !tls_stack_torn_down && !tls_stack.entries.empty(); }

// Nested callbacks count separately: with A, B, A on the stack the result for A is 2. That matches
// in_flight_, which enter also raises once per callback.
std::size_t own_entries(const HostHooks& hooks) noexcept {
  if (tls_stack_torn_down) return 0;
  return static_cast<std::size_t>(std::count(tls_stack.entries.begin(), tls_stack.entries.end(), &hooks));
}

// ---- registry ----

namespace hooks_registry {

void register_hooks(std::shared_ptr<HostHooks> hooks) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  r.list.push_back(std::move(hooks));
  r.recompute();
}

void unregister_hooks(const HostHooks* hooks) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  std::erase_if(r.list, [&](const std::shared_ptr<HostHooks>& h) { return h.get() == hooks; });
  r.recompute();
}

// The returned pointer keeps the hooks alive after they are unregistered, but they may be closed
// by then, in which case enter refuses.
std::shared_ptr<HostHooks> current() {
  Registry& r = registry();
  std::shared_lock lock(r.slots_lock);
  return r.current;
}

std::shared_ptr<HostHooks> log_hooks() {
  Registry& r = registry();
  std::shared_lock lock(r.slots_lock);
  return r.log;
}

}  // namespace hooks_registry

// ---- reply ----

void host_reply(std::uint64_t request_id, const char* answer_json, const std::uint8_t* bytes,
                std::ptrdiff_t bytes_len) noexcept {
  if (request_id == 0) return;
  try {
    {
      // Drops an unknown or already answered request before the cost of copying its data.
      std::lock_guard lock(pending().m);
      auto it = pending().slots.find(request_id);
      if (it == pending().slots.end() || it->second.answered) return;
    }
    // A null text is stored as JSON null, so a reply without text still counts as an answer.
    std::string text = answer_json ? text::lossy_utf8(answer_json) : std::string("null");
    std::vector<std::uint8_t> copy;
    if (bytes && bytes_len > 0) copy.assign(bytes, bytes + bytes_len);
    // The lock was free during the copying, so another reply may have won or call may have erased
    // the slot; the test is repeated before storing.
    std::lock_guard lock(pending().m);
    auto it = pending().slots.find(request_id);
    if (it == pending().slots.end() || it->second.answered) return;
    it->second.answered = true;
    it->second.text = std::move(text);
    it->second.bytes = std::move(copy);
  } catch (...) {
    // Out of memory while copying the answer: the call answers nothing.
  }
}

}  // namespace kavrel::host

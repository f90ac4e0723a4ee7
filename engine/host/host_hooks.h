#pragma once
// The engine's link to its host: one HostHooks per engine carries the host's
// user data and callbacks. Every call into host code (event, log line, host
// call) runs inside the callback guard: enter counts it and records it on the
// calling thread's callback stack, leave undoes that, and close refuses new
// calls and waits for the ones running on other threads (never for the calling
// thread's own, which cannot end while it waits).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value_fwd.h"

namespace kavrel::host {

// The host's callbacks, with the signatures the C interface publishes for them (the C
// interface checks that its types and these are the same).
// A named event with its JSON payload.
using EventFn = void (*)(void* user_data, const char* name, const char* payload_json);
// One log line (level 1 error ... 5 trace).
using LogFn = void (*)(void* user_data, std::uint32_t level, const char* target, const char* message);
// The answer function the engine hands the host with every host call.
using HostReplyFn = void (*)(std::uint64_t request_id, const char* answer_json, const std::uint8_t* bytes,
                             std::ptrdiff_t bytes_len);
// A host call: returns 0 when the host handled it.
using HostCallFn = std::int32_t (*)(void* user_data, const char* name, const char* args_json,
                                    const std::uint8_t* bytes, std::size_t bytes_len, std::uint64_t request_id,
                                    HostReplyFn reply);

// The host's answer to a host call: a JSON value and a byte payload (possibly empty).
class HostAnswer {
 public:
  HostAnswer(json::Value value, std::vector<std::uint8_t> bytes);
  HostAnswer(HostAnswer&&) noexcept;
  HostAnswer& operator=(HostAnswer&&) noexcept;
  ~HostAnswer();

  const json::Value& value() const noexcept { return *value_; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<std::uint8_t> take_bytes() noexcept { return std::move(bytes_); }

 private:
  std::unique_ptr<json::Value> value_;
  std::vector<std::uint8_t> bytes_;
};

class GuardedSession;

class HostHooks {
 public:
  // Ends a guarded callback when it goes out of scope.
  class Guard {
   public:
    explicit Guard(const HostHooks* hooks) noexcept : hooks_(hooks) {}
    Guard(Guard&& other) noexcept : hooks_(std::exchange(other.hooks_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (hooks_) hooks_->leave();
    }

   private:
    const HostHooks* hooks_;
  };

  HostHooks(void* user_data, EventFn on_event, LogFn on_log) noexcept;
  HostHooks(const HostHooks&) = delete;
  HostHooks& operator=(const HostHooks&) = delete;

  void* user_data() const noexcept { return user_data_; }
  bool has_log() const noexcept { return on_log_ != nullptr; }

  // A guard, or nothing when the hooks are closed (the caller then skips the call).
  std::optional<Guard> enter() const;
  // Refuses every later enter and waits, without time limit, until the callbacks running on
  // other threads have returned; a warning is logged every 5 s while it waits. Returns true when
  // the calling thread had no callback of these hooks running.
  bool close() const;
  bool is_closed() const noexcept { return closed_.load(); }
  // Callbacks of these hooks running right now, on any thread.
  std::uint64_t in_flight() const;

  // The host-call function; null removes it. Takes effect for calls that start afterwards.
  void set_host_call(HostCallFn fn);

  // Delivers one event on the calling thread (dropped when there is no event callback or the
  // hooks are closed). Never fails.
  void emit_event(std::string_view name, std::string_view payload_json) const;
  // Delivers one log line (dropped when there is no log callback or the hooks are closed).
  void emit_log(std::uint32_t level, std::string_view target, std::string_view message) const;

  // One synchronous host call. Nothing when no function is set, the hooks are closed, the host
  // refused (non-zero result), did not answer before returning, or answered with invalid JSON.
  std::optional<HostAnswer> call(std::string_view name, const json::Value& args,
                                 std::span<const std::uint8_t> bytes = {}) const;

  // An optional text member of a host-call answer: absent for no answer, a non-object answer, a
  // missing member or a member of the wrong shape (which also logs a warning); "" for null.
  static std::optional<std::string> read_answer_text(const std::optional<HostAnswer>& answer,
                                                     std::string_view call_name, std::string_view member);

  // Stops a C-interface session: clears its running flag, then stops the inner
  // session under the session's mutex and returns that result. A session that is
  // no longer running, asked from inside one of its own callbacks, is left alone
  // (success): the thread holding its mutex may be waiting for that callback.
  static std::expected<void, std::string> close_session(GuardedSession& session);
  // Applies a recognition profile to a C-interface session under its mutex, with
  // the same exception as close_session (then nothing is applied).
  static void set_session_profile(GuardedSession& session, std::string_view profile);

 private:
  friend class Guard;
  void leave() const;

  mutable std::mutex guard_lock_;
  mutable std::uint64_t in_flight_ = 0;
  mutable std::condition_variable callback_ended_;
  mutable std::atomic<bool> closed_{false};
  mutable std::shared_mutex host_call_lock_;
  HostCallFn host_call_ = nullptr;
  void* const user_data_;
  const EventFn on_event_;
  const LogFn on_log_;
};

// The part of a C-interface session that the guarded session operations of
// HostHooks need: the running flag, the mutex around the inner session and the
// session's own hooks (its gate to the host).
class GuardedSession {
 public:
  virtual ~GuardedSession() = default;
  GuardedSession(const GuardedSession&) = delete;
  GuardedSession& operator=(const GuardedSession&) = delete;

  bool is_running() const noexcept { return running_.load(std::memory_order_acquire); }
  const std::shared_ptr<HostHooks>& hooks() const noexcept { return hooks_; }

 protected:
  // Created running.
  explicit GuardedSession(std::shared_ptr<HostHooks> hooks) : hooks_(std::move(hooks)) {}
  // Both run with the session's mutex held.
  virtual std::expected<void, std::string> stop_inner() = 0;
  virtual void set_profile_inner(std::string_view profile) = 0;

 private:
  friend class HostHooks;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  const std::shared_ptr<HostHooks> hooks_;
};

// ---- per thread ----

// How deep the calling thread is inside host-call functions.
int host_call_depth() noexcept;
// True when any engine callback is running on the calling thread.
bool in_any_callback() noexcept;
// How many callbacks of `hooks` are running on the calling thread.
std::size_t own_entries(const HostHooks& hooks) noexcept;

// ---- process-wide registry of live engines' hooks ----

namespace hooks_registry {
// Appends (creation order) and recomputes the current and log hooks.
void register_hooks(std::shared_ptr<HostHooks> hooks);
// Removes every entry of `hooks` and recomputes.
void unregister_hooks(const HostHooks* hooks);
// The last registered hooks, or null.
std::shared_ptr<HostHooks> current();
// The last registered hooks that have a log callback, or null.
std::shared_ptr<HostHooks> log_hooks();
}  // namespace hooks_registry

// The reply function handed to the host with every host call. Never fails, never touches the
// last error; the first answer for a request wins, later or unknown ones are dropped.
void host_reply(std::uint64_t request_id, const char* answer_json, const std::uint8_t* bytes,
                std::ptrdiff_t bytes_len) noexcept;

}  // namespace kavrel::host

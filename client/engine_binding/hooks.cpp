#include "client/engine_binding/hooks.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/utf8.h"

namespace kavrel::engine_binding {

LogLevel log_level_from_engine(std::uint32_t level) noexcept {
  static constexpr LogLevel kTable[5] = {LogLevel::Trace, LogLevel::Error, LogLevel::Warn, LogLevel::Info,
                                         LogLevel::Debug};
  return level < 5 ? kTable[level] : LogLevel::Trace;
}

bool HostReply::send(const json::Value& value, std::span<const std::uint8_t> bytes) && {
  if (!state_ || !fn_) return false;
  std::string text = value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  if (text.find('\0') != std::string::npos) return false;
  std::lock_guard lock(state_->m);
  if (!state_->open || state_->answered) return false;
  fn_(request_id_, text.c_str(), bytes.empty() ? nullptr : bytes.data(), static_cast<ptrdiff_t>(bytes.size()));
  state_->answered = true;
  return true;
}

namespace detail {

namespace {

std::string copy_text(const char* text) { return text ? text::lossy_utf8(text) : std::string(); }

// The callbacks running on this thread, newest last, each with the Hooks
// record deferred to its end (when the engine was dropped inside it).
struct FrameEntry {
  const Hooks* hooks;
  std::unique_ptr<Hooks> deferred;
};

struct FrameStack {
  std::vector<FrameEntry> entries;
  bool alive = true;
  ~FrameStack() { alive = false; }
};

thread_local FrameStack tls_frames;

FrameStack* frames() { return tls_frames.alive ? &tls_frames : nullptr; }

class FrameGuard {
 public:
  explicit FrameGuard(const Hooks* hooks) : hooks_(hooks) {
    if (FrameStack* s = frames()) {
      s->entries.push_back(FrameEntry{hooks, nullptr});
      pushed_ = true;
    }
  }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;
  ~FrameGuard() {
    if (!pushed_) return;
    FrameStack* s = frames();
    if (!s) return;
    auto& v = s->entries;
    std::unique_ptr<Hooks> deferred;
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      if (it->hooks == hooks_) {
        deferred = std::move(it->deferred);
        v.erase(std::next(it).base());
        break;
      }
    }
    if (!deferred) return;
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      if (it->hooks == hooks_) {
        it->deferred = std::move(deferred);
        return;
      }
    }
    // No older callback of this engine runs on this thread: free it now.
  }

 private:
  const Hooks* hooks_;
  bool pushed_ = false;
};

}  // namespace

void log_trampoline(void* user, std::uint32_t level, const char* target, const char* message) {
  const auto* hooks = static_cast<const Hooks*>(user);
  if (!hooks) return;
  FrameGuard frame(hooks);
  if (!hooks->log) return;
  std::string t = copy_text(target);
  std::string m = copy_text(message);
  try {
    hooks->log(log_level_from_engine(level), t, m);
  } catch (...) {
  }
}

void event_trampoline(void* user, const char* name, const char* payload) {
  const auto* hooks = static_cast<const Hooks*>(user);
  if (!hooks) return;
  FrameGuard frame(hooks);
  if (!hooks->event) return;
  std::string n = copy_text(name);
  std::string p = copy_text(payload);
  try {
    hooks->event(n, p);
  } catch (...) {
    // Nothing crosses into the engine.
  }
}

std::int32_t host_call_trampoline(void* user, const char* name, const char* args, const std::uint8_t* bytes,
                                  std::size_t len, std::uint64_t request_id, KavrelSdkHostReplyFn reply) {
  const auto* hooks = static_cast<const Hooks*>(user);
  if (!hooks) return 1;
  FrameGuard frame(hooks);
  std::string n = copy_text(name);
  std::string a = copy_text(args);
  if (!reply) return 1;
  std::shared_ptr<const HostCallHandler> handler;
  {
    std::shared_lock lock(hooks->handler_m);
    handler = hooks->handler;
  }
  if (!handler || !*handler) return 1;
  json::Value value = json::Value::parse(a, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  std::span<const std::uint8_t> payload;
  if (bytes && len > 0) payload = std::span<const std::uint8_t>(bytes, len);
  auto state = std::make_shared<HostReply::State>();
  try {
    (*handler)(n, value, payload, HostReply(reply, request_id, state));
  } catch (...) {
    // A handler's failure must not cross into the engine: the call ends unanswered.
  }
  handler.reset();
  std::lock_guard lock(state->m);
  state->open = false;
  return state->answered ? 0 : 1;
}

void dispose_hooks(std::unique_ptr<Hooks> hooks) {
  if (!hooks) return;
  FrameStack* s = frames();
  if (!s) return;  // hooks freed at once
  for (auto& entry : s->entries) {  // the oldest entry first
    if (entry.hooks == hooks.get()) {
      entry.deferred = std::move(hooks);  // replaces (and frees) one deferred there before
      return;
    }
  }
}

}  // namespace detail

}  // namespace kavrel::engine_binding

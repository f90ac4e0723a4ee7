#pragma once
// The engine's calls back into the application: log records, named events
// and host calls. One Hooks record per engine; its address is the user data
// of every callback and stays fixed while the engine lives.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "core/json/value_fwd.h"
#include "engine/capi/kavrel_sdk.h"

namespace kavrel::engine_binding {

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

// The engine's log number (1 error .. 5 trace) as a LogLevel; 0 and every
// number above 4 are Trace.
LogLevel log_level_from_engine(std::uint32_t level) noexcept;

using EventHook = std::function<void(std::string_view name, std::string_view payload_json)>;
using LogHook = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// The answer to one host call. It works only while the handler that received
// it runs: afterwards send() refuses (the engine collects the answer when the
// host-call function returns).
class HostReply {
 public:
  struct State {
    std::mutex m;
    bool open = true;
    bool answered = false;
  };

  HostReply(KavrelSdkHostReplyFn fn, std::uint64_t request_id, std::shared_ptr<State> state)
      : fn_(fn), request_id_(request_id), state_(std::move(state)) {}
  HostReply(HostReply&&) noexcept = default;
  HostReply& operator=(HostReply&&) noexcept = default;
  HostReply(const HostReply&) = delete;
  HostReply& operator=(const HostReply&) = delete;

  // Answers with `value` (written as compact JSON) and `bytes`; false when
  // nothing could be sent (a NUL byte in the text, a second answer, or the
  // handler has already returned).
  bool send(const json::Value& value, std::span<const std::uint8_t> bytes = {}) &&;

  std::uint64_t request_id() const noexcept { return request_id_; }

 private:
  KavrelSdkHostReplyFn fn_;
  std::uint64_t request_id_;
  std::shared_ptr<State> state_;
};

using HostCallHandler = std::function<void(std::string_view name, const json::Value& args,
                                           std::span<const std::uint8_t> bytes, HostReply reply)>;

struct Hooks {
  Hooks(EventHook e, LogHook l) : event(std::move(e)), log(std::move(l)) {}

  mutable std::shared_mutex handler_m;
  std::shared_ptr<const HostCallHandler> handler;  // under handler_m
  const EventHook event;
  const LogHook log;
};

namespace detail {

// The C functions handed to the engine.
void log_trampoline(void* user, std::uint32_t level, const char* target, const char* message);
void event_trampoline(void* user, const char* name, const char* payload);
std::int32_t host_call_trampoline(void* user, const char* name, const char* args, const std::uint8_t* bytes,
                                  std::size_t len, std::uint64_t request_id, KavrelSdkHostReplyFn reply);

// Disposes of an engine's Hooks after the engine was destroyed: freed now,
// or, when a callback of that engine runs lower on this thread's stack, when
// the outermost of them returns.
void dispose_hooks(std::unique_ptr<Hooks> hooks);

}  // namespace detail

}  // namespace kavrel::engine_binding

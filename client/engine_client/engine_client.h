#pragma once
// EngineClient: the application's single handle on the engine. Operations
// (asynchronous and blocking), the access-token and host-state push, and in
// the other direction the hooks through which the engine's events, log
// records and host calls reach the application.
//
// In this folder "host" is the application in its role as the engine's host,
// as the C interface names it: host calls are the engine's calls into the
// application (host_calls.h), the host seams the application services they
// and the events reach (host_seams.h), the host state what the application
// tells the engine about itself (host_sync.cpp). The webview host of
// platform/shell is another thing, which this folder never reaches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "client/engine_binding/engine.h"
#include "client/engine_client/engine_ops.h"
#include "client/engine_client/host_seams.h"
#include "core/runtime/oneshot.h"

namespace kavrel::client::engine_client {

// Whether the application supplies the screen frames and plays the
// synthesized speech itself.
struct HostSettings {
  bool frame_source = false;
  bool voice_output = false;
  // "HostSettings { frame_source: true, voice_output: false }"
  std::string text() const;
  friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

// The asynchronous calls waiting for their "sdk-op-result".
struct Pending {
  std::atomic<std::uint64_t> next{0};
  std::mutex m;
  std::unordered_map<std::uint64_t, runtime::OneshotSender<OpResult>> slots;
};

// How long an engine call may take before its caller is given up on: a hung
// engine cannot hold a task or a thread of the application for ever.
inline constexpr std::chrono::seconds kDefaultCallBound{120};

struct ClientOptions {
  std::chrono::milliseconds call_bound = kDefaultCallBound;
  // The monotonic clock of the records back-off (tests script it).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The library; null: the process's one library (process_sdk()).
  const engine_binding::Sdk* sdk = nullptr;
  // Replaces the blocking "session.set_records" call (tests script answers
  // that the engine gives only in rare states, such as repeated "not_ready").
  std::function<OpResult(const json::Value& args)> records_call;
};

// What one host sync sent to the engine.
struct SyncOutcome {
  bool records_sent = false;
  bool token_pushed = false;
  bool state_pushed = false;
};

class EngineClient : public EngineOps, public std::enable_shared_from_this<EngineClient> {
 public:
  // Creates the engine (retrying with fewer host settings when the engine
  // refuses one it does not know), installs the host-call handler and pushes
  // the token and host state once. Blocks. The error is a text.
  static std::expected<std::shared_ptr<EngineClient>, std::string> create(engine_binding::EngineOptions options,
                                                                          HostSettings host_settings,
                                                                          std::shared_ptr<HostSeams> seams,
                                                                          ClientOptions client_options = {});

  // Runs the operation without blocking a thread; the reply comes back as the
  // event "sdk-op-result". Given up after the call bound (or `bound`).
  boost::asio::awaitable<OpResult> invoke(std::string op, json::Value args);
  boost::asio::awaitable<OpResult> invoke(std::string op, json::Value args, std::chrono::milliseconds bound);
  // Blocks until the engine answers. On a thread of the application's task
  // runtime the call runs on a new thread, waited for at most the call bound;
  // on any other thread it runs on that thread.
  OpResult invoke_blocking(std::string_view op, const json::Value& args) const;
  // Always on a new thread, waited for at most `bound` (for callers such as
  // start-up and exit work that must not freeze on a hung engine).
  OpResult invoke_blocking_within(std::string_view op, const json::Value& args,
                                  std::chrono::milliseconds bound) const;

  // EngineOps: invoke with the same arguments.
  boost::asio::awaitable<OpResult> call(std::string op, json::Value args) override;

  // Brings the engine up to date with the utterance-record settings, the
  // access token and the host state. Never fails; blocks for its engine calls.
  SyncOutcome sync_host();

  const HostSettings& host_settings() const noexcept { return host_settings_; }
  const std::shared_ptr<HostSeams>& seams() const noexcept { return seams_; }
  const std::shared_ptr<Pending>& pending() const noexcept { return pending_; }
  const engine_binding::Engine& engine() const noexcept { return engine_; }

  EngineClient(engine_binding::Engine engine, std::shared_ptr<Pending> pending, std::shared_ptr<HostSeams> seams,
               HostSettings host_settings, ClientOptions options);

 private:
  // The engine call on its own thread (waited for at most `bound`) or, without
  // a bound, as run_blocking decides.
  OpResult run_engine_call(std::string_view op, const json::Value& args,
                           std::optional<std::chrono::milliseconds> bound) const;
  bool sync_records();
  void sync_token_and_state(SyncOutcome& outcome);

  struct PushRecord {
    enum class Token : std::uint8_t { NotPushed, Absent, Text } token_state = Token::NotPushed;
    std::string token;
    std::optional<std::string> host_state;  // compact JSON text
  };

  std::mutex push_m_;
  PushRecord pushed_;
  engine_binding::Engine engine_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<HostSeams> seams_;
  HostSettings host_settings_;
  ClientOptions options_;
};

// Starts the 1 s host-state sync on the seams' runtime (first run at once).
void spawn_host_sync(std::shared_ptr<EngineClient> client);

// The refusal test of creation: the host settings with one setting turned
// off, or none when the refusal is not to be retried.
std::optional<HostSettings> reduce_after_refusal(std::string_view refusal, HostSettings current);

// The engine's log record as one line of the application's log.
void log_sink(engine_binding::LogLevel level, std::string_view target, std::string_view message);

// Runs `fn` on a new thread when the calling thread is inside `runtime` (or
// when a bound is given), waiting at most `bound` for it; otherwise on the
// calling thread. `op` names the call in the errors.
OpResult run_blocking(const runtime::Runtime* runtime, std::string_view op, std::function<OpResult()> fn,
                      std::optional<std::chrono::milliseconds> bound);

}  // namespace kavrel::client::engine_client

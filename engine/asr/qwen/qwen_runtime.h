#pragma once
// The local Qwen3-ASR runtime as the recognition engine sees it: a slot for the
// installed backend, the per-session statistics and the keep-alive that keeps
// the backend warm while a session runs.
//
// No Qwen3-ASR backend is built into this engine yet, so the slot stays empty:
// every query answers "no backend" and the keep-alive tick has nothing to wake.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kavrel::asr::qwen {

// The operations of an installed backend that the engine reads.
class QwenBackend {
 public:
  virtual ~QwenBackend() = default;
  virtual bool supports_interim() const { return false; }
  virtual std::string model_id() const = 0;
  // The display label used in diagnostics; none: the generic recognizer label.
  virtual std::optional<std::string> model_name() const { return std::nullopt; }
};

class QwenRuntimeState {
 public:
  using Clock = std::chrono::steady_clock;

  // The installed backend's model id; none without a backend.
  std::optional<std::string> backend_model_id() const;
  // The installed backend's display label; none without a backend or label.
  std::optional<std::string> backend_display_label() const;
  bool has_backend() const;
  bool has_usable_backend() const { return has_backend(); }
  bool supports_interim() const;

  // Clears the per-session statistics and stamps the session start.
  void begin_session();
  std::optional<Clock::time_point> session_started() const;

  // Decodes faint noise through an idle backend; without one it does nothing.
  void keepalive_tick(std::chrono::seconds idle_threshold);

  std::optional<std::string> decode_stage_summary() const;
  std::optional<std::string> cloud_route_summary() const;

 private:
  mutable std::shared_mutex backend_lock_;
  std::shared_ptr<QwenBackend> backend_;  // never set: no backend is built in
  mutable std::mutex stats_lock_;
  std::optional<Clock::time_point> session_start_;
};

// Records `runtime` as the process's current Qwen runtime for the cloud-audio
// route. That route is not built in, so nothing further starts.
void note_session_start(const std::shared_ptr<QwenRuntimeState>& runtime);
// The process's current Qwen runtime, while it lives.
std::shared_ptr<QwenRuntimeState> current_runtime();

inline constexpr auto kKeepaliveIdle = std::chrono::seconds(25);
inline constexpr auto kKeepalivePeriod = std::chrono::seconds(1);

// Sets `flag` to `enable`. On a clear-to-set change it begins a session on the
// runtime, runs `on_session_start`, and starts the detached "qwen-keepalive"
// thread: it wakes every second, ends once the flag's owner has dropped it and
// ticks the runtime while the flag is set. Returns whether a thread started.
bool spawn_keepalive(const std::shared_ptr<std::atomic<bool>>& flag, const std::shared_ptr<QwenRuntimeState>& runtime,
                     bool enable, const std::function<void()>& on_session_start);

}  // namespace kavrel::asr::qwen

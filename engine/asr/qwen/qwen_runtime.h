#pragma once
// The local Qwen3-ASR runtime as the recognition engine sees it: a slot for the
// installed backend, the per-session statistics and the keep-alive that keeps
// the backend warm while a session runs.
//
// No Qwen3-ASR backend is built into this engine yet: nothing publishes one
// here, every query then answers "no backend" and the keep-alive tick has
// nothing to wake. The slot, the load generation and the flags are real, so
// the tier decision and the loads run against them unchanged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "engine/asr/qwen/backend.h"

namespace kavrel::asr::qwen {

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

  // Publishes a backend (none clears it, bumps the generation and wakes waiters).
  void publish_backend(std::shared_ptr<QwenBackend> backend);
  // Drops the published backend and wakes waiters.
  void clear_backend();
  // Advances the load generation (under the slot's write lock) so a load in progress is discarded.
  std::uint64_t bump_generation();
  std::uint64_t generation() const;
  // (a backend is published, the backend-switch flag).
  std::pair<bool, bool> status() const;
  // Waits up to `limit` for a backend to be published; answers whether one is.
  bool wait_for_backend(std::chrono::milliseconds limit) const;

  // Set while a load runs (taken by an atomic swap).
  std::atomic<bool> load_in_flight{false};
  // The resident decoder runs on the processor.
  std::atomic<bool> cpu_decoder{false};
  // Raised while a move between the local, cloud-audio and larger backends runs.
  std::atomic<bool> backend_switch{false};

  // The on-demand model download: blocking; answers success or an error text.
  using ModelDownload = std::function<std::optional<std::string>()>;
  void set_model_download(ModelDownload download);
  // Runs the installed download; "decoder download is not configured" without one.
  std::optional<std::string> run_model_download() const;

  std::optional<std::string> decode_stage_summary() const;
  std::optional<std::string> cloud_route_summary() const;

 private:
  mutable std::shared_mutex backend_lock_;
  std::shared_ptr<QwenBackend> backend_;
  std::uint64_t generation_ = 0;  // under backend_lock_
  mutable std::condition_variable_any backend_changed_;
  mutable std::mutex download_lock_;
  ModelDownload download_;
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

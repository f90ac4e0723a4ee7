#include "engine/asr/qwen/qwen_runtime.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "core/log/log.h"

namespace kavrel::asr::qwen {

std::optional<std::string> QwenRuntimeState::backend_model_id() const {
  std::shared_lock lock(backend_lock_);
  if (!backend_) return std::nullopt;
  return backend_->model_id();
}

std::optional<std::string> QwenRuntimeState::backend_display_label() const {
  std::shared_lock lock(backend_lock_);
  if (!backend_) return std::nullopt;
  return backend_->model_name();
}

bool QwenRuntimeState::has_backend() const {
  std::shared_lock lock(backend_lock_);
  return backend_ != nullptr;
}

bool QwenRuntimeState::supports_interim() const {
  std::shared_lock lock(backend_lock_);
  return backend_ && backend_->supports_interim();
}

void QwenRuntimeState::begin_session() {
  std::lock_guard lock(stats_lock_);
  session_start_ = Clock::now();
}

std::optional<QwenRuntimeState::Clock::time_point> QwenRuntimeState::session_started() const {
  std::lock_guard lock(stats_lock_);
  return session_start_;
}

void QwenRuntimeState::keepalive_tick(std::chrono::seconds) {
  // Nothing to keep warm without a backend.
}

std::optional<std::string> QwenRuntimeState::decode_stage_summary() const { return std::nullopt; }
std::optional<std::string> QwenRuntimeState::cloud_route_summary() const { return std::nullopt; }

namespace {

std::mutex& current_lock() {
  static std::mutex lock;
  return lock;
}

std::weak_ptr<QwenRuntimeState>& current_slot() {
  static std::weak_ptr<QwenRuntimeState> slot;
  return slot;
}

void keepalive_loop(std::weak_ptr<std::atomic<bool>> flag, std::shared_ptr<QwenRuntimeState> runtime) {
  pthread_setname_np(pthread_self(), "qwen-keepalive");
  for (;;) {
    std::this_thread::sleep_for(kKeepalivePeriod);
    auto owner = flag.lock();
    if (!owner) return;
    if (owner->load(std::memory_order_acquire)) runtime->keepalive_tick(kKeepaliveIdle);
  }
}

}  // namespace

void note_session_start(const std::shared_ptr<QwenRuntimeState>& runtime) {
  std::lock_guard lock(current_lock());
  current_slot() = runtime;
}

std::shared_ptr<QwenRuntimeState> current_runtime() {
  std::lock_guard lock(current_lock());
  return current_slot().lock();
}

bool spawn_keepalive(const std::shared_ptr<std::atomic<bool>>& flag, const std::shared_ptr<QwenRuntimeState>& runtime,
                     bool enable, const std::function<void()>& on_session_start) {
  const bool was_set = flag->exchange(enable, std::memory_order_acq_rel);
  if (!enable || was_set) return false;
  runtime->begin_session();
  note_session_start(runtime);
  if (on_session_start) on_session_start();
  try {
    std::thread(keepalive_loop, std::weak_ptr<std::atomic<bool>>(flag), runtime).detach();
  } catch (const std::system_error& e) {
    KLOG_WARN("[ASR] Qwen keep-alive thread did not start: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace kavrel::asr::qwen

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

void QwenRuntimeState::publish_backend(std::shared_ptr<QwenBackend> backend) {
  {
    std::unique_lock lock(backend_lock_);
    if (!backend) ++generation_;
    backend_ = std::move(backend);
  }
  backend_changed_.notify_all();
}

void QwenRuntimeState::clear_backend() {
  {
    std::unique_lock lock(backend_lock_);
    backend_.reset();
  }
  backend_changed_.notify_all();
}

std::uint64_t QwenRuntimeState::bump_generation() {
  std::unique_lock lock(backend_lock_);
  return ++generation_;
}

std::uint64_t QwenRuntimeState::generation() const {
  std::shared_lock lock(backend_lock_);
  return generation_;
}

std::pair<bool, bool> QwenRuntimeState::status() const {
  return {has_backend(), backend_switch.load(std::memory_order_acquire)};
}

bool QwenRuntimeState::wait_for_backend(std::chrono::milliseconds limit) const {
  std::shared_lock lock(backend_lock_);
  return backend_changed_.wait_for(lock, limit, [this] { return backend_ != nullptr; });
}

void QwenRuntimeState::set_model_download(ModelDownload download) {
  std::lock_guard lock(download_lock_);
  download_ = std::move(download);
}

std::optional<std::string> QwenRuntimeState::run_model_download() const {
  ModelDownload download;
  {
    std::lock_guard lock(download_lock_);
    download = download_;
  }
  if (!download) return std::string("decoder download is not configured");
  return download();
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

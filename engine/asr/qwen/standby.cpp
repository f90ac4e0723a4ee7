#include "engine/asr/qwen/standby.h"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/qwen_runtime.h"

namespace kavrel::asr::qwen::standby {

Watch::Watch(std::shared_ptr<QwenRuntimeState> state, std::shared_ptr<AsrModeSelector> selector,
             std::function<bool()> session_running)
    : state_(std::move(state)), selector_(std::move(selector)), session_running_(std::move(session_running)) {}

bool Watch::tick(MonoClock::time_point now) {
  if ((session_running_ && session_running_()) || !state_->has_backend()) {
    idle_since_.reset();
    return false;
  }
  if (!idle_since_) idle_since_ = now;
  if (now < *idle_since_ || now - *idle_since_ < kReleaseAfter) return false;
  // The release claims the route-switch flag like every switch does, so a switch cannot publish
  // its backend between the check and the release; a switch under way postpones the release.
  if (state_->swap_in_progress.exchange(true)) return false;
  state_->bump_generation();
  bool released = false;
  if (state_->has_backend()) {
    log::info("[ASR] voice standby: no session for a while; releasing Qwen3-ASR until the next Start");
    state_->clear_backend();
    if (selector_) selector_->set_qwen_loaded(false);
    released = true;
  }
  state_->swap_in_progress.store(false);
  return released;
}

void watch(std::shared_ptr<QwenRuntimeState> state, std::shared_ptr<AsrModeSelector> selector) {
  Watch w(std::move(state), std::move(selector), [] { return tier_hook::query_state(); });
  for (;;) {
    // sleep_for resumes after a signal with the time that remains.
    std::this_thread::sleep_for(kTick);
    w.tick(MonoClock::now());
  }
}

void spawn_watch(std::shared_ptr<QwenRuntimeState> state, std::shared_ptr<AsrModeSelector> selector) {
  static std::once_flag once;
  std::call_once(once, [&] {
    try {
      std::thread([state = std::move(state), selector = std::move(selector)]() mutable {
        pthread_setname_np(pthread_self(), "qwen-standby");
        watch(std::move(state), std::move(selector));
      }).detach();
    } catch (const std::system_error& e) {
      log::warn("[ASR] standby watch did not start: {}", e.what());
    }
  });
}

}  // namespace kavrel::asr::qwen::standby

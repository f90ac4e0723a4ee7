/*
 * Each transition takes the lock exclusively, checks the phase, and returns without changing
 * anything if the phase does not fit. A start is identified by the pointer of its cancel flag, a
 * stop by the start counter it read earlier. Phase changes go through set_phase, which also
 * updates the mirrored busy flag.
 */
#include "engine/pipeline/lifecycle/pipeline_state.h"

#include <mutex>
#include <utility>

#include "core/log/log.h"

namespace kavrel::pipeline {

std::string_view phase_name(Phase phase) noexcept {
  switch (phase) {
    case Phase::Uninit: return "uninit";
    case Phase::Initializing: return "initializing";
    case Phase::Ready: return "ready";
    case Phase::Running: return "running";
    case Phase::Stopping: return "stopping";
  }
  return "uninit";
}

PipelineState::PipelineState(Now now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

StateSnapshot PipelineState::snapshot() const {
  std::shared_lock r(lock_);
  StateSnapshot s;
  s.phase = phase_;
  // engine_id_ and since_ keep old values across later transitions, so each is copied only in the
  // phases where it is current.
  if (phase_ == Phase::Ready || phase_ == Phase::Running || phase_ == Phase::Stopping) s.engine_id = engine_id_;
  if (phase_ == Phase::Initializing || phase_ == Phase::Running) s.since = since_;
  if (phase_ == Phase::Initializing) s.cancel = cancel_;
  s.init_claims = init_claims_.load(std::memory_order_acquire);
  return s;
}

Phase PipelineState::phase() const {
  std::shared_lock r(lock_);
  return phase_;
}

bool PipelineState::is_running() const {
  std::shared_lock r(lock_);
  return phase_ == Phase::Running;
}

std::optional<InitCancel> PipelineState::try_begin_init() {
  std::unique_lock w(lock_);
  // Stopping is accepted too: the interrupted stop's finish_stop then finds initializing and does
  // nothing.
  if (phase_ == Phase::Initializing || phase_ == Phase::Running) {
    log::warn("[LIFECYCLE] try_begin_init rejected from state={}", phase_name(phase_));
    return std::nullopt;
  }
  // A new allocation, not a reset of the old flag: cancel_init and enter_ready compare pointers,
  // so an older start's claim stops matching here.
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  since_ = now_();
  set_phase(Phase::Initializing);
  init_claims_.fetch_add(1, std::memory_order_acq_rel);
  log::info("[LIFECYCLE] → initializing");
  return cancel_;
}

void PipelineState::fire_init_cancel(std::optional<std::uint64_t> claim) {
  // Starts are counted under the write lock, so the counter cannot move while this reads it.
  std::shared_lock r(lock_);
  if (phase_ != Phase::Initializing || !cancel_) return;
  // If a stop read 4 and another start has since been accepted, the counter is 5 and the newer
  // start's flag stays down.
  if (claim && init_claims_.load(std::memory_order_acquire) != *claim) return;
  // A shared lock is enough because only the atomic is written. The phase stays initializing until
  // cancel_init or enter_ready moves it.
  cancel_->store(true, std::memory_order_release);
  log::info("[LIFECYCLE] init cancel token fired");
}

void PipelineState::cancel_init(const InitCancel& claim) {
  std::unique_lock w(lock_);
  if (phase_ != Phase::Initializing || cancel_ != claim) return;
  set_phase(Phase::Uninit);
  cancel_.reset();
  log::info("[LIFECYCLE] initializing → uninit (cancelled)");
}

std::optional<std::uint64_t> PipelineState::enter_ready(const InitCancel& claim) {
  std::unique_lock w(lock_);
  if (phase_ != Phase::Initializing || cancel_ != claim) {
    log::warn("[LIFECYCLE] enter_ready rejected from state={}", phase_name(phase_));
    return std::nullopt;
  }
  // fetch_add returns the value before the increment, so the first engine gets 0 and the next
  // initialization 1; finish_stop re-enters ready without drawing a new id.
  engine_id_ = engine_ids_.fetch_add(1, std::memory_order_acq_rel);
  set_phase(Phase::Ready);
  cancel_.reset();
  log::info("[LIFECYCLE] initializing → ready (engine_id={})", engine_id_);
  return engine_id_;
}

std::optional<std::uint64_t> PipelineState::begin_run() {
  std::unique_lock w(lock_);
  if (phase_ != Phase::Ready) {
    log::warn("[LIFECYCLE] begin_run rejected from state={}", phase_name(phase_));
    return std::nullopt;
  }
  set_phase(Phase::Running);
  since_ = now_();
  log::info("[LIFECYCLE] ready → running (engine_id={})", engine_id_);
  return engine_id_;
}

void PipelineState::begin_stop(std::optional<std::uint64_t> claim) {
  std::unique_lock w(lock_);
  if (phase_ != Phase::Running) return;
  if (claim && init_claims_.load(std::memory_order_acquire) != *claim) return;
  set_phase(Phase::Stopping);
  log::info("[LIFECYCLE] running → stopping (engine_id={})", engine_id_);
}

void PipelineState::finish_stop(std::optional<std::uint64_t> claim) {
  std::unique_lock w(lock_);
  if (phase_ != Phase::Stopping) return;
  if (claim && init_claims_.load(std::memory_order_acquire) != *claim) return;
  set_phase(Phase::Ready);
  log::info("[LIFECYCLE] stopping → ready (engine_id={})", engine_id_);
}

// The caller must hold lock_ exclusively, since phase_ and busy_ are plain members.
void PipelineState::set_phase(Phase phase) {
  phase_ = phase;
  if (busy_) busy_->store(phase == Phase::Initializing || phase == Phase::Running, std::memory_order_release);
}

void PipelineState::mirror_busy(std::shared_ptr<std::atomic<bool>> flag) {
  std::unique_lock lock(lock_);
  busy_ = std::move(flag);
  // Set at once, because set_phase would not touch the new flag until the next transition. A
  // replaced flag keeps its last value.
  if (busy_) busy_->store(phase_ == Phase::Initializing || phase_ == Phase::Running, std::memory_order_release);
}

}  // namespace kavrel::pipeline

/*
 * Moves a session through its phases under one read-write lock; each transition first checks the
 * phase it would leave and does nothing when that phase does not fit. A start calls try_begin_init
 * and keeps the returned flag as its proof of ownership for enter_ready or cancel_init. After
 * that, begin_run, begin_stop and finish_stop cycle through running and stopping back to ready on
 * one engine id.
 */
#include "engine/session/lifecycle.h"

#include <mutex>

#include "core/log/log.h"

namespace kavrel::session {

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

StateSnapshot Lifecycle::snapshot() const {
  std::shared_lock r(lock_);
  StateSnapshot s;
  s.phase = phase_;
  // engine_id_ keeps its old value while a new start initialises, so it is passed on only in the
  // phases that own an engine.
  if (phase_ == Phase::Ready || phase_ == Phase::Running || phase_ == Phase::Stopping) s.engine_id = engine_id_;
  s.init_claims = init_claims_.load(std::memory_order_acquire);
  return s;
}

Phase Lifecycle::phase() const {
  std::shared_lock r(lock_);
  return phase_;
}

std::optional<InitCancel> Lifecycle::try_begin_init() {
  std::unique_lock w(lock_);
  // Stopping is let through, so a start can overtake a stop; that stop's finish_stop then finds
  // the phase changed and does nothing.
  if (phase_ == Phase::Initializing || phase_ == Phase::Running) {
    log::info("[LIFECYCLE] try_begin_init rejected from state={}", phase_name(phase_));
    return std::nullopt;
  }
  cancel_ = std::make_shared<std::atomic<bool>>(false);
  init_started_ = std::chrono::steady_clock::now();
  phase_ = Phase::Initializing;
  init_claims_.fetch_add(1, std::memory_order_acq_rel);
  log::info("[LIFECYCLE] → initializing");
  return cancel_;
}

void Lifecycle::fire_init_cancel(std::optional<std::uint64_t> claim) {
  // Claims are counted under the write lock, so the counter cannot move while this reads it.
  std::shared_lock r(lock_);
  if (phase_ != Phase::Initializing || !cancel_) return;
  if (claim && init_claims_.load(std::memory_order_acquire) != *claim) return;
  cancel_->store(true, std::memory_order_release);
  log::info("[LIFECYCLE] init cancel raised");
}

void Lifecycle::cancel_init(const InitCancel& claim) {
  std::unique_lock w(lock_);
  // Flags are compared by pointer, not value: a start that was replaced holds another flag and
  // cannot end the newer one's initialisation.
  if (phase_ != Phase::Initializing || cancel_ != claim) return;
  phase_ = Phase::Uninit;
  cancel_.reset();
  log::info("[LIFECYCLE] initializing → uninit (cancelled)");
}

std::optional<std::uint64_t> Lifecycle::enter_ready(const InitCancel& claim) {
  std::unique_lock w(lock_);
  if (phase_ != Phase::Initializing || cancel_ != claim) {
    log::info("[LIFECYCLE] ready rejected from state={}", phase_name(phase_));
    return std::nullopt;
  }
  // fetch_add returns the old count, so the first engine gets id 1.
  engine_id_ = engine_ids_.fetch_add(1, std::memory_order_acq_rel) + 1;
  phase_ = Phase::Ready;
  cancel_.reset();
  log::info("[LIFECYCLE] initializing → ready (engine_id={})", engine_id_);
  return engine_id_;
}

std::optional<std::uint64_t> Lifecycle::begin_run() {
  std::unique_lock w(lock_);
  if (phase_ != Phase::Ready) {
    log::info("[LIFECYCLE] begin_run rejected from state={}", phase_name(phase_));
    return std::nullopt;
  }
  phase_ = Phase::Running;
  log::info("[LIFECYCLE] ready → running (engine_id={})", engine_id_);
  return engine_id_;
}

void Lifecycle::begin_stop(std::optional<std::uint64_t> claim) {
  std::unique_lock w(lock_);
  if (phase_ != Phase::Running) return;
  // A stop that read count 3 before a new start raised it to 4 is turned away here and leaves the
  // newer run alone.
  if (claim && init_claims_.load(std::memory_order_acquire) != *claim) return;
  phase_ = Phase::Stopping;
  log::info("[LIFECYCLE] running → stopping (engine_id={})", engine_id_);
}

void Lifecycle::finish_stop(std::optional<std::uint64_t> claim) {
  std::unique_lock w(lock_);
  if (phase_ != Phase::Stopping) return;
  if (claim && init_claims_.load(std::memory_order_acquire) != *claim) return;
  phase_ = Phase::Ready;
  log::info("[LIFECYCLE] stopping → ready (engine_id={})", engine_id_);
}

}  // namespace kavrel::session

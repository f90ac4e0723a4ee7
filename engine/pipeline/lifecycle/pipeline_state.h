#pragma once
// The one lifecycle of the engine's translation pipeline: uninit,
// initializing (with the start's cancel flag and the instant it was
// accepted), ready, running (with the instant it began running) and stopping;
// the last three carry the engine id. Beside it, the start counter that orders
// starts against stops and the engine-id counter that numbers each entry into
// ready, from 0.
//
// Session control holds one per engine and consults it before it starts or
// stops anything, so two starts never overlap. Every transition writes one
// "[LIFECYCLE] " line. The read-write lock is held for one read or one
// transition (its log line included) and no other lock is taken under it.
//
// Steps taken by a start task or a stop carry what they read when they began
// (the start's cancel flag, the start counter), so a late step of an older
// start or stop never moves the state of a newer one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace kavrel::pipeline {

// Raised by a stop while its start is still initialising; the start task polls
// it. Written once (release), never reset: a new start gets a new flag.
using InitCancel = std::shared_ptr<std::atomic<bool>>;

enum class Phase : std::uint8_t { Uninit = 0, Initializing = 1, Ready = 2, Running = 3, Stopping = 4 };

// "uninit", "initializing", "ready", "running", "stopping".
std::string_view phase_name(Phase phase) noexcept;

struct StateSnapshot {
  Phase phase = Phase::Uninit;
  // Ready, running and stopping only.
  std::optional<std::uint64_t> engine_id;
  // Initializing: when the start was accepted; running: when it began running.
  std::optional<std::chrono::steady_clock::time_point> since;
  // Initializing only: the start's cancel flag (shared, not copied).
  InitCancel cancel;
  std::uint64_t init_claims = 0;
};

class PipelineState {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `now` reads the monotonic clock (the steady clock when empty).
  explicit PipelineState(Now now = {});

  StateSnapshot snapshot() const;
  Phase phase() const;
  bool is_running() const;
  // Accepted starts so far.
  std::uint64_t init_claims() const noexcept { return init_claims_.load(std::memory_order_acquire); }

  // From uninit, ready or stopping: enters initializing with a fresh cancel
  // flag, counts the start and returns the flag. From initializing or running:
  // none, with a warning naming the state.
  std::optional<InitCancel> try_begin_init();
  // Raises the cancel flag when initialising; nothing otherwise. With `claim`,
  // only while the start counter still has that value, so a stop never
  // cancels a start accepted after the stop read the counter.
  void fire_init_cancel(std::optional<std::uint64_t> claim = std::nullopt);
  // initializing -> uninit, only while `claim` is still the current start.
  void cancel_init(const InitCancel& claim);
  // initializing -> ready with the next engine id, only for the current start
  // `claim`; returns the id. A start that is no longer current (cancelled, or
  // overtaken by a newer one) is refused with a warning, so it cannot mark a
  // newer start or a running pipeline ready.
  std::optional<std::uint64_t> enter_ready(const InitCancel& claim);
  // ready -> running keeping the engine id; returns it. Refused (none, with a
  // warning naming the state) from any other state.
  std::optional<std::uint64_t> begin_run();
  // running -> stopping; other states unchanged. With `claim`, only while the
  // start counter still has that value.
  void begin_stop(std::optional<std::uint64_t> claim = std::nullopt);
  // stopping -> ready with the same engine id; other states unchanged. With
  // `claim`, only while the start counter still has that value.
  void finish_stop(std::optional<std::uint64_t> claim = std::nullopt);

  // Keeps `flag` raised while a session is initialising or running (set now and on every
  // transition); none stops mirroring.
  void mirror_busy(std::shared_ptr<std::atomic<bool>> flag);

 private:
  void set_phase(Phase phase);

  Now now_;
  mutable std::shared_mutex lock_;
  Phase phase_ = Phase::Uninit;
  InitCancel cancel_;
  std::chrono::steady_clock::time_point since_{};
  std::uint64_t engine_id_ = 0;
  std::atomic<std::uint64_t> init_claims_{0};
  std::atomic<std::uint64_t> engine_ids_{0};
  std::shared_ptr<std::atomic<bool>> busy_;  // under lock_
};

}  // namespace kavrel::pipeline

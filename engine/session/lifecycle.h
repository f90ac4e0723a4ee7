#pragma once
// The session lifecycle: uninit, initializing (with the claim's cancel flag and
// start instant), ready, running and stopping (the last three with an engine
// id), the init-claim counter that orders starts against stops, and the
// engine-id counter that numbers each entry into "ready".
//
// The read-write lock is held only for one read or one transition.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace kavrel::session {

// Raised by a stop while its start is still initialising; the start task polls it.
using InitCancel = std::shared_ptr<std::atomic<bool>>;

enum class Phase : std::uint8_t { Uninit = 0, Initializing = 1, Ready = 2, Running = 3, Stopping = 4 };

// "uninit", "initializing", "ready", "running", "stopping".
std::string_view phase_name(Phase phase) noexcept;

struct StateSnapshot {
  Phase phase = Phase::Uninit;
  // Ready, running and stopping only.
  std::optional<std::uint64_t> engine_id;
  std::uint64_t init_claims = 0;
};

class Lifecycle {
 public:
  StateSnapshot snapshot() const;
  Phase phase() const;
  std::uint64_t init_claims() const noexcept { return init_claims_.load(std::memory_order_acquire); }

  // From uninit, ready or stopping: enters initializing with a fresh cancel
  // flag, counts the claim and returns the flag. Otherwise none.
  std::optional<InitCancel> try_begin_init();
  // Raises the cancel flag when initialising; nothing otherwise. With `claim`,
  // only while the init-claim counter still has that value, so a stop never
  // cancels a start that claimed after the stop read the counter.
  void fire_init_cancel(std::optional<std::uint64_t> claim = std::nullopt);
  // initializing -> uninit, only while `claim` is still the current claim.
  void cancel_init(const InitCancel& claim);
  // initializing -> ready with the next engine id, only for `claim`; returns the id.
  std::optional<std::uint64_t> enter_ready(const InitCancel& claim);
  // ready -> running keeping the engine id; returns it, none from another state.
  std::optional<std::uint64_t> begin_run();
  // running -> stopping; other states unchanged. With `claim`, only while the
  // init-claim counter still has that value.
  void begin_stop(std::optional<std::uint64_t> claim = std::nullopt);
  // stopping -> ready; other states unchanged. With `claim`, only while the
  // init-claim counter still has that value.
  void finish_stop(std::optional<std::uint64_t> claim = std::nullopt);

 private:
  mutable std::shared_mutex lock_;
  Phase phase_ = Phase::Uninit;
  InitCancel cancel_;
  std::chrono::steady_clock::time_point init_started_{};
  std::uint64_t engine_id_ = 0;
  std::atomic<std::uint64_t> init_claims_{0};
  std::atomic<std::uint64_t> engine_ids_{0};
};

}  // namespace kavrel::session

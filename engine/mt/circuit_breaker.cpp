/*
 * Counts the outcomes of requests and decides from them whether the next one may go out. Callers
 * ask allow_request() before sending and report the result with record_success() or
 * record_failure(). The step from Open to HalfOpen has no timer: it happens inside
 * allow_request(), when the first call after the timeout arrives.
 */
#include "engine/mt/circuit_breaker.h"

#include "core/log/log.h"
#include "engine/host/time_source.h"

namespace kavrel::mt {

CircuitBreaker::CircuitBreaker(BreakerSettings settings, std::shared_ptr<host::TimeSource> time)
    : settings_(settings), time_(time ? std::move(time) : host::system_time()), state_(std::make_shared<State>()) {
  state_->last_state_change = now();
}

CircuitBreaker::Instant CircuitBreaker::now() const { return time_->monotonic(); }

bool CircuitBreaker::allow_request() {
  std::lock_guard lock(state_->m);
  State& s = *state_;
  if (s.circuit != Circuit::Open) return true;
  if (!s.last_failure) return false;
  Instant t = now();
  // A clock reading at or before the last failure counts as no time passed. With kHttpBreaker and
  // a failure at 100000 ms, a request at 129999 is refused and one at 130000 turns the breaker
  // half-open.
  Instant elapsed = t > *s.last_failure ? t - *s.last_failure : Instant{0};
  if (elapsed < settings_.open_timeout) return false;
  KLOG_INFO("Circuit breaker transitioning from Open to HalfOpen");
  s.circuit = Circuit::HalfOpen;
  s.success_count = 0;
  s.last_state_change = t;
  return true;
}

void CircuitBreaker::record_failure() {
  std::lock_guard lock(state_->m);
  State& s = *state_;
  Instant t = now();
  // The count grows in all three states, but it is compared with the threshold only while Closed.
  // With a threshold of 5, four failures, a success and four more failures leave the breaker
  // closed.
  s.failure_count += 1;
  s.last_failure = t;
  switch (s.circuit) {
    case Circuit::Closed:
      if (s.failure_count >= settings_.failure_threshold) {
        KLOG_WARN("Circuit breaker tripped after {} failures", s.failure_count);
        s.circuit = Circuit::Open;
        s.last_state_change = t;
      }
      break;
    case Circuit::HalfOpen:
      KLOG_WARN("Circuit breaker returning to Open from HalfOpen due to failure");
      s.circuit = Circuit::Open;
      s.success_count = 0;
      s.last_state_change = t;
      break;
    case Circuit::Open: break;
  }
}

void CircuitBreaker::record_success() {
  std::lock_guard lock(state_->m);
  State& s = *state_;
  switch (s.circuit) {
    case Circuit::Closed: s.failure_count = 0; break;
    case Circuit::Open: KLOG_WARN("Record success called while circuit is open"); break;
    case Circuit::HalfOpen:
      s.success_count += 1;
      if (s.success_count >= settings_.success_threshold) {
        KLOG_INFO("Circuit breaker transitioning from HalfOpen to Closed");
        s.circuit = Circuit::Closed;
        // The count is still at or above the threshold that opened the circuit; left as it is, the
        // first failure after closing would open it again.
        s.failure_count = 0;
        s.success_count = 0;
        s.last_state_change = now();
      }
      break;
  }
}

void CircuitBreaker::reset() {
  std::lock_guard lock(state_->m);
  State& s = *state_;
  s.circuit = Circuit::Closed;
  s.failure_count = 0;
  s.success_count = 0;
  s.last_failure.reset();
  s.last_state_change = now();
  KLOG_INFO("Circuit breaker reset to Closed state");
}

BreakerSnapshot CircuitBreaker::snapshot() const {
  std::lock_guard lock(state_->m);
  return {state_->circuit, state_->failure_count, state_->success_count};
}

}  // namespace kavrel::mt

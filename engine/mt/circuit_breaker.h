#pragma once
// Keeps the router from sending requests to a cloud transport that keeps
// failing. Closed lets everything through; `failure_threshold` failures without
// a success in between open it; once `open_timeout` has passed since the last
// failure the next allow_request() turns it half-open, which again lets every
// request through; `success_threshold` successes there close it, any failure
// opens it again. The open timeout counts from the last failure, so a failure
// recorded while open (a request already under way) pushes the reopening out.
//
// Copies share one state. Each call holds the state's mutex for a few field
// updates and never fails.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::mt {

enum class Circuit : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

struct BreakerSettings {
  std::chrono::milliseconds open_timeout;
  std::uint32_t failure_threshold;
  std::uint32_t success_threshold;
};

// The router's two breakers.
inline constexpr BreakerSettings kHttpBreaker{std::chrono::seconds(30), 5, 3};
inline constexpr BreakerSettings kWebSocketBreaker{std::chrono::seconds(60), 3, 2};

struct BreakerSnapshot {
  Circuit circuit = Circuit::Closed;
  std::uint32_t failure_count = 0;
  std::uint32_t success_count = 0;
};

class CircuitBreaker {
 public:
  // `time` defaults to the system clock.
  explicit CircuitBreaker(BreakerSettings settings, std::shared_ptr<host::TimeSource> time = nullptr);

  bool allow_request();
  void record_failure();
  void record_success();
  // Forces the breaker closed and forgets the last failure.
  void reset();

  BreakerSnapshot snapshot() const;

 private:
  using Instant = std::chrono::milliseconds;
  struct State {
    std::mutex m;
    Circuit circuit = Circuit::Closed;
    Instant last_state_change{0};
    std::optional<Instant> last_failure;
    std::uint32_t failure_count = 0;
    std::uint32_t success_count = 0;
  };

  Instant now() const;

  BreakerSettings settings_;
  std::shared_ptr<host::TimeSource> time_;
  std::shared_ptr<State> state_;
};

}  // namespace kavrel::mt

/*
 * Checks the circuit breaker's three states and the moves between them on a hand-driven clock.
 * Consecutive failures open it, a pause counted from the last failure lets requests through again
 * half-open, and from there enough successes close it while one failure opens it again. The pause
 * is checked when allow_request is called, so the tests advance the clock first and then ask.
 * Snapshots expose the state and both counters.
 */
#include "engine/mt/circuit_breaker.h"

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/host/time_source.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::mt {
namespace {

using namespace std::chrono_literals;

class CircuitBreakerTest : public ::testing::Test {
 protected:
  // Declared before the breaker, which is built from it: members are initialised in the order they
  // are declared.
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  CircuitBreaker http{kHttpBreaker, time};

  void fail(int n) {
    for (int i = 0; i < n; ++i) http.record_failure();
  }
  void succeed(int n) {
    for (int i = 0; i < n; ++i) http.record_success();
  }
  // Five failures open the HTTP breaker; after 30 s it is allow_request that moves it to
  // half-open, so the call is part of the setup.
  void open_then_half_open() {
    fail(5);
    time->advance(30s);
    ASSERT_TRUE(http.allow_request());
    ASSERT_EQ(http.snapshot().circuit, Circuit::HalfOpen);
  }
};

// Eight failures around one success leave it closed, since the success starts the count again; the
// fifth in a row opens it.
TEST_F(CircuitBreakerTest, OpensOnlyOnConsecutiveFailures) {
  fail(4);
  succeed(1);
  fail(4);
  EXPECT_EQ(http.snapshot().circuit, Circuit::Closed);
  EXPECT_TRUE(http.allow_request());
  fail(1);
  EXPECT_EQ(http.snapshot().circuit, Circuit::Open);
  EXPECT_FALSE(http.allow_request());
}

TEST_F(CircuitBreakerTest, HalfOpensOnlyAfterTheTimeoutSinceTheLastFailure) {
  fail(5);
  time->advance(20s);
  // A request already under way fails while open: the pause counts from here.
  http.record_failure();
  // That is 49.9 s after opening but 29.9 s after the late failure, so it stays shut. The next 100
  // ms reach exactly 30 s, which is enough.
  time->advance(29'900ms);
  EXPECT_FALSE(http.allow_request());
  EXPECT_EQ(http.snapshot().circuit, Circuit::Open);
  time->advance(100ms);
  EXPECT_TRUE(http.allow_request());
  EXPECT_EQ(http.snapshot().circuit, Circuit::HalfOpen);
  // Half-open lets every request through, not just one.
  EXPECT_TRUE(http.allow_request());
}

TEST_F(CircuitBreakerTest, HalfOpenFailureReopensAndThresholdSuccessesClose) {
  open_then_half_open();
  // Two successes are one short of the three that close it, and the failure that follows discards
  // them.
  succeed(2);
  EXPECT_EQ(http.snapshot().success_count, 2u);
  http.record_failure();
  EXPECT_EQ(http.snapshot().circuit, Circuit::Open);
  EXPECT_EQ(http.snapshot().success_count, 0u);
  EXPECT_FALSE(http.allow_request());

  time->advance(30s);
  ASSERT_TRUE(http.allow_request());
  succeed(3);
  auto s = http.snapshot();
  EXPECT_EQ(s.circuit, Circuit::Closed);
  EXPECT_EQ(s.failure_count, 0u);
  EXPECT_EQ(s.success_count, 0u);
  // Closed again with a fresh count: four failures do not reopen it.
  fail(4);
  EXPECT_EQ(http.snapshot().circuit, Circuit::Closed);
}

TEST_F(CircuitBreakerTest, SuccessWhileOpenChangesNothingAndWarns) {
  fail(5);
  testing::CapturedLog log(log::Level::warn);
  http.record_success();
  auto s = http.snapshot();
  EXPECT_EQ(s.circuit, Circuit::Open);
  EXPECT_EQ(s.failure_count, 5u);
  auto lines = log.snapshot();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("Record success called while circuit is open") != std::string::npos;
  }));
}

TEST_F(CircuitBreakerTest, ResetClosesAtOnceAndCopiesShareTheState) {
  // The copy is taken while closed, yet it sees the failures recorded through the original, and
  // its reset reaches back.
  CircuitBreaker copy = http;
  fail(5);
  EXPECT_FALSE(copy.allow_request());
  copy.reset();
  EXPECT_TRUE(http.allow_request());
  EXPECT_EQ(http.snapshot().circuit, Circuit::Closed);
  EXPECT_EQ(http.snapshot().failure_count, 0u);
}

TEST(CircuitBreakerSettings, WebSocketBreakerUsesItsOwnThresholds) {
  auto time = std::make_shared<host::ManualTime>(0);
  // These settings open after three failures, wait 60 s and close after two successes, against
  // five, 30 s and three for HTTP.
  CircuitBreaker ws{kWebSocketBreaker, time};
  for (int i = 0; i < 3; ++i) ws.record_failure();
  EXPECT_EQ(ws.snapshot().circuit, Circuit::Open);
  time->advance(59s);
  EXPECT_FALSE(ws.allow_request());
  time->advance(1s);
  EXPECT_TRUE(ws.allow_request());
  ws.record_success();
  ws.record_success();
  EXPECT_EQ(ws.snapshot().circuit, Circuit::Closed);
}

}  // namespace
}  // namespace kavrel::mt

#pragma once
// Shared bits of the runtime tests. Time limits here only guard against hangs; no test passes or
// fails on how fast something happened.

#include "core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kavrel::runtime::testing {

using namespace std::chrono_literals;

inline constexpr auto kHangGuard = 20s;

// A runtime named like the engine's, adjusted by `configure`.
template <class F = void (*)(RuntimeOptions&)>
std::unique_ptr<Runtime> make_runtime(F configure = [](RuntimeOptions&) {}) {
  RuntimeOptions o;
  o.name = "kavrel-sdk";
  configure(o);
  auto rt = Runtime::create(std::move(o));
  if (!rt) ADD_FAILURE() << "runtime: " << message(rt.error());
  return rt ? std::move(*rt) : nullptr;
}

// A test with a fresh engine-like runtime of its own.
class WithRuntime : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> rt = make_runtime();
};

// Joins `h`, failing the test instead of hanging if it does not finish.
template <class T>
std::expected<T, JoinError> finish(JoinHandle<T>& h) {
  if (!h.wait_for(kHangGuard)) {
    ADD_FAILURE() << "task did not finish";
    h.abort();
    h.detach();
    return std::unexpected(JoinError{JoinErrorKind::Aborted, "hung"});
  }
  return h.join();
}

template <class T>
std::expected<T, JoinError> finish(JoinHandle<T>&& h) {
  return finish(h);
}

// Runs a coroutine on `rt` and returns its value; the test fails if it hangs or throws.
template <class T>
T run(Runtime& rt, boost::asio::awaitable<T> task) {
  auto r = finish(rt.spawn(std::move(task)));
  if (!r) {
    ADD_FAILURE() << "task failed: " << r.error().message;
    if constexpr (!std::is_void_v<T>) return T{};
    else return;
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace kavrel::runtime::testing

/*
 * Blocks the calling test thread until an operation's coroutine has finished on one two-worker
 * runtime, then hands back its result. Both entry points share one waiting helper, which throws
 * when the task itself is lost, so an operation's own failure stays a value the test can inspect.
 */
#include "tests/engine/ops/run_op.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "engine/ops/dispatch.h"
#include "engine/ops/invoke.h"

namespace kavrel::ops::testing {

// Built on the first call and kept until the process exits; if creation throws, the static stays
// unset and the next call tries again.
runtime::Runtime& shared_runtime() {
  static const std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "ops-test";
    options.worker_threads = 2;
    auto created = runtime::Runtime::create(std::move(options));
    if (!created) throw std::runtime_error("cannot create the test runtime");
    return std::move(*created);
  }();
  return *rt;
}

namespace {

OpResult await_result(boost::asio::awaitable<OpResult> task) {
  auto joined = shared_runtime().block_on(std::move(task));
  if (!joined) throw std::runtime_error("the operation task did not complete");
  return std::move(*joined);
}

}  // namespace

OpResult invoke_op(std::string name, json::Value args) {
  return await_result(ops::invoke(nullptr, std::move(name), std::move(args)));
}

OpResult dispatch_op(std::string name, json::Value args) {
  return await_result(ops::dispatch(nullptr, std::move(name), std::move(args)));
}

void expect_error(const OpResult& result, OpErrorCode code, std::string_view message) {
  // ASSERT leaves only this helper, before error() is read on a success; the calling test runs on.
  ASSERT_FALSE(result.has_value()) << result->dump();
  EXPECT_EQ(result.error().code(), code);
  EXPECT_EQ(result.error().message(), message);
  EXPECT_EQ(result.error().detail(), nullptr);
}

}  // namespace kavrel::ops::testing

// Operation invocation: blocking on the calling thread, or as a task whose
// outcome reaches the host as the event "sdk-op-result".

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/runtime/runtime.h"
#include "engine/capi/api.h"
#include "engine/capi/args.h"
#include "engine/capi/guards.h"
#include "engine/capi/handle.h"
#include "engine/capi/last_error.h"
#include "engine/capi/op_interceptor.h"
#include "engine/capi/runtime.h"
#include "engine/host/c_text.h"
#include "engine/ops/invoke.h"

namespace kavrel::capi {

namespace {

constexpr std::string_view kInvoke = "kavrel_sdk_invoke";

std::atomic<OpInterceptor> g_interceptor{nullptr};

boost::asio::awaitable<ops::OpResult> run_op(std::shared_ptr<engine::Engine> core, std::string name,
                                             json::Value args) {
  if (OpInterceptor intercept = g_interceptor.load(std::memory_order_acquire)) {
    std::optional<ops::OpResult> answer = intercept(core, name, args);
    if (answer) co_return std::move(*answer);
  }
  ops::OpResult result = co_await ops::invoke(std::move(core), std::move(name), std::move(args));
  co_return result;
}

struct BlockingOutcome {
  std::optional<ops::OpResult> result;
  std::string panic;  // the fault's message when the operation did not finish
};

boost::asio::awaitable<void> run_op_blocking(std::shared_ptr<engine::Engine> core, std::string name,
                                             json::Value args, BlockingOutcome& out) {
  try {
    ops::OpResult r = co_await run_op(std::move(core), std::move(name), std::move(args));
    out.result.emplace(std::move(r));
  } catch (...) {
    out.panic = panic_message(std::current_exception());
  }
}

std::string compact(const json::Value& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

boost::asio::awaitable<void> run_op_async(std::shared_ptr<engine::Engine> core,
                                          std::shared_ptr<host::HostHooks> hooks, std::string name,
                                          json::Value args, std::uint64_t request_id) {
  ops::OpResult result = std::unexpected(ops::OpError::engine("panic: panic"));
  try {
    result = co_await run_op(std::move(core), std::move(name), std::move(args));
  } catch (...) {
    result = std::unexpected(ops::OpError::engine(panic_message(std::current_exception())));
  }
  json::Value payload = json::Value::object();
  payload["request_id"] = request_id;
  payload["ok"] = result.has_value();
  if (result)
    payload["value"] = std::move(*result);
  else
    payload["error"] = result.error().to_value();
  hooks->emit_event(events::kSdkOpResult, compact(payload));
}

}  // namespace

void set_op_interceptor(OpInterceptor interceptor) noexcept { g_interceptor.store(interceptor); }

std::string panic_message(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return std::string("panic: ") + e.what();
  } catch (...) {
  }
  return "panic: panic";
}

char* to_owned_c_string(const std::string& text) {
  std::string c = host::to_c_text(text);
  char* out = static_cast<char*>(std::malloc(c.size() + 1));
  if (!out) throw std::bad_alloc();
  std::memcpy(out, c.c_str(), c.size() + 1);
  return out;
}

StatusCode invoke(KavrelSdkEngine* engine, const char* op, const char* args_json, char** out) {
  if (auto f = require_ptr(out, "out")) return fail(std::move(*f));
  *out = nullptr;
  if (auto f = require_ptr(engine, "engine")) return fail(std::move(*f));
  if (auto f = check_blocking_call(kInvoke)) return fail(std::move(*f));
  auto name = read_c_str(op, "op");
  if (!name) return fail(std::move(name.error()));
  auto args = read_json_arg(args_json, "args_json");
  if (!args) return fail(std::move(args.error()));

  BlockingOutcome outcome;
  auto ran = engine->core->runtime().block_on_here(run_op_blocking(engine->core, std::string(*name), std::move(*args), outcome));
  if (!ran || !outcome.result) {
    // A fault inside the operation: reported at the boundary like any other.
    return fail({StatusCode::Panic, outcome.panic.empty() ? "panic: panic" : outcome.panic});
  }
  ops::OpResult& result = *outcome.result;
  if (result) {
    *out = to_owned_c_string(compact(*result));
    return ok();
  }
  *out = to_owned_c_string(result.error().to_json_text());
  set_last_error(result.error().message());
  return status_of(result.error().code());
}

StatusCode invoke_async(KavrelSdkEngine* engine, const char* op, const char* args_json, std::uint64_t request_id) {
  if (auto f = require_ptr(engine, "engine")) return fail(std::move(*f));
  auto name = read_c_str(op, "op");
  if (!name) return fail(std::move(name.error()));
  auto args = read_json_arg(args_json, "args_json");
  if (!args) return fail(std::move(args.error()));
  auto core = engine->core;
  auto hooks = engine->hooks;
  engine->core->runtime()
      .spawn([core = std::move(core), hooks = std::move(hooks), n = std::string(*name), a = std::move(*args),
              request_id]() mutable {
        return run_op_async(std::move(core), std::move(hooks), std::move(n), std::move(a), request_id);
      })
      .detach();
  return ok();
}

}  // namespace kavrel::capi

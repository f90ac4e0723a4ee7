// The JSON value type must be complete before the header's outcome record.
#include <nlohmann/json.hpp>

#include "engine/host/blocking_calls.h"

#include <utility>

#include "core/json/record.h"
#include "core/log/log.h"
#include "engine/host/host_hooks.h"

template <>
struct kavrel::json::Describe<kavrel::host::QuotaAnswer> {
  using T = kavrel::host::QuotaAnswer;
  static constexpr std::string_view name = "QuotaAnswer";
  static constexpr auto fields = std::tuple{field("spent", &T::spent), field("reset_in_ms", &T::reset_in_ms)};
};
KAVREL_JSON_DEFINE(kavrel::host::QuotaAnswer);

namespace kavrel::host {

boost::asio::awaitable<HostCallOutcome> host_call_blocking(runtime::Runtime& rt,
                                                           std::shared_ptr<HostHooks> hooks,
                                                           std::string name, std::chrono::milliseconds bound) {
  const std::string what = "host call " + name;
  auto work = [hooks = std::move(hooks), name = std::move(name)]() -> std::optional<json::Value> {
    auto answer = hooks->call(name, json::Value::object());
    if (!answer) return std::nullopt;
    return answer->value();
  };
  auto done = co_await runtime::run_blocking(rt, std::move(work), bound, what);
  if (!done) {
    log::warn("[FFI] {}", done.error().message);
    co_return HostCallOutcome{std::nullopt, std::move(done.error())};
  }
  co_return HostCallOutcome{std::move(*done), std::nullopt};
}

boost::asio::awaitable<HostCallOutcome> refresh_token_from_host(runtime::Runtime& rt,
                                                                std::shared_ptr<HostHooks> hooks) {
  HostCallOutcome outcome = co_await host_call_blocking(rt, std::move(hooks), "tokens.refresh", kTokenRefreshBound);
  co_return outcome;
}

std::optional<QuotaAnswer> quota_from_answer(const std::optional<json::Value>& answer) {
  if (!answer || !answer->is_object()) return std::nullopt;
  auto it = answer->find("quota");
  if (it == answer->end() || it->is_null()) return std::nullopt;
  auto read = json::from_value<QuotaAnswer>(*it);
  if (!read) {
    log::warn("[FFI] host call quota.check `quota` has the wrong shape: {}", read.error().text());
    return std::nullopt;
  }
  return *read;
}

boost::asio::awaitable<std::optional<QuotaAnswer>> check_quota(runtime::Runtime& rt,
                                                               std::shared_ptr<HostHooks> hooks) {
  HostCallOutcome outcome = co_await host_call_blocking(rt, std::move(hooks), "quota.check", kQuotaCheckBound);
  co_return quota_from_answer(outcome.value);
}

}  // namespace kavrel::host

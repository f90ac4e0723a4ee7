#pragma once
// Host calls that the engine's tasks make on the blocking pool, each bounded,
// since a host that never returns would otherwise hold the caller for good.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/io.h"
#include "core/runtime/blocking.h"

namespace kavrel::host {

class HostHooks;

// How long a task waits for the host to answer a host call it made on the blocking pool.
inline constexpr std::chrono::milliseconds kTokenRefreshBound{30'000};
inline constexpr std::chrono::milliseconds kQuotaCheckBound{5'000};

// The host's answer about the translation allowance. Read from an object (unknown keys
// skipped) or the array [spent] / [spent, reset_in_ms].
struct QuotaAnswer {
  bool spent = false;
  // Milliseconds until the allowance is renewed; none when absent or null.
  std::optional<std::uint64_t> reset_in_ms;
  friend bool operator==(const QuotaAnswer&, const QuotaAnswer&) = default;
};

// The answer of a host call made on the blocking pool: the host's JSON value, or why there is none.
struct HostCallOutcome {
  std::optional<json::Value> value;  // none: the host had no function, refused, or did not answer
  std::optional<runtime::BlockingError> error;  // the call did not come back within its bound (or never ran)
};

// One host call on the blocking pool, awaited at most `bound`. The hooks are shared with the
// blocking task, which may outlive the wait.
boost::asio::awaitable<HostCallOutcome> host_call_blocking(runtime::Runtime& rt,
                                                           std::shared_ptr<HostHooks> hooks,
                                                           std::string name, std::chrono::milliseconds bound);

// "tokens.refresh" with {} and no bytes: the host's answer unchanged (reading it is the caller's).
boost::asio::awaitable<HostCallOutcome> refresh_token_from_host(runtime::Runtime& rt,
                                                                std::shared_ptr<HostHooks> hooks);

// The translation allowance from the answer of "quota.check": none (unknown) when the call
// failed, the answer is not an object, has no "quota" or a null one, or "quota" has the wrong
// shape (logged as a warning, never an error).
std::optional<QuotaAnswer> quota_from_answer(const std::optional<json::Value>& answer);

// "quota.check" on the blocking pool, at most kQuotaCheckBound; unknown on any failure.
boost::asio::awaitable<std::optional<QuotaAnswer>> check_quota(runtime::Runtime& rt,
                                                               std::shared_ptr<HostHooks> hooks);

}  // namespace kavrel::host

KAVREL_JSON_DECLARE(kavrel::host::QuotaAnswer);

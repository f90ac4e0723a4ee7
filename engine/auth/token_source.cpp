#include "engine/auth/token_source.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/runtime/runtime.h"
#include "engine/host/host_hooks.h"
#include "engine/host/blocking_calls.h"

namespace kavrel::auth {

HostTokenSource::HostTokenSource(std::shared_ptr<host::HostHooks> hooks, runtime::Runtime& runtime, SignIn& sign_in)
    : hooks_(std::move(hooks)), runtime_(runtime), sign_in_(sign_in) {}

bool HostTokenSource::store(std::optional<std::string> token) {
  if (token && token->empty()) token.reset();
  std::unique_lock w(lock_);
  const bool changed = token != token_;
  token_ = std::move(token);
  return changed;
}

std::optional<std::string> HostTokenSource::stored() const {
  std::shared_lock r(lock_);
  return token_;
}

std::optional<std::string> HostTokenSource::access_token_now() const {
  if (service_token_mode()) return sign_in_.valid_service_token();
  return stored();
}

boost::asio::awaitable<std::optional<std::string>> HostTokenSource::access_token() const {
  co_return access_token_now();
}

bool HostTokenSource::is_live() const { return !hooks_->is_closed(); }

boost::asio::awaitable<bool> HostTokenSource::refresh() {
  if (service_token_mode()) {
    bool held = co_await sign_in_.refresh_service_token();
    co_return held;
  }
  // The host's answer, at most host::kTokenRefreshBound after asking.
  host::HostCallOutcome outcome = co_await host::refresh_token_from_host(runtime_, hooks_);
  std::optional<std::string> token;
  if (outcome.value && outcome.value->is_object()) {
    auto it = outcome.value->find("access_token");
    if (it != outcome.value->end() && it->is_string() && !it->get<std::string>().empty())
      token = it->get<std::string>();
  }
  if (!token) co_return false;
  store(std::move(*token));
  sign_in_.on_access_token_changed();
  co_return true;
}

void HostTokenSource::invalidate() {
  if (service_token_mode()) {
    sign_in_.on_service_token_rejected();
    return;
  }
  bool had = false;
  {
    std::unique_lock w(lock_);
    had = token_.has_value();
    token_.reset();
  }
  if (had) hooks_->emit_event(events::kSdkTokenInvalidated, "{}");
}

}  // namespace kavrel::auth

#pragma once
// The engine's sign-in to the service: one SignIn per process holds the
// credential the host set, exchanges it at "/api/v1/sdk/session" for a
// service session, renews that session before it runs out, backs off on
// failures and reports its state as the "auth-changed" event.
//
// Locks: the exchange lock (asynchronous) is held for a whole exchange and
// for every credential change; the state lock only for short copies, always
// inside the exchange lock when both are taken. Background work (renewal,
// account checks, re-exchanges) runs as tasks on the engine's runtime; the
// sign-in keeps their handles so that it can end them (end_background_work).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/async_mutex.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/join_handle.h"
#include "engine/auth/auth_state.h"
#include "engine/auth/credential.h"
#include "engine/host/time_source.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::auth {

// Where the sign-in finds the user's token for an "oauth" credential.
class UserTokenSource {
 public:
  virtual ~UserTokenSource() = default;
  // The current user token, without asking the host (none when there is none).
  virtual std::optional<std::string> current_user_token() const = 0;
  // False once the engine behind it is closing.
  virtual bool is_live() const { return true; }
};

// The newest live token source among the registered ones (engines register theirs at creation).
void register_token_source(const std::shared_ptr<UserTokenSource>& source);
std::shared_ptr<UserTokenSource> current_token_source();

struct SignInOptions {
  std::shared_ptr<host::TimeSource> time = host::system_time();
  // Where tasks run; null: the engine's process runtime.
  runtime::Runtime* runtime = nullptr;
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds token_wait{10'000};
  // Delivers "auth-changed"; empty: to the newest engine's host.
  std::function<void(std::string_view name, const std::string& payload_json)> emit;
  // The current token source; empty: current_token_source().
  std::function<std::shared_ptr<UserTokenSource>()> token_source;
};

// The "session" word of the status and the account: "auth-changed" is due when these change.
struct StatusSnapshot {
  std::string session;
  std::optional<std::string> account;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

class SignIn : public std::enable_shared_from_this<SignIn> {
 public:
  static std::shared_ptr<SignIn> create(SignInOptions options = {});
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // Stores a credential that check_credential accepted, exchanges it at once, emits
  // "auth-changed" and starts the renewal. Returns the status document (JSON text).
  boost::asio::awaitable<std::string> set_credential(CredentialKind kind, std::string value,
                                                     std::optional<std::string> app_id);
  // Forgets the credential; emits "auth-changed" when one was set. Returns the status document.
  boost::asio::awaitable<std::string> clear_credential();

  // {"accepts","credential","error","expires_at","quota","session"} as compact JSON text.
  std::string status_json() const;
  StatusSnapshot status_snapshot() const;
  // The service token while an API key's session is active and unexpired.
  std::optional<std::string> valid_service_token() const;
  std::optional<CredentialKind> credential_kind() const;

  // A cloud client found the service token refused.
  void on_service_token_rejected();
  // The host's access token was cleared or changed.
  void on_access_token_changed();
  // The service reported the key's balance used up (`text`: its answer).
  void report_balance_used_up(std::string text);
  // A throttled exchange on demand, as a task. Cancelling `cancel` ends it without an exchange,
  // or stops the exchange under way without concluding it.
  boost::asio::awaitable<void> reexchange(runtime::CancellationToken cancel = {});
  // The refresh of an API key's service token: a throttled exchange, then whether a valid
  // service token is held.
  boost::asio::awaitable<bool> refresh_service_token();
  // Cancels the background work (renewal, account checks, re-exchanges) and waits up to `bound`
  // for all of it to end; true when it did. An exchange under way is stopped and not concluded.
  // The credential and the session stay: the next exchange (a new credential, a refresh)
  // starts a renewal again. Called when the process's last engine is destroyed.
  bool end_background_work(std::chrono::milliseconds bound);
  // Background tasks that have not ended yet.
  std::size_t background_tasks() const;
  // Milliseconds of speech recognised on the machine while an API key is set.
  void add_local_usage(std::uint64_t ms) { local_usage_.fetch_add(ms); }

  // Test seams: the time source and the two bounds, replaceable at run time.
  void set_time(std::shared_ptr<host::TimeSource> time);
  void set_bounds(std::chrono::milliseconds request_timeout, std::chrono::milliseconds token_wait);
  AuthState state_copy() const;
  std::uint64_t local_usage() const { return local_usage_.load(); }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  explicit SignIn(SignInOptions options);

  struct ExchangeLockTag {};
  // One exchange; the caller holds the exchange lock. Once `cancel` is cancelled the exchange
  // stops and returns Stop without touching the session.
  boost::asio::awaitable<ExchangeStep> exchange_session(runtime::CancellationToken cancel);
  // Under the exchange lock, after an exchange: whether the caller must start a renewal loop.
  bool claim_renewal(ExchangeStep step, std::uint64_t generation);
  // Starts the renewal loop of `generation`; the caller claimed the slot under the exchange lock.
  void start_renewal(ExchangeStep step, std::uint64_t generation);
  boost::asio::awaitable<void> renewal_loop(ExchangeStep step, std::uint64_t generation,
                                            runtime::CancellationToken cancel);
  // Frees the renewal slot if the loop of `generation` still holds it.
  void release_renewal(std::uint64_t generation);
  boost::asio::awaitable<void> check_host_account(std::uint64_t generation, runtime::CancellationToken cancel);
  // Under the exchange lock: credential set, not_before reached, last attempt 10 s old.
  bool exchange_allowed() const;
  void reset_locked();
  void emit_auth_changed();
  std::shared_ptr<UserTokenSource> token_source() const;
  // Null only when no engine runtime exists and the fallback could not be started.
  runtime::Runtime* rt() const;
  // Spawns background work on rt() and keeps its handle; the task receives its own token,
  // cancelled by end_background_work. False (and an error logged) without a runtime.
  bool spawn_task(std::function<boost::asio::awaitable<void>(runtime::CancellationToken)> task);
  std::shared_ptr<host::TimeSource> time() const;
  std::uint64_t now() const { return time()->wall_seconds(); }

  SignInOptions options_;
  mutable std::mutex options_lock_;  // time source and bounds

  mutable std::mutex state_lock_;
  AuthState state_;
  runtime::AsyncMutex<ExchangeLockTag> exchange_lock_;
  // One exchange under the held lock: releases it when done, then reports a changed status and
  // starts the renewal the exchange claimed.
  boost::asio::awaitable<void> exchange_and_report(runtime::AsyncMutexGuard<ExchangeLockTag> guard,
                                                   runtime::CancellationToken cancel);
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> renewal_slot_{0};
  std::shared_ptr<std::atomic<bool>> token_request_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> local_usage_{0};
  mutable std::mutex tasks_lock_;
  std::vector<runtime::JoinHandle<void>> tasks_;  // background tasks; finished ones are pruned
};

// The process's sign-in, created on first use.
SignIn& service();

// The body of a sign-in request, as compact JSON text. `usage` only goes with a sid and an API key.
std::string session_request_body(CredentialKind kind, std::string_view credential,
                                 const std::optional<std::string>& app_id,
                                 const std::optional<std::string>& install_id, const std::optional<std::string>& sid,
                                 std::optional<std::uint64_t> usage);

}  // namespace kavrel::auth

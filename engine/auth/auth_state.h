#pragma once
// The sign-in record of the process and the pure rules that move it: what an
// exchange with the service yields, what the engine does next, and how that
// changes the record. No I/O here; sign_in.h runs the exchanges.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/auth/credential.h"

namespace kavrel::auth {

enum class SessionKind : std::uint8_t { None, Active, Refused, Error };

struct ServiceSession {
  SessionKind kind = SessionKind::None;
  // Active: the quota as compact JSON text ("null" when the reply had none) and the expiry.
  std::string quota_json = "null";
  std::uint64_t expires_at = 0;
  // Refused: the service's code; Error: why there is no session.
  std::string text;
};

struct AuthState {
  std::optional<CredentialKind> credential_kind;
  std::optional<std::string> credential;
  bool fresh_credential = false;
  std::optional<std::string> app_id;
  std::optional<std::string> account;
  std::optional<std::string> service_token;  // API keys only
  std::optional<std::string> sid;
  ServiceSession session;
  std::uint64_t not_before = 0;
  std::uint64_t last_attempt = 0;
  std::uint32_t failure_count = 0;
  bool session_granted = false;
};

enum class OutcomeKind : std::uint8_t { Granted, Refused, BalanceUsedUp, RateLimited, NoEndpoint, Failed, NoUserToken };

// What one exchange yielded.
struct ExchangeOutcome {
  OutcomeKind kind = OutcomeKind::Failed;
  // Granted: the lifetime; RateLimited: the retry seconds.
  std::uint64_t seconds = 0;
  // Refused, BalanceUsedUp, RateLimited: the code; Failed: the message.
  std::string text;
  // Granted only.
  std::string service_token;
  std::string quota_json = "null";
  std::optional<std::string> sid;
};

enum class StepKind : std::uint8_t { Renew, Retry, Stop };

struct ExchangeStep {
  StepKind kind = StepKind::Stop;
  std::uint64_t seconds = 0;
  friend bool operator==(const ExchangeStep&, const ExchangeStep&) = default;
};

// Longest session the engine believes in: a week.
inline constexpr std::uint64_t kMaxSessionSeconds = 604800;

// Plans the next step for `outcome` and applies it to `state` at `now`.
// `reported_usage` is the local-usage figure sent with the request, if any;
// `local_usage` is reduced by it when the service opened a new session.
ExchangeStep apply_exchange(AuthState& state, const ExchangeOutcome& outcome, std::uint64_t now,
                            std::optional<std::uint64_t> reported_usage, std::atomic<std::uint64_t>& local_usage);

// How long the renewal loop waits before acting on `step` (not Stop).
std::uint64_t renewal_delay(ExchangeStep step) noexcept;

// Clears the session part of the record (the credential stays).
void reset_session(AuthState& state) noexcept;

// "none", "active", "expired", "refused" or "error".
std::string_view session_word(const ServiceSession& session, std::uint64_t now) noexcept;

// a + b, saturating.
inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// a - b, not below 0.
inline std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace kavrel::auth

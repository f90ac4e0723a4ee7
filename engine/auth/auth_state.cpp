#include "engine/auth/auth_state.h"

#include <algorithm>

namespace kavrel::auth {

namespace {

enum class RetryMode : std::uint8_t { None, Kept, Exponential, Plain };

struct Plan {
  StepKind step = StepKind::Stop;
  std::uint64_t seconds = 0;
  RetryMode mode = RetryMode::None;
  bool failed = false;
  bool drop_token = false;
  // The session afterwards, unless `keep_session`.
  bool keep_session = false;
  ServiceSession session;
  bool held_back = false;  // BalanceUsedUp or RateLimited: sets not_before
};

ServiceSession refused(std::string code) { return ServiceSession{SessionKind::Refused, "null", 0, std::move(code)}; }
ServiceSession error(std::string message) { return ServiceSession{SessionKind::Error, "null", 0, std::move(message)}; }

Plan plan_after_exchange(const ExchangeOutcome& o, bool usable, CredentialKind kind, std::uint64_t expires_at) {
  Plan p;
  switch (o.kind) {
    case OutcomeKind::Granted:
      p.step = StepKind::Renew;
      p.seconds = o.seconds;
      p.session = ServiceSession{SessionKind::Active, o.quota_json, expires_at, {}};
      return p;
    case OutcomeKind::Refused:
      p.failed = true;
      p.session = refused(o.text);
      if (kind == CredentialKind::ApiKey) {
        p.step = StepKind::Stop;
        p.drop_token = true;
      } else {
        p.step = StepKind::Retry;
        p.seconds = 60;
        p.mode = RetryMode::Exponential;
      }
      return p;
    case OutcomeKind::BalanceUsedUp:
      p.step = StepKind::Retry;
      p.seconds = 60;
      p.mode = RetryMode::Plain;
      p.held_back = true;
      p.failed = true;
      p.drop_token = true;
      p.session = refused(o.text);
      return p;
    case OutcomeKind::RateLimited:
      p.step = StepKind::Retry;
      p.seconds = std::max<std::uint64_t>(o.seconds, 60);
      p.held_back = true;
      if (usable) {
        p.mode = RetryMode::Kept;
        p.keep_session = true;
      } else {
        p.mode = RetryMode::Plain;
        p.failed = true;
        p.drop_token = true;
        p.session = refused(o.text);
      }
      return p;
    case OutcomeKind::NoEndpoint:
    case OutcomeKind::Failed: {
      p.step = StepKind::Retry;
      p.seconds = o.kind == OutcomeKind::NoEndpoint ? 3600 : 60;
      if (usable) {
        p.mode = RetryMode::Kept;
        p.keep_session = true;
      } else {
        p.mode = RetryMode::Exponential;
        p.failed = true;
        p.drop_token = true;
        p.session = error(o.kind == OutcomeKind::NoEndpoint ? "the service has no session endpoint" : o.text);
      }
      return p;
    }
    case OutcomeKind::NoUserToken:
      p.step = StepKind::Retry;
      p.seconds = 60;
      p.mode = RetryMode::Exponential;
      p.failed = true;
      p.drop_token = true;
      p.session = error("no user is signed in to the host");
      return p;
  }
  return p;
}

}  // namespace

ExchangeStep apply_exchange(AuthState& state, const ExchangeOutcome& outcome, std::uint64_t now,
                            std::optional<std::uint64_t> reported_usage, std::atomic<std::uint64_t>& local_usage) {
  const bool usable = state.session.kind == SessionKind::Active && state.session.expires_at > add_sat(now, 60);
  const CredentialKind kind = state.credential_kind.value_or(CredentialKind::ApiKey);
  const std::uint64_t current_expiry = state.session.expires_at;
  const std::uint64_t granted_expiry = add_sat(now, outcome.seconds);
  Plan plan = plan_after_exchange(outcome, usable, kind, granted_expiry);

  if (plan.failed) state.session_granted = false;
  if (plan.drop_token && kind == CredentialKind::ApiKey) state.service_token.reset();

  if (outcome.kind == OutcomeKind::Granted) {
    if (kind == CredentialKind::ApiKey) state.service_token = outcome.service_token;
    const bool same_sid = outcome.sid && state.sid && *outcome.sid == *state.sid;
    if (reported_usage && !same_sid) {
      std::uint64_t current = local_usage.load();
      while (!local_usage.compare_exchange_weak(current, sub_sat(current, *reported_usage))) {
      }
    }
    state.sid = outcome.sid;
    state.session_granted = true;
    state.failure_count = 0;
  }
  if (!plan.keep_session) {
    state.session = plan.session;
    if (plan.session.kind == SessionKind::Refused) state.sid.reset();
  }
  if (outcome.kind == OutcomeKind::NoUserToken) {
    state.sid.reset();
    state.account.reset();
  }

  ExchangeStep step{plan.step, plan.seconds};
  if (plan.step != StepKind::Retry) {
    state.not_before = 0;
    return step;
  }
  const std::uint64_t before_end = sub_sat(current_expiry, add_sat(now, 45));
  if (plan.held_back) {
    if (plan.mode == RetryMode::Kept) step.seconds = std::min(step.seconds, before_end);
    step.seconds = std::max<std::uint64_t>(step.seconds, 10);
    state.not_before = add_sat(now, step.seconds);
  } else if (plan.mode == RetryMode::Kept) {
    step.seconds = std::max<std::uint64_t>(std::min(step.seconds, before_end), 10);
    state.not_before = 0;
  } else {
    const std::uint32_t shift = std::min<std::uint32_t>(state.failure_count, 6);
    const std::uint64_t factor = std::uint64_t{1} << shift;
    std::uint64_t scaled = step.seconds > UINT64_MAX / factor ? 3600 : step.seconds * factor;
    step.seconds = std::min<std::uint64_t>(std::max<std::uint64_t>(scaled, 10), 3600);
    if (state.failure_count != UINT32_MAX) ++state.failure_count;
    state.not_before = 0;
  }
  return step;
}

std::uint64_t renewal_delay(ExchangeStep step) noexcept {
  if (step.kind != StepKind::Renew) return step.seconds;
  const std::uint64_t l = step.seconds;
  std::uint64_t d = std::max<std::uint64_t>(l / 10 * 8 + (l % 10) * 8 / 10, 30);
  d = std::min(d, sub_sat(l, 105));
  d = std::max<std::uint64_t>(d, 10);
  return std::min<std::uint64_t>(d, 21600);
}

void reset_session(AuthState& state) noexcept {
  state.service_token.reset();
  state.sid.reset();
  state.account.reset();
  state.session = ServiceSession{};
  state.failure_count = 0;
  state.not_before = 0;
  state.session_granted = false;
}

std::string_view session_word(const ServiceSession& session, std::uint64_t now) noexcept {
  switch (session.kind) {
    case SessionKind::None: return "none";
    case SessionKind::Active: return now < session.expires_at ? "active" : "expired";
    case SessionKind::Refused: return "refused";
    case SessionKind::Error: return "error";
  }
  return "none";
}

}  // namespace kavrel::auth

#include "engine/auth/sign_in.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/endpoints/endpoints.h"
#include "core/http/api_headers.h"
#include "core/http/client_identity.h"
#include "core/http/upgrade_required.h"
#include "core/log/log.h"
#include "core/records/platform_info.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"
#include "core/version.h"
#include "engine/host/host_hooks.h"
#include "engine/host/runtime_handle.h"
#include "network/http_client.h"

namespace kavrel::auth {

namespace {

constexpr std::string_view kNoTokenAnswer = "the host's token provider did not answer";
constexpr std::string_view kRejected = "the service rejected the session token";

std::mutex& sources_lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<std::weak_ptr<UserTokenSource>>& sources() {
  static auto* v = new std::vector<std::weak_ptr<UserTokenSource>>();
  return *v;
}

std::string session_url() { return host::api_base() + "/api/v1/sdk/session"; }

bool valid_install_id(const std::string& id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "Retry-After" as whole seconds, else 60.
std::uint64_t retry_after_seconds(const http::Response& response) {
  auto value = response.header("Retry-After");
  if (!value || value->empty() || value->size() > 19) return 60;
  std::uint64_t out = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 60;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

std::string refusal_code_of(const http::Response& response) {
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_discarded() && body.is_object()) {
    auto code = body.find("code");
    if (code != body.end() && code->is_string()) return code->get<std::string>();
  }
  return "http_" + std::to_string(response.status);
}

// The 200 reply, or nothing when it carries no session.
std::optional<ExchangeOutcome> granted_from(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto token = doc.find("service_token");
  auto expires = doc.find("expires_in");
  if (token == doc.end() || !token->is_string() || expires == doc.end() || !expires->is_number_unsigned())
    return std::nullopt;
  ExchangeOutcome out;
  out.kind = OutcomeKind::Granted;
  out.service_token = token->get<std::string>();
  const std::uint64_t expires_in = expires->get<std::uint64_t>();
  if (out.service_token.empty() || expires_in == 0) return std::nullopt;
  out.seconds = std::min(expires_in, kMaxSessionSeconds);
  if (auto quota = doc.find("quota"); quota != doc.end()) out.quota_json = quota->dump();
  if (auto sid = doc.find("sid"); sid != doc.end()) {
    if (sid->is_string())
      out.sid = sid->get<std::string>();
    else if (!sid->is_null())
      return std::nullopt;
  }
  return out;
}

// Holds the token-request flag of one request for the user token; clears it at the latest when
// dropped.
struct TokenRequestSlot {
  std::shared_ptr<std::atomic<bool>> flag;
  explicit TokenRequestSlot(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  TokenRequestSlot(TokenRequestSlot&&) noexcept = default;
  TokenRequestSlot& operator=(TokenRequestSlot&&) = delete;
  ~TokenRequestSlot() { clear(); }
  void clear() noexcept {
    if (flag) flag->store(false);
    flag.reset();
  }
};

ExchangeOutcome no_user_token() {
  ExchangeOutcome out;
  out.kind = OutcomeKind::NoUserToken;
  return out;
}

ExchangeOutcome failed(std::string message) {
  ExchangeOutcome out;
  out.kind = OutcomeKind::Failed;
  out.text = std::move(message);
  return out;
}

ExchangeOutcome outcome_of_status(const http::Response& response) {
  ExchangeOutcome out;
  const int status = response.status;
  if (status == 401 || status == 403 || status == 410) {
    out.kind = OutcomeKind::Refused;
    out.text = refusal_code_of(response);
    log::warn("[AUTH] the credential was refused (HTTP {}, {})", status, out.text);
  } else if (status == 402) {
    out.kind = OutcomeKind::BalanceUsedUp;
    out.text = refusal_code_of(response);
    log::warn("[AUTH] the key's balance is used up ({})", out.text);
  } else if (status == 429) {
    out.kind = OutcomeKind::RateLimited;
    out.text = refusal_code_of(response);
    out.seconds = retry_after_seconds(response);
    log::warn("[AUTH] rate limited ({}), asking again in {} s", out.text, out.seconds);
  } else if (status == 404 || status == 426) {
    if (status == 426) http::check_upgrade_required(response);
    out.kind = OutcomeKind::NoEndpoint;
    log::info("[AUTH] the service has no session endpoint");
  } else {
    out = failed("HTTP " + std::to_string(status));
    log::warn("[AUTH] no session: {}", out.text);
  }
  return out;
}

}  // namespace

void register_token_source(const std::shared_ptr<UserTokenSource>& source) {
  std::lock_guard lock(sources_lock());
  auto& list = sources();
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  list.push_back(source);
}

std::shared_ptr<UserTokenSource> current_token_source() {
  std::lock_guard lock(sources_lock());
  auto& list = sources();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (auto s = it->lock(); s && s->is_live()) return s;
  }
  return nullptr;
}

std::string session_request_body(CredentialKind kind, std::string_view credential,
                                 const std::optional<std::string>& app_id,
                                 const std::optional<std::string>& install_id, const std::optional<std::string>& sid,
                                 std::optional<std::uint64_t> usage) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  nlohmann::ordered_json cred = nlohmann::ordered_json::object();
  cred["kind"] = std::string(kind_word(kind));
  if (kind == CredentialKind::ApiKey) cred["value"] = std::string(credential);
  body["credential"] = std::move(cred);
  body["sdk_version"] = std::string(kEngineVersion);
  // The operating system and the processor this build runs on, e.g. "linux-x86_64".
  body["platform"] = platform::info().os_name + "-" + platform::info().arch;
  if (app_id) body["app_id"] = *app_id;
  if (install_id && valid_install_id(*install_id)) body["install_id"] = *install_id;
  if (sid) {
    body["sid"] = *sid;
    if (usage && kind == CredentialKind::ApiKey) body["usage"] = {{"local_recognised_ms", *usage}};
  }
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- SignIn ----

std::shared_ptr<SignIn> SignIn::create(SignInOptions options) {
  return std::shared_ptr<SignIn>(new SignIn(std::move(options)));
}

SignIn::SignIn(SignInOptions options) : options_(std::move(options)) {
  if (!options_.time) options_.time = host::system_time();
}

SignIn& service() {
  static auto* shared = new std::shared_ptr<SignIn>(SignIn::create());
  return **shared;
}

void SignIn::set_time(std::shared_ptr<host::TimeSource> time) {
  std::lock_guard lock(options_lock_);
  options_.time = time ? std::move(time) : host::system_time();
}

void SignIn::set_bounds(std::chrono::milliseconds request_timeout, std::chrono::milliseconds token_wait) {
  std::lock_guard lock(options_lock_);
  options_.request_timeout = request_timeout;
  options_.token_wait = token_wait;
}

std::shared_ptr<host::TimeSource> SignIn::time() const {
  std::lock_guard lock(options_lock_);
  return options_.time;
}

runtime::Runtime* SignIn::rt() const { return options_.runtime ? options_.runtime : host::global(); }

bool SignIn::spawn_task(std::function<boost::asio::awaitable<void>(runtime::CancellationToken)> task) {
  runtime::Runtime* r = rt();
  if (!r) {
    log::error("[AUTH] no task runtime: sign-in work cannot start");
    return false;
  }
  auto handle = r->spawn([task = std::move(task)](runtime::CancellationToken cancel) { return task(std::move(cancel)); });
  std::lock_guard lock(tasks_lock_);
  std::erase_if(tasks_, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
  tasks_.push_back(std::move(handle));
  return true;
}

bool SignIn::end_background_work(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A task that ends may still start another (a stopped re-exchange schedules its retry): take
  // the handles again until none is left.
  for (;;) {
    std::vector<runtime::JoinHandle<void>> running;
    {
      std::lock_guard lock(tasks_lock_);
      running.swap(tasks_);
    }
    std::erase_if(running, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
    if (running.empty()) return true;
    for (const auto& h : running) h.abort();
    for (const auto& h : running) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero() || !h.wait_for(left)) {
        log::warn("[AUTH] background sign-in work did not end within {} ms", bound.count());
        std::lock_guard lock(tasks_lock_);
        for (auto& r : running) tasks_.push_back(std::move(r));
        return false;
      }
    }
  }
}

std::size_t SignIn::background_tasks() const {
  std::lock_guard lock(tasks_lock_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const runtime::JoinHandle<void>& h) { return !h.is_finished(); }));
}

std::shared_ptr<UserTokenSource> SignIn::token_source() const {
  return options_.token_source ? options_.token_source() : current_token_source();
}

AuthState SignIn::state_copy() const {
  std::lock_guard lock(state_lock_);
  return state_;
}

std::optional<CredentialKind> SignIn::credential_kind() const {
  std::lock_guard lock(state_lock_);
  return state_.credential_kind;
}

std::string SignIn::status_json() const {
  const std::uint64_t t = now();
  AuthState s = state_copy();
  nlohmann::json out = nlohmann::json::object();
  out["accepts"] = {"api_key", "oauth"};
  out["credential"] = s.credential_kind ? nlohmann::json(std::string(kind_word(*s.credential_kind))) : nullptr;
  const std::string_view word = session_word(s.session, t);
  out["session"] = std::string(word);
  out["expires_at"] = nullptr;
  out["quota"] = nullptr;
  out["error"] = nullptr;
  if (s.session.kind == SessionKind::Active) {
    out["expires_at"] = s.session.expires_at;
    if (word == "active") out["quota"] = nlohmann::json::parse(s.session.quota_json, nullptr, false);
    if (out["quota"].is_discarded()) out["quota"] = nullptr;
  } else if (s.session.kind == SessionKind::Refused || s.session.kind == SessionKind::Error) {
    out["error"] = s.session.text;
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

StatusSnapshot SignIn::status_snapshot() const {
  const std::uint64_t t = now();
  std::lock_guard lock(state_lock_);
  return StatusSnapshot{std::string(session_word(state_.session, t)), state_.account};
}

std::optional<std::string> SignIn::valid_service_token() const {
  const std::uint64_t t = now();
  std::lock_guard lock(state_lock_);
  if (state_.credential_kind != CredentialKind::ApiKey || state_.session.kind != SessionKind::Active) return std::nullopt;
  if (t >= state_.session.expires_at) return std::nullopt;
  return state_.service_token;
}

void SignIn::emit_auth_changed() {
  const std::string payload = status_json();
  if (options_.emit) {
    options_.emit(events::kAuthChanged, payload);
    return;
  }
  if (auto hooks = host::hooks_registry::current()) hooks->emit_event(events::kAuthChanged, payload);
}

void SignIn::reset_locked() {
  reset_session(state_);
  local_usage_.store(0);
}

bool SignIn::exchange_allowed() const {
  const std::uint64_t t = now();
  std::lock_guard lock(state_lock_);
  return state_.credential_kind && t >= state_.not_before && sub_sat(t, state_.last_attempt) >= 10;
}

bool SignIn::claim_renewal(ExchangeStep step, std::uint64_t generation) {
  if (step.kind == StepKind::Stop) return false;
  if (renewal_slot_.load() == generation) return false;
  renewal_slot_.store(generation);
  return true;
}

void SignIn::start_renewal(ExchangeStep step, std::uint64_t generation) {
  // Every caller claimed the slot under the exchange lock. Writing it again here, outside the
  // lock, could put back an older generation after a newer loop claimed it; once that older loop
  // ended and cleared the slot, the next exchange would start a second loop beside the newer one.
  auto self = shared_from_this();
  (void)spawn_task([self, step, generation](runtime::CancellationToken cancel) {
    return self->renewal_loop(step, generation, std::move(cancel));
  });
}

boost::asio::awaitable<ExchangeStep> SignIn::exchange_session(runtime::CancellationToken cancel) {
  // 1. What to present.
  CredentialKind kind{};
  std::string credential;
  std::optional<std::string> app_id;
  std::optional<std::string> sid;
  bool fresh = false;
  {
    const std::uint64_t t = now();
    std::lock_guard lock(state_lock_);
    state_.last_attempt = t;
    if (!state_.credential_kind || !state_.credential) co_return ExchangeStep{StepKind::Stop, 0};
    kind = *state_.credential_kind;
    credential = *state_.credential;
    app_id = state_.app_id;
    sid = state_.sid;
    fresh = std::exchange(state_.fresh_credential, false);
  }
  std::chrono::milliseconds request_timeout{};
  std::chrono::milliseconds token_wait{};
  {
    std::lock_guard lock(options_lock_);
    request_timeout = options_.request_timeout;
    token_wait = options_.token_wait;
  }

  // 2.-8. The request and its answer; an early outcome skips the rest.
  const std::string url = session_url();
  std::optional<ExchangeOutcome> outcome;
  std::optional<std::string> subject;
  std::optional<std::uint64_t> reported_usage;
  std::string user_token;

  if (kind == CredentialKind::OAuth) {
    std::optional<std::string> answer;
    if (fresh) {
      answer = credential;
    } else if (auto source = token_source(); !source) {
      outcome = no_user_token();
    } else if (!rt()) {
      outcome = failed("no task runtime");
    } else if (token_request_->exchange(true)) {
      outcome = failed(std::string(kNoTokenAnswer));
    } else {
      auto [tx, rx] = runtime::oneshot<std::optional<std::string>>();
      // The flag is cleared when the request ends, also when the source throws or the task never
      // runs: a stuck flag would refuse every later request for the user token. `in_flight` is
      // declared after `tx`, so a dropped task clears the flag before its dropped sender wakes
      // the waiter (members are destroyed in reverse order).
      (void)rt()->spawn_blocking([source, tx = std::move(tx), in_flight = TokenRequestSlot{token_request_}]() mutable {
        auto token = source->current_user_token();
        in_flight.clear();
        (void)tx.send(std::move(token));
      });
      runtime::CancellationToken wait_bound = cancel.child_with_timeout(token_wait);
      auto received = co_await rx.recv(wait_bound);
      if (cancel.is_cancelled()) co_return ExchangeStep{StepKind::Stop, 0};
      if (!received)
        outcome = failed(std::string(kNoTokenAnswer));
      else
        answer = std::move(*received);
    }
    if (!outcome) {
      std::string_view trimmed = answer ? trim_credential(*answer) : std::string_view();
      if (trimmed.empty())
        outcome = no_user_token();
      else
        user_token = std::string(trimmed);
    }
    if (outcome && outcome->kind == OutcomeKind::NoUserToken)
      log::info("[AUTH] the host presents no user token: no exchange");
    else if (outcome)
      log::warn("[AUTH] the host's token provider did not answer: no exchange");
  }

  if (!outcome && session_url() != url) {
    log::info("[AUTH] the API base changed during the exchange: not sent");
    outcome = failed("the API base changed during the exchange");
  }

  if (!outcome && kind == CredentialKind::OAuth) {
    subject = token_subject(user_token);
    std::lock_guard lock(state_lock_);
    if (!state_.account) {
      sid.reset();
    } else if (subject != state_.account) {
      log::info("[AUTH] the host presents another account: its session starts anew");
      state_.sid.reset();
      state_.account.reset();
      state_.session = ServiceSession{};
      state_.session_granted = false;
      sid.reset();
    }
  }

  if (!outcome) {
    if (sid && kind == CredentialKind::ApiKey) reported_usage = local_usage_.load();
    network::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/json");
    if (kind == CredentialKind::OAuth) request.headers.emplace_back("Authorization", "Bearer " + user_token);
    request.body = session_request_body(kind, credential, app_id, http::client_identity().install_id, sid,
                                        reported_usage);
    auto client = network::client_builder().default_headers(http::api_headers()).timeout(request_timeout).build();
    runtime::Runtime* here = rt();
    if (!client || !here) {
      outcome = failed("request failed: " + (client ? std::string("no task runtime") : client.error().message));
      log::warn("[AUTH] no session: {}", outcome->text);
    } else {
      auto sent = co_await client->send_async(*here, std::move(request), cancel.stop_token());
      if (cancel.is_cancelled()) co_return ExchangeStep{StepKind::Stop, 0};
      if (!sent) {
        outcome = failed("request failed: " + sent.error().message);
        log::warn("[AUTH] no session: {}", outcome->text);
      } else if (sent->status == 200) {
        auto granted = granted_from(sent->body);
        if (granted) {
          outcome = std::move(*granted);
        } else {
          outcome = failed("the reply carries no session");
          log::warn("[AUTH] no session: {}", outcome->text);
        }
      } else {
        outcome = outcome_of_status(*sent);
      }
    }
  }

  // 9. Conclude.
  const std::uint64_t t = now();
  std::lock_guard lock(state_lock_);
  ExchangeStep step = apply_exchange(state_, *outcome, t, reported_usage, local_usage_);
  if (kind == CredentialKind::OAuth && outcome->kind == OutcomeKind::Granted) state_.account = subject;
  co_return step;
}

boost::asio::awaitable<std::string> SignIn::set_credential(CredentialKind kind, std::string value,
                                                           std::optional<std::string> app_id) {
  auto guard = co_await exchange_lock_.lock();
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  {
    std::lock_guard lock(state_lock_);
    reset_locked();
    state_.credential_kind = kind;
    state_.credential = std::string(trim_credential(value));
    state_.fresh_credential = kind == CredentialKind::OAuth;
    state_.app_id = std::move(app_id);
  }
  runtime::CancellationToken never;  // the caller waits for this exchange
  ExchangeStep step = co_await exchange_session(never);
  const bool start = claim_renewal(step, generation);
  guard.unlock();
  emit_auth_changed();
  if (start) start_renewal(step, generation);
  co_return status_json();
}

boost::asio::awaitable<std::string> SignIn::clear_credential() {
  auto guard = co_await exchange_lock_.lock();
  generation_.fetch_add(1);
  bool was_set = false;
  {
    std::lock_guard lock(state_lock_);
    was_set = state_.credential_kind.has_value();
    reset_locked();
    state_.credential_kind.reset();
    state_.credential.reset();
    state_.app_id.reset();
    state_.fresh_credential = false;
  }
  guard.unlock();
  if (was_set) emit_auth_changed();
  co_return status_json();
}

void SignIn::release_renewal(std::uint64_t generation) {
  std::uint64_t mine = generation;
  renewal_slot_.compare_exchange_strong(mine, 0);
}

boost::asio::awaitable<void> SignIn::renewal_loop(ExchangeStep step, std::uint64_t generation,
                                                  runtime::CancellationToken cancel) {
  for (;;) {
    const std::uint64_t delay = renewal_delay(step);
    const std::uint64_t wake = add_sat(now(), delay);
    for (std::uint64_t t = now(); t < wake; t = now()) {
      const std::uint64_t piece = std::max<std::uint64_t>(std::min<std::uint64_t>(wake - t, 600), 1);
      auto clock = time();
      auto slept = co_await clock->sleep(std::chrono::seconds(piece), cancel);
      if (!slept && cancel.is_cancelled()) {
        release_renewal(generation);
        co_return;
      }
    }
    auto locked = co_await exchange_lock_.lock(cancel);
    if (!locked) {
      release_renewal(generation);
      co_return;
    }
    auto guard = std::move(*locked);
    if (generation_.load() != generation) {
      release_renewal(generation);
      co_return;
    }
    std::uint64_t remaining = 0;
    {
      const std::uint64_t t = now();
      std::lock_guard lock(state_lock_);
      remaining = sub_sat(state_.not_before, t);
    }
    if (remaining > 0) {
      guard.unlock();
      step = ExchangeStep{StepKind::Retry, remaining};
      continue;
    }
    const StatusSnapshot before = status_snapshot();
    step = co_await exchange_session(cancel);
    if (step.kind == StepKind::Stop) release_renewal(generation);
    guard.unlock();
    if (status_snapshot() != before) emit_auth_changed();
    if (step.kind == StepKind::Stop) co_return;
  }
}

boost::asio::awaitable<void> SignIn::exchange_and_report(runtime::AsyncMutexGuard<ExchangeLockTag> guard,
                                                         runtime::CancellationToken cancel) {
  const std::uint64_t generation = generation_.load();
  const StatusSnapshot before = status_snapshot();
  ExchangeStep step = co_await exchange_session(std::move(cancel));
  const bool start = claim_renewal(step, generation);
  guard.unlock();
  if (status_snapshot() != before) emit_auth_changed();
  if (start) start_renewal(step, generation);
}

boost::asio::awaitable<void> SignIn::reexchange(runtime::CancellationToken cancel) {
  auto locked = co_await exchange_lock_.lock(cancel);
  if (!locked || !exchange_allowed()) co_return;
  co_await exchange_and_report(std::move(*locked), std::move(cancel));
}

boost::asio::awaitable<bool> SignIn::refresh_service_token() {
  auto guard = co_await exchange_lock_.lock();
  if (!credential_kind()) co_return false;
  if (!exchange_allowed()) co_return valid_service_token().has_value();
  runtime::CancellationToken never;  // the caller waits for this exchange
  co_await exchange_and_report(std::move(guard), never);
  co_return valid_service_token().has_value();
}

void SignIn::on_service_token_rejected() {
  {
    std::lock_guard lock(state_lock_);
    if (state_.credential_kind != CredentialKind::ApiKey || !state_.service_token) return;
    state_.service_token.reset();
    state_.session = ServiceSession{SessionKind::Error, "null", 0, std::string(kRejected)};
  }
  emit_auth_changed();
  auto self = shared_from_this();
  (void)spawn_task([self](runtime::CancellationToken cancel) { return self->reexchange(std::move(cancel)); });
}

void SignIn::report_balance_used_up(std::string text) {
  if (credential_kind() != CredentialKind::ApiKey) return;
  auto self = shared_from_this();
  (void)spawn_task([self, text = std::move(text)](runtime::CancellationToken cancel) -> boost::asio::awaitable<void> {
    auto locked = co_await self->exchange_lock_.lock(std::move(cancel));
    if (!locked) co_return;
    auto guard = std::move(*locked);
    ExchangeStep step{};
    {
      const std::uint64_t t = self->now();
      std::lock_guard lock(self->state_lock_);
      if (self->state_.credential_kind != CredentialKind::ApiKey) co_return;
      ExchangeOutcome used_up;
      used_up.kind = OutcomeKind::BalanceUsedUp;
      used_up.text = text;
      step = apply_exchange(self->state_, used_up, t, std::nullopt, self->local_usage_);
    }
    const std::uint64_t generation = self->generation_.fetch_add(1) + 1;
    self->renewal_slot_.store(generation);
    guard.unlock();
    self->emit_auth_changed();
    self->start_renewal(step, generation);
  });
}

void SignIn::on_access_token_changed() {
  if (credential_kind() != CredentialKind::OAuth) return;
  const std::uint64_t generation = generation_.load();
  auto self = shared_from_this();
  (void)spawn_task([self, generation](runtime::CancellationToken cancel) {
    return self->check_host_account(generation, std::move(cancel));
  });
}

boost::asio::awaitable<void> SignIn::check_host_account(std::uint64_t generation, runtime::CancellationToken cancel) {
  auto locked = co_await exchange_lock_.lock(std::move(cancel));
  if (!locked || generation_.load() != generation) co_return;
  std::optional<std::string> token;
  if (auto source = token_source()) token = source->current_user_token();
  if (token) {
    std::string_view trimmed = trim_credential(*token);
    token = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  bool ends = false;
  {
    std::lock_guard lock(state_lock_);
    ends = state_.credential_kind == CredentialKind::OAuth && (state_.session_granted || state_.sid) &&
           (!token || (state_.account && token_subject(*token) != state_.account));
    if (ends) {
      state_.session_granted = false;
      state_.sid.reset();
      state_.account.reset();
      state_.session = ServiceSession{};
    }
  }
  if (ends) {
    log::info("[AUTH] the host presents no token or another account: session ended");
    emit_auth_changed();
  }
}

}  // namespace kavrel::auth

/*
 * Holds the account's token pair and session, renews the pair before it expires and ends the
 * session when the service refuses it for good. Requests for a token go through valid_token(),
 * which returns the held one or calls refresh(); refresh_locked() then lets one exchange run at a
 * time. Token, session and app handle each have their own lock, and none of these is held across
 * an await. Because the pair can change during an await, code compares or re-reads it afterwards.
 * The manager has to be owned by a shared_ptr, since its detached tasks and callbacks take their
 * references from it.
 */
#include "client/auth/token_manager.h"

#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "core/contract/events.h"
#include "core/json/io.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "core/text/base64.h"
#include "network/api_client.h"

namespace kavrel::client::auth {

using namespace std::chrono;

namespace detail {
// The refresh endpoint's answer.
struct RefreshResponse {
  std::string access_token;
  // Absent when the service does not issue a new one; do_refresh_token() then carries the sent
  // token over.
  std::optional<std::string> refresh_token;
  std::string token_type;
};
}  // namespace detail
}  // namespace kavrel::client::auth

KAVREL_JSON_DECLARE(kavrel::client::auth::detail::RefreshResponse);
template <>
struct kavrel::json::Describe<kavrel::client::auth::detail::RefreshResponse> {
  using T = kavrel::client::auth::detail::RefreshResponse;
  static constexpr std::string_view name = "RefreshResponse";
  static constexpr auto fields = std::tuple{field("access_token", &T::access_token).secret(),
                                            field("refresh_token", &T::refresh_token).secret(),
                                            field("token_type", &T::token_type)};
};
KAVREL_JSON_DEFINE(kavrel::client::auth::detail::RefreshResponse);

namespace kavrel::client::auth {

namespace {

// The claims object of an access token, or none.
std::optional<json::Value> claims_of(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(dot + 1);
  // For "h.p.s" the rest is "p.s" and the segment "p". With no second dot, find() gives npos and
  // substr() takes everything that is left, so "h.p" works too. The signature part is not read.
  auto segment = rest.substr(0, rest.find('.'));
  auto bytes = text::decode_base64(segment, text::Base64Alphabet::url_safe);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<std::string> jwt_subject(std::string_view access_token) {
  auto claims = claims_of(access_token);
  if (!claims) return std::nullopt;
  auto it = claims->find("sub");
  // A subject that is not a string, such as a number, counts as missing and is not converted.
  if (it == claims->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

TimePoint token_expiry_or_default(std::string_view access_token, TimePoint now) {
  const TimePoint fallback = now + seconds{3600};
  auto claims = claims_of(access_token);
  if (!claims) return fallback;
  auto it = claims->find("exp");
  // is_number_integer() is true for signed and unsigned values, but not for a fraction such as
  // 1.7e9, which gets the fallback of one hour.
  if (it == claims->end() || !it->is_number_integer()) return fallback;
  // Whole seconds that fit the clock's nanosecond range (about the years 1678 to 2262).
  constexpr std::int64_t kMaxSecs = std::numeric_limits<TimePoint::rep>::max() / 1'000'000'000;
  std::int64_t secs = 0;
  // nlohmann stores non-negative integers as unsigned, so the bound is checked in unsigned
  // arithmetic before the cast; a huge value would otherwise turn negative. With a 64-bit clock
  // the limit is 9223372036, so an "exp" of 1700000000 is accepted, while 1700000000000 gives the
  // fallback.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxSecs)) return fallback;
    secs = static_cast<std::int64_t>(u);
  } else {
    secs = it->get<std::int64_t>();
    if (secs > kMaxSecs || secs < -kMaxSecs) return fallback;
  }
  // A time in the past is returned as it is, which makes the token due for renewal at its first
  // use.
  return TimePoint{} + seconds{secs};
}

TimePoint token_expiry_or_default(std::string_view access_token) {
  return token_expiry_or_default(access_token, system_clock::now());
}

std::string session_webview_json(const UserSession& session) {
  // Declared key order: userId, email, isVerified.
  json::Value user_id = session.user_id;
  json::Value email = session.email;
  // Each value is written by the JSON writer, so quotes and backslashes in it are escaped before
  // it goes into the fixed frame. A value that cannot be written becomes an empty string, which
  // keeps the object well formed for the parse in CloudLoginReply::to_json().
  auto uid = json::dump(user_id);
  auto mail = json::dump(email);
  return fmt::format("{{\"userId\":{},\"email\":{},\"isVerified\":{}}}", uid ? *uid : "\"\"", mail ? *mail : "\"\"",
                     session.verified ? "true" : "false");
}

// ---- construction ----

TokenManager::TokenManager(Options options)
    : api_base_(std::move(options.api_base)),
      client_(options.client ? std::move(*options.client) : http::api_client()),
      credentials_(options.credentials ? std::move(options.credentials) : std::make_shared<CredentialStore>()),
      runtime_(std::move(options.runtime)),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return system_clock::now(); })) {}

TokenManager::~TokenManager() = default;

std::shared_ptr<TokenManager> TokenManager::create(Options options) {
  // Creation through a shared_ptr is required: shared_from_this() in the detached tasks throws
  // std::bad_weak_ptr for an object that no shared_ptr owns.
  return std::shared_ptr<TokenManager>(new TokenManager(std::move(options)));
}

std::shared_ptr<TokenManager> TokenManager::create(std::string api_base, std::shared_ptr<CredentialStore> credentials,
                                                   std::shared_ptr<runtime::Runtime> runtime) {
  Options o;
  o.api_base = std::move(api_base);
  o.credentials = std::move(credentials);
  o.runtime = std::move(runtime);
  return create(std::move(o));
}

std::int64_t TokenManager::now_secs() const {
  // Whole seconds from the injected clock, which therefore also drives the refresh cooldown and
  // backoff.
  return duration_cast<seconds>(clock_().time_since_epoch()).count();
}

// ---- accessors ----

std::optional<UserSession> TokenManager::get_session() const {
  std::shared_lock lock(session_lock_);
  return session_;
}

std::optional<std::string> TokenManager::current_access_token() const {
  std::shared_lock lock(token_lock_);
  if (!token_) return std::nullopt;
  return token_->access_token;
}

std::optional<std::string> TokenManager::current_refresh_token() const {
  std::shared_lock lock(token_lock_);
  if (!token_) return std::nullopt;
  return token_->refresh_token;
}

std::optional<JwtToken> TokenManager::current_token() const {
  // A copy made under the lock. It can be out of date as soon as it is returned, so callers take a
  // new one after an await.
  std::shared_lock lock(token_lock_);
  return token_;
}

void TokenManager::set_token(std::optional<JwtToken> token) {
  std::unique_lock lock(token_lock_);
  token_ = std::move(token);
}

void TokenManager::set_session(std::optional<UserSession> session) {
  std::unique_lock lock(session_lock_);
  session_ = std::move(session);
}

void TokenManager::clear_signed_in() {
  // The two values are cleared under separate locks, token first. A reader in between can see a
  // session without a token, which is why try_restore_session() and
  // store_session_if_still_signed_in() check for both.
  set_token(std::nullopt);
  set_session(std::nullopt);
}

bool TokenManager::store_session_if_still_signed_in(const UserSession& session) {
  // The session lock is held while the token is checked, and it is taken first; code that needs
  // both locks must keep this order or risk a deadlock. If a sign-out clears the token just after
  // the check, its set_session() waits for this lock and then clears the session written here, so
  // no stale session survives.
  std::unique_lock session_guard(session_lock_);
  // The account must be the same as well: a profile read for one user is not written over the
  // session of another who signed in meanwhile.
  if (!session_ || session_->user_id != session.user_id) return false;
  bool has_token = false;
  {
    std::shared_lock token_guard(token_lock_);
    has_token = token_.has_value();
  }
  if (!has_token) return false;
  session_ = session;
  return true;
}

std::function<std::optional<std::string>()> TokenManager::account_id_provider() const {
  // A weak reference, so a callback kept elsewhere does not keep the manager alive; once the
  // manager is gone the callback returns none.
  std::weak_ptr<const TokenManager> weak = weak_from_this();
  return [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    auto session = self->get_session();
    if (!session) return std::nullopt;
    // An id that is empty or made up of blanks counts as none. An id with one other character is
    // returned whole, without trimming.
    for (char c : session->user_id)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return session->user_id;
    return std::nullopt;
  };
}

// ---- app handle and events ----

void TokenManager::set_app_handle(std::shared_ptr<AppHandle> app) {
  std::unique_lock lock(app_lock_);
  app_ = std::move(app);
}

void TokenManager::emit_to_webview(std::string_view name, std::string_view payload_json) const {
  // The shared lock is held while the event is sent, so the handle cannot be replaced during the
  // call. For the same reason emit_all() must not lead back into set_app_handle() on this thread,
  // which would wait for itself.
  std::shared_lock lock(app_lock_);
  if (!app_) {
    KLOG_WARN("Failed to emit '{}': no app handle set", name);
    return;
  }
  auto sent = app_->emit_all(name, payload_json);
  if (!sent) KLOG_WARN("Failed to emit '{}': {}", name, sent.error());
}

void TokenManager::emit_session_expired(std::string_view reason) const {
  std::shared_lock lock(app_lock_);
  if (!app_) {
    KLOG_WARN("Cannot emit session-expired: no app handle set");
    return;
  }
  // Built as a JSON object because the reason is free error text that may contain quotes.
  json::Value payload = json::Value::object();
  payload["reason"] = std::string(reason);
  auto text = json::dump(payload);
  if (!text) {
    KLOG_WARN("Failed to emit session-expired event: {}", text.error().text());
    return;
  }
  auto sent = app_->emit_all(events::kSessionExpired, *text);
  if (!sent) KLOG_WARN("Failed to emit session-expired event: {}", sent.error());
}

void TokenManager::clear_legacy_credentials() const {
  auto cleared = credentials_->clear_login_credentials();
  if (!cleared) KLOG_DEBUG("clear_legacy_credentials: {}", cleared.error().display());
}

// ---- validity and refresh ----

void TokenManager::end_session(const AuthError& error, std::string_view warning) {
  std::optional<JwtToken> held;
  {
    std::unique_lock lock(token_lock_);
    // Taking the token out under the lock lets one of several simultaneous callers receive it; the
    // others find none and stop below. The keychain is therefore cleared and the event sent once.
    // The event goes last, so whoever reacts to it finds the account already signed out.
    held = std::exchange(token_, std::nullopt);
  }
  set_session(std::nullopt);
  if (!held) return;  // ended already (by a request refused at the same time)
  KLOG_WARN("{}", warning);
  (void)credentials_->clear_token();
  emit_session_expired(error.display());
}

boost::asio::awaitable<std::expected<std::string, AuthError>> TokenManager::valid_token() {
  auto token = current_token();
  if (!token) co_return std::unexpected(AuthError::not_authenticated());
  // The fast path makes no request. It applies only while the token outlives the margin; otherwise
  // a renewal is tried first.
  if (now() + kRefreshMargin < token->expires_at) co_return token->access_token;

  auto refreshed = co_await refresh();
  if (refreshed) {
    // refresh() also succeeds without a new pair, after the cooldown or when another caller
    // changed the credentials. The token is therefore read again, and it may be gone after a
    // sign-out.
    auto access = current_access_token();
    if (!access) co_return std::unexpected(AuthError::not_authenticated());
    co_return std::move(*access);
  }
  const AuthError& error = refreshed.error();
  if (!error.is_permanent()) {
    auto held = current_token();
    // The margin pays off here: a token due for renewal is usually not yet expired. With 20
    // seconds left and the service unreachable, the held token is still handed out; at 0 seconds
    // the error is returned.
    if (held && now() < held->expires_at) {
      KLOG_WARN("Token refresh failed ({}), using the current access token until it expires", error.display());
      co_return held->access_token;
    }
    co_return std::unexpected(error);
  }
  // Only a permanent refusal signs the account out. A temporary one has returned above with token
  // and session intact.
  end_session(error, fmt::format("Token refresh failed permanently: {} - clearing token (credentials preserved)",
                                 error.display()));
  co_return std::unexpected(error);
}

boost::asio::awaitable<std::expected<std::string, AuthError>> TokenManager::renew_refused_token(std::string refused) {
  auto held = current_token();
  if (!held) co_return std::unexpected(AuthError::not_authenticated());
  // The caller's request used an older token than the one now held, so the held one is worth
  // trying before any renewal.
  if (held->access_token != refused) co_return held->access_token;  // renewed meanwhile
  KLOG_INFO("[AUTH] the service refused the access token; renewing it once");
  // Moving the expiry to now makes valid_token() skip its fast path, and also closes its fallback
  // to the current token when the renewal fails temporarily. It lifts the backoff in
  // refresh_locked() too, which applies only before expiry.
  expire_token_now(now());
  // A refused renewal ends the session in valid_token.
  auto renewed = co_await valid_token();
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  // The renewal kept the refused token (one had just been made): the service refuses this session.
  if (*renewed == refused) co_return std::unexpected(end_refused_session(refused, 401));
  co_return std::move(*renewed);
}

AuthError TokenManager::end_refused_session(std::string_view renewed, std::uint16_t status) {
  AuthError error =
      AuthError::refresh_failed(fmt::format("the service refused the renewed sign-in ({})", status_text(status)));
  // An empty optional also compares unequal, so a signed-out account returns here. The caller gets
  // the same error either way; the comparison only protects a newer sign-in from being ended by an
  // old refusal.
  if (current_access_token() != renewed) return error;  // signed out or in again meanwhile
  end_session(error, "[AUTH] the service refused the renewed sign-in: signed out (credentials preserved)");
  return error;
}

boost::asio::awaitable<std::expected<void, AuthError>> TokenManager::refresh() {
  // The refresh token is noted before waiting for the lock. refresh_locked() compares it with the
  // held one afterwards to see whether an earlier caller has already replaced it.
  auto sent = current_refresh_token();
  if (!sent) co_return std::unexpected(AuthError::refresh_failed("No refresh token available — user must re-login"));
  auto result = co_await refresh_locked(std::move(*sent));
  co_return result;
}

boost::asio::awaitable<std::expected<void, AuthError>> TokenManager::refresh_locked(std::string sent) {
  // Read before the wait, so a refusal that arrives while this caller queues shows up as a changed
  // count.
  const std::uint64_t refusals_before = refusals_.load();
  auto guard = co_await refresh_lock_.lock();

  const std::int64_t now_s = now_secs();
  const std::int64_t last = last_refresh_.load();
  // A last time below 1 means that no refresh is on record, and now_s >= last ignores the cooldown
  // after the clock was set back: with last at 1000 and now at 990 the refresh goes ahead.
  // Skipping counts as success although the pair stays the same, so callers must compare tokens if
  // they need a new one.
  if (last >= 1 && now_s >= last && now_s - last < kRefreshCooldown.count()) {
    KLOG_DEBUG("refresh: cooldown active ({}s since last refresh), skipping", now_s - last);
    co_return std::expected<void, AuthError>{};
  }
  auto held = current_token();
  // Covers a sign-out, a new sign-in and a rotation during the wait. Sending the old token would
  // be pointless, and success tells the caller to read the held pair again.
  if (!held || !held->refresh_token || *held->refresh_token != sent) {
    KLOG_DEBUG("refresh: token rotated by concurrent caller, skipping network call");
    co_return std::expected<void, AuthError>{};
  }
  const std::int64_t deferred = refresh_deferred_until_.load();
  // The backoff holds only while the access token still works; once it has expired a new attempt
  // is made at once. With the deferral at 1030 and now at 1010, the error reports 20 seconds to
  // wait.
  if (deferred > now_s && now() < held->expires_at)
    co_return std::unexpected(AuthError::refresh_deferred(static_cast<std::uint64_t>(deferred - now_s)));
  // The service refused this refresh token while this caller waited for the one before: it is not
  // asked the same again.
  if (refusals_.load() != refusals_before && refused_refresh_ && refused_refresh_->first == sent)
    co_return std::unexpected(refused_refresh_->second);

  auto language = ui_language_->get();
  auto exchanged = co_await do_refresh_token(sent, language);
  if (!exchanged) {
    const AuthError& error = exchanged.error();
    if (error.is_permanent()) {
      // The refused token is kept next to its error, so queued callers that hold the same token
      // get this answer without a request. Both are written and compared under refresh_lock_.
      refused_refresh_.emplace(sent, error);
      refusals_.fetch_add(1);
    } else {
      // The longer of the default backoff and the wait asked for by the service wins, so a short
      // retry time cannot push the delay below kRefreshBackoff. It is counted from the end of the
      // exchange, not from its start.
      std::int64_t backoff = kRefreshBackoff.count();
      if (error.kind == AuthError::Kind::RateLimited && error.retry_after_secs &&
          *error.retry_after_secs > static_cast<std::uint64_t>(backoff))
        backoff = static_cast<std::int64_t>(*error.retry_after_secs);
      refresh_deferred_until_.store(now_secs() + backoff);
    }
    co_return std::unexpected(error);
  }
  JwtToken fresh = std::move(*exchanged);
  account_language_accepted(jwt_subject(fresh.access_token), language);
  refresh_deferred_until_.store(0);
  KLOG_INFO("Token refreshed via refresh_token");
  {
    std::unique_lock lock(token_lock_);
    // refresh_lock_ does not stop set_token(), so a sign-out or another sign-in may have happened
    // during the exchange. Comparison and assignment share one lock, otherwise a late reply could
    // bring back a pair that was just removed.
    if (!token_ || !token_->refresh_token || *token_->refresh_token != sent) {
      lock.unlock();
      KLOG_INFO("refresh: the credentials changed during the exchange; result dropped");
      co_return std::expected<void, AuthError>{};
    }
    token_ = fresh;
  }
  // The cooldown starts only once a new pair is held; failed and dropped exchanges do not set it.
  last_refresh_.store(now_secs());
  if (!remembered()) co_return std::expected<void, AuthError>{};  // the pair lives in memory only
  // The new pair is already held in memory at this point and stays there even when the keychain
  // write fails and an error is returned.
  auto stored = credentials_->store_token(fresh);
  if (!stored) co_return std::unexpected(AuthError::credential(stored.error().display()));
  co_return std::expected<void, AuthError>{};
}

boost::asio::awaitable<std::expected<JwtToken, AuthError>> TokenManager::do_refresh_token(
    std::string sent, std::optional<std::string> language) {
  json::Value body = json::Value::object();
  body["refresh_token"] = sent;
  body = ui_language::with_field(std::move(body), language);
  auto body_text = json::dump(body);
  if (!body_text) co_return std::unexpected(AuthError::invalid_response(body_text.error().text()));

  network::Request request;
  request.method = "POST";
  request.url = api_base_ + "/api/v1/auth/refresh";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(*body_text);
  auto reply = co_await client_.send_async(*runtime_, std::move(request));
  if (!reply) co_return std::unexpected(AuthError::network(reply.error().message, reply.error().is_timeout()));

  const auto status = static_cast<std::uint16_t>(reply->status);
  if (status >= 200 && status <= 299) {
    auto parsed = json::from_text<detail::RefreshResponse>(reply->body);
    if (!parsed) co_return std::unexpected(AuthError::invalid_response(parsed.error().text()));
    JwtToken fresh;
    fresh.access_token = std::move(parsed->access_token);
    fresh.token_type = std::move(parsed->token_type);
    // If the reply has no refresh token, the sent one is carried over. Without it the next
    // refresh() would fail with "No refresh token available".
    fresh.refresh_token = parsed->refresh_token ? std::move(parsed->refresh_token) : std::optional<std::string>(sent);
    fresh.expires_at = token_expiry_or_default(fresh.access_token, now());
    co_return fresh;
  }
  if (auto transient = transient_status_error(status, reply->headers)) {
    KLOG_WARN("Refresh token request failed: {} ({}), keeping the session", status_text(status), transient->display());
    co_return std::unexpected(std::move(*transient));
  }
  // The reply may echo what was sent: tokens are cut out before the text is logged or shown.
  std::string excerpt = redact_tokens(body_excerpt(*reply), {sent});
  KLOG_WARN("Refresh token request failed: {} - {}", status_text(status), excerpt);
  // These two statuses mean that the refresh token itself was turned down, so they get the
  // refresh_failed kind. Other statuses that are not temporary are reported as an unusable reply.
  if (status == 401 || status == 403)
    co_return std::unexpected(AuthError::refresh_failed(fmt::format("Server returned {}: {}", status_text(status), excerpt)));
  co_return std::unexpected(AuthError::invalid_response(fmt::format("Refresh returned {}: {}", status_text(status), excerpt)));
}

// ---- background refresh ----

boost::asio::awaitable<void> TokenManager::background_refresh_once() {
  auto token = current_token();
  if (!token) co_return;
  // The same margin test as in valid_token(), so an idle program renews at the same point as one
  // that is making requests.
  if (now() + kRefreshMargin < token->expires_at) co_return;
  KLOG_INFO("Background refresh: token expiring soon, refreshing...");
  auto refreshed = co_await refresh();
  if (refreshed) {
    KLOG_INFO("Background refresh: token refreshed successfully");
    co_return;
  }
  const AuthError& error = refreshed.error();
  KLOG_WARN("Background refresh failed: {}", error.display());
  // Only a permanent failure ends the session. After a temporary one the pair stays and the next
  // round tries again.
  if (error.is_permanent())
    end_session(error, "Background refresh: permanent failure, clearing token (credentials preserved)");
}

boost::asio::awaitable<void> TokenManager::background_refresh_loop(std::shared_ptr<TokenManager> self) {
  KLOG_INFO("Background token refresh task started (interval: {}s)", kBackgroundRefreshInterval.count());
  for (;;) {
    // The wait comes first, so the first check happens one full interval after the start. The loop
    // has no exit, and its self parameter keeps the manager alive as long as the task exists.
    co_await runtime::sleep(kBackgroundRefreshInterval);
    co_await self->background_refresh_once();
  }
}

void TokenManager::start_background_refresh() {
  // The shared reference is moved into the coroutine's frame, so the detached task does not depend
  // on the caller. Each call starts another loop.
  auto task = background_refresh_loop(shared_from_this());
  runtime_->spawn(std::move(task)).detach();
}

bool TokenManager::expire_token_now(TimePoint at) {
  std::unique_lock lock(token_lock_);
  if (!token_) return false;
  // Only the expiry changes; both tokens stay, because the refresh token is needed for the
  // renewal. False means that no pair is held.
  token_->expires_at = at;
  return true;
}

boost::asio::awaitable<void> TokenManager::forced_refresh_task(std::shared_ptr<TokenManager> self) {
  // Goes through valid_token() instead of refresh(), so a permanent refusal also ends the session
  // and notifies the webview.
  auto token = co_await self->valid_token();
  if (!token) KLOG_WARN("[AUTH] forced token refresh failed: {}", token.error().display());
}

void TokenManager::force_refresh_detached() {
  // The expiry is moved before this returns, so requests that ask for a token from now on try a
  // renewal too, even before the spawned task has run. When signed out, no task is started.
  if (!expire_token_now(now())) return;
  auto task = forced_refresh_task(shared_from_this());
  runtime_->spawn(std::move(task)).detach();
}

// ---- AccountTokens ----

boost::asio::awaitable<std::expected<void, std::string>> TokenManager::refresh_access_token() {
  // Calls refresh() directly, so the remaining lifetime is not checked and a permanent refusal is
  // returned without ending the session. The cooldown still applies.
  auto refreshed = co_await refresh();
  if (!refreshed) co_return std::unexpected(refreshed.error().display());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::string, std::string>> TokenManager::get_valid_token() {
  auto token = co_await valid_token();
  if (!token) co_return std::unexpected(token.error().display());
  co_return std::move(*token);
}

// ---- PackAccount ----

std::optional<std::string> TokenManager::user_id() const {
  auto session = get_session();
  if (!session) return std::nullopt;
  return session->user_id;
}

boost::asio::awaitable<std::optional<std::string>> TokenManager::access_token() {
  auto token = co_await valid_token();
  // Signed out, refused and temporarily unreachable all come back as none; the reason is not
  // passed on.
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

boost::asio::awaitable<bool> TokenManager::force_refresh() {
  if (!expire_token_now(now())) co_return false;
  auto token = co_await valid_token();
  // True means that a token could be handed out afterwards. During the cooldown that may be the
  // same token as before.
  co_return token.has_value();
}

}  // namespace kavrel::client::auth

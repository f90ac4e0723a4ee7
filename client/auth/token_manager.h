#pragma once
// The application's one owner of the signed-in account: the current token
// pair, the user session, the HTTP client of every account request, the
// keychain store of the pair and the handle through which account events reach
// the webview.
//
// Locks: the token, session and app-handle locks are short synchronous
// read-write locks never held across a wait; when the session lock and the
// token lock are both needed the session lock comes first. Refreshes are
// serialised by an asynchronous lock held across the exchange.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/auth/account_tokens.h"
#include "client/auth/auth_error.h"
#include "client/auth/credential_store.h"
#include "client/auth/pack_account.h"
#include "client/auth/ui_language.h"
#include "core/json/value_fwd.h"
#include "core/runtime/async_mutex.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::client {
class AppHandle;
}

namespace kavrel::client::auth {

// A token counts as expiring when it expires within this time.
inline constexpr std::chrono::seconds kRefreshMargin{300};
// No second refresh within this time of a successful one.
inline constexpr std::chrono::seconds kRefreshCooldown{30};
// Refreshes wait at least this long after a transient failure.
inline constexpr std::chrono::seconds kRefreshBackoff{30};
// The background task's wake-up period.
inline constexpr std::chrono::seconds kBackgroundRefreshInterval{60};
// The account client's limit per request.
inline constexpr std::chrono::seconds kAccountRequestTimeout{30};

// The "sub" claim of an access token (signature not checked), or none.
std::optional<std::string> jwt_subject(std::string_view access_token);
// The "exp" claim as a UTC time, or `now` + 3600 s when it is missing or not a whole number.
TimePoint token_expiry_or_default(std::string_view access_token, TimePoint now);
TimePoint token_expiry_or_default(std::string_view access_token);

// The webview form of a session: {"userId","email","isVerified"} (compact JSON text).
std::string session_webview_json(const UserSession& session);

class TokenManager final : public AccountTokens,
                           public PackAccount,
                           public std::enable_shared_from_this<TokenManager> {
 public:
  using Clock = std::function<TimePoint()>;

  struct Options {
    std::string api_base;                      // the account requests' URLs start with it
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<runtime::Runtime> runtime;  // the requests and the background task run on it
    // The account client; none: http::api_client() (throws "Failed to create HTTP client").
    std::optional<network::Client> client;
    Clock clock;                                // none: the system clock
  };

  static std::shared_ptr<TokenManager> create(Options options);
  // The application's manager: the API client, the system clock.
  static std::shared_ptr<TokenManager> create(std::string api_base, std::shared_ptr<CredentialStore> credentials,
                                              std::shared_ptr<runtime::Runtime> runtime);

  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;
  ~TokenManager() override;

  // ---- accessors ----
  std::optional<UserSession> get_session() const override;
  std::optional<std::string> current_access_token() const override;
  std::optional<std::string> current_refresh_token() const;
  std::optional<JwtToken> current_token() const;

  const std::string& api_base() const noexcept { return api_base_; }
  const network::Client& http_client() const noexcept { return client_; }
  runtime::Runtime& runtime() const noexcept { return *runtime_; }
  const std::shared_ptr<runtime::Runtime>& runtime_ptr() const noexcept { return runtime_; }
  CredentialStore& credentials() const noexcept { return *credentials_; }
  const std::shared_ptr<CredentialStore>& credentials_ptr() const noexcept { return credentials_; }
  UiLanguage& ui_language() const noexcept { return *ui_language_; }
  const std::shared_ptr<UiLanguage>& ui_language_ptr() const noexcept { return ui_language_; }
  TimePoint now() const { return clock_(); }

  // ---- setting the signed-in state (sign-in, restore, adoption, sign-out) ----
  // Each takes its own write lock; they are never held together by these calls.
  void set_token(std::optional<JwtToken> token);
  void set_session(std::optional<UserSession> session);
  // Token then session to none, each under its own write lock.
  void clear_signed_in();
  // Whether the held pair may outlive the application: set by the sign-in from
  // its "remember" choice (true for a restored or adopted sign-in). A refresh
  // stores the new pair in the keychain only while it is set.
  void set_remembered(bool remembered) noexcept { remembered_.store(remembered, std::memory_order_release); }
  bool remembered() const noexcept { return remembered_.load(std::memory_order_acquire); }
  // Held by a sign-in from its first request to its last write, so that two
  // sign-ins (or a sign-in and a sign-out) never interleave.
  runtime::AsyncMutex<std::monostate>& sign_in_lock() noexcept { return sign_in_lock_; }

  // Stores `session` only when the same user is still signed in (same user id,
  // byte for byte, and a token held). True when stored.
  bool store_session_if_still_signed_in(const UserSession& session);

  // ---- the app handle and events ----
  void set_app_handle(std::shared_ptr<AppHandle> app);
  // Emits `payload_json` under `name` to every webview window; a failure is
  // logged at WARN ("Failed to emit '{}': {}"), never returned.
  void emit_to_webview(std::string_view name, std::string_view payload_json) const;
  // "session-expired" with {"reason": reason}.
  void emit_session_expired(std::string_view reason) const;

  // Deletes the keychain item of earlier versions' saved login credentials.
  void clear_legacy_credentials() const;

  // The account-id provider: the session's user id when it is not blank.
  std::function<std::optional<std::string>()> account_id_provider() const;

  // ---- validity and refresh ----
  // The access token, refreshed first when it expires within 300 s. A permanent
  // refresh failure ends the session ("session-expired").
  boost::asio::awaitable<std::expected<std::string, AuthError>> valid_token();
  // Exchanges the refresh token for a new pair (refresh lock, cooldown,
  // back-off, rotation checks). Success includes a refresh found unnecessary.
  boost::asio::awaitable<std::expected<void, AuthError>> refresh();

  // One wake-up of the background refresh (refreshes when the token expires
  // within 300 s; ends the session on a permanent failure).
  boost::asio::awaitable<void> background_refresh_once();
  // Spawns the endless background task (one per call) on the runtime.
  void start_background_refresh();

  // The service answered 401 to a request that carried `refused`, the account's access token: the
  // token is renewed once. The token to send the request with again (another request may have
  // renewed it already); or, when the renewal is refused as well, its error, the player signed out
  // ("session-expired"); or a passing failure of the renewal, the session kept and its token due
  // for renewal.
  boost::asio::awaitable<std::expected<std::string, AuthError>> renew_refused_token(std::string refused);
  // The service refused (`status`) `renewed`, the token a renewal had just given: the player is
  // signed out ("session-expired") unless another token is held by now; the error to answer with.
  AuthError end_refused_session(std::string_view renewed, std::uint16_t status);

  // Sets the current token's expiry to now (the engine rejected it); true when a token was held.
  bool expire_token_now(TimePoint now) override;
  // "sdk-token-invalidated": expires the token and, when one was held, refreshes it in a detached task.
  void force_refresh_detached();

  // ---- AccountTokens ----
  boost::asio::awaitable<std::expected<void, std::string>> refresh_access_token() override;
  boost::asio::awaitable<std::expected<std::string, std::string>> get_valid_token() override;

  // ---- PackAccount ----
  std::optional<std::string> user_id() const override;
  boost::asio::awaitable<std::optional<std::string>> access_token() override;
  boost::asio::awaitable<bool> force_refresh() override;

  // ---- sign-in, profile, restore and language sync (client/auth signin_*, profile*,
  //      restore*, language_sync* files) ----
  // POSTs the login form; the new pair (expiry from the token), or the sign-in's error.
  boost::asio::awaitable<std::expected<JwtToken, AuthError>> do_login(std::string email, std::string password);
  // GET /api/v1/users/me (and identities when not verified) for `access_token`.
  boost::asio::awaitable<std::expected<UserSession, AuthError>> fetch_user_session(std::string access_token);
  // True when the identities reply says "has_trusted_channel": true.
  boost::asio::awaitable<bool> fetch_trusted_channel(std::string access_token);
  // The remembered sign-in taken up: the session, none when nothing usable is stored, or the error.
  boost::asio::awaitable<std::expected<std::optional<UserSession>, AuthError>> try_restore_session();
  // Takes up a pair from the browser sign-in or a registration.
  boost::asio::awaitable<std::expected<UserSession, AuthError>> adopt_external_token(
      std::string access_token, std::optional<std::string> refresh_token, std::string token_type);
  // Re-reads the profile and stores it when the same user is still signed in.
  boost::asio::awaitable<std::expected<UserSession, AuthError>> refresh_session();
  // Clears token and session, the keychain item, the legacy item and the account language binding.
  std::expected<void, AuthError> sign_out();
  void seed_ui_language_from_install();
  // Records that the account of `subject` accepted `code` (nothing when either is none).
  void account_language_accepted(std::optional<std::string> subject, std::optional<std::string> code);
  void schedule_account_language_push(std::uint64_t change_count, std::uint64_t delay_secs);

 private:
  explicit TokenManager(Options options);

  std::int64_t now_secs() const;
  boost::asio::awaitable<std::expected<void, AuthError>> refresh_locked(std::string sent);
  boost::asio::awaitable<std::expected<JwtToken, AuthError>> do_refresh_token(std::string sent,
                                                                              std::optional<std::string> language);
  void end_session(const AuthError& error, std::string_view warning);
  static boost::asio::awaitable<void> background_refresh_loop(std::shared_ptr<TokenManager> self);
  static boost::asio::awaitable<void> forced_refresh_task(std::shared_ptr<TokenManager> self);

  mutable std::shared_mutex token_lock_;
  std::optional<JwtToken> token_;
  mutable std::shared_mutex session_lock_;
  std::optional<UserSession> session_;
  const std::string api_base_;
  network::Client client_;
  std::shared_ptr<CredentialStore> credentials_;
  mutable std::shared_mutex app_lock_;
  std::shared_ptr<AppHandle> app_;
  runtime::AsyncMutex<std::monostate> refresh_lock_;
  // The last refresh token the service refused, and its refusal (under refresh_lock_); the count
  // of such refusals, by which a caller that waited for the lock knows one came meanwhile.
  std::optional<std::pair<std::string, AuthError>> refused_refresh_;
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<std::int64_t> last_refresh_{0};
  std::atomic<std::int64_t> refresh_deferred_until_{0};
  std::shared_ptr<UiLanguage> ui_language_ = std::make_shared<UiLanguage>();
  std::shared_ptr<runtime::Runtime> runtime_;
  Clock clock_;
  std::atomic<bool> remembered_{false};
  runtime::AsyncMutex<std::monostate> sign_in_lock_;
};

}  // namespace kavrel::client::auth

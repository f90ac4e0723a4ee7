// Taking up a stored or handed-over sign-in, re-reading the profile and signing out.
#include <mutex>

#include "client/auth/language_sync.h"
#include "client/auth/token_manager.h"
#include "core/app/privacy.h"
#include "core/log/log.h"

namespace kavrel::client::auth {

boost::asio::awaitable<std::expected<std::optional<UserSession>, AuthError>> TokenManager::try_restore_session() {
  // A sign-in that is under way (or done) is never replaced by the stored pair.
  auto held_lock = co_await sign_in_lock_.lock();
  // Both halves must be present. A session left without a token, or a token without a session,
  // goes on to the keychain instead of being returned as a sign-in.
  if (auto session = get_session(); session && current_token())
    co_return std::optional<UserSession>(std::move(*session));

  auto loaded = credentials_->load_token();
  // A keychain that cannot be read is an error, while one that holds no pair is a normal empty
  // result.
  if (!loaded) co_return std::unexpected(AuthError::credential(loaded.error().display()));
  if (!*loaded) co_return std::optional<UserSession>{};
  JwtToken stored = std::move(**loaded);

  // A pair from the keychain is a remembered one: a refresh stores its successor.
  set_remembered(true);
  // The pair has to be held before refresh() runs: refresh() takes the refresh token from the held
  // pair, and refresh_locked() drops its result when the held pair no longer matches.
  set_token(stored);
  // A token is used as it is only when it outlives the margin; one that expires exactly at now() +
  // kRefreshMargin is already renewed.
  if (!(now() + kRefreshMargin < stored.expires_at)) {
    auto refreshed = co_await refresh();
    if (!refreshed) {
      const AuthError error = refreshed.error();
      set_token(std::nullopt);
      set_remembered(false);
      // A permanent refusal deletes the stored pair and reads as "nothing stored". After any other
      // failure only the memory copy is dropped, so a later restore can try the same pair again.
      if (error.is_permanent()) {
        KLOG_INFO("[AUTH] the stored sign-in can no longer be refreshed; removed");
        (void)credentials_->clear_token();
        co_return std::optional<UserSession>{};
      }
      co_return std::unexpected(error);
    }
  }
  // Read again because refresh() returns no token and may have replaced the pair.
  auto access = current_access_token();
  if (!access) co_return std::optional<UserSession>{};
  auto session = co_await fetch_user_session(*access);
  if (!session && session.error().kind == AuthError::Kind::TokenExpired) {
    // The service no longer accepts the stored token: it is renewed once, and a stored sign-in
    // the service refuses altogether is removed.
    expire_token_now(now());
    auto renewed = co_await refresh();
    if (renewed) {
      access = current_access_token();
      if (access) session = co_await fetch_user_session(*access);
    }
    // There are two ways to be refused: the profile read still ends in TokenExpired after a
    // successful renewal, or the renewal itself fails permanently. For example, a 401, a good
    // renewal and then a timeout is not a refusal, so the keychain keeps the pair and the caller
    // gets the network error.
    const bool refused = renewed ? !session && session.error().kind == AuthError::Kind::TokenExpired
                                 : renewed.error().is_permanent();
    if (refused) {
      KLOG_INFO("[AUTH] the service no longer accepts the stored sign-in; removed");
      set_token(std::nullopt);
      set_remembered(false);
      (void)credentials_->clear_token();
      co_return std::optional<UserSession>{};
    }
    // The renewal's temporary error replaces the first TokenExpired, so the caller learns why the
    // restore stopped.
    if (!renewed) session = std::unexpected(renewed.error());
  }
  if (!session) {
    set_token(std::nullopt);
    set_remembered(false);
    co_return std::unexpected(session.error());
  }
  // Published while the lock is still held, so a restore waiting on it finds session and token at
  // its first check and returns them.
  set_session(*session);
  held_lock.unlock();
  schedule_account_language_push(ui_language_->change_count(), 0);
  co_return std::optional<UserSession>(std::move(*session));
}

boost::asio::awaitable<std::expected<UserSession, AuthError>> TokenManager::adopt_external_token(
    std::string access_token, std::optional<std::string> refresh_token, std::string token_type) {
  auto held_lock = co_await sign_in_lock_.lock();
  JwtToken token;
  token.access_token = std::move(access_token);
  token.token_type = std::move(token_type);
  token.refresh_token = std::move(refresh_token);
  token.expires_at = token_expiry_or_default(token.access_token, now());

  // The profile first: a pair whose account cannot be read is neither kept nor stored.
  auto session = co_await fetch_user_session(token.access_token);
  if (!session) co_return std::unexpected(session.error());

  bool remembered = true;
  // A failed store does not fail the sign-in. It only clears the remembered flag, which makes
  // refresh_locked() keep later pairs in memory as well.
  if (auto stored = credentials_->store_token(token); !stored) {
    KLOG_WARN("[AUTH] the browser sign-in is kept for this run only: {}", stored.error().display());
    (void)credentials_->clear_token();  // never leave an earlier account's pair behind
    remembered = false;
  }
  set_remembered(remembered);
  set_token(token);
  set_session(*session);
  held_lock.unlock();
  KLOG_INFO("[AUTH] browser sign-in taken up for {}", privacy::mask_email(session->email));
  schedule_account_language_push(ui_language_->change_count(), 0);
  co_return std::move(*session);
}

boost::asio::awaitable<std::expected<UserSession, AuthError>> TokenManager::refresh_session() {
  // The sign-in lock is not taken here, so a sign-out or another sign-in can happen during any of
  // the awaits below. The store step at the end checks for that.
  auto token = co_await valid_token();
  if (!token) co_return std::unexpected(token.error());
  auto session = co_await fetch_user_session(*token);
  if (!session && session.error().kind == AuthError::Kind::TokenExpired) {
    // The refused token is passed along so that a pair renewed by someone else meanwhile is used
    // directly. A second TokenExpired, now for the renewed token, ends the session.
    auto renewed = co_await renew_refused_token(*token);
    if (!renewed) co_return std::unexpected(renewed.error());
    session = co_await fetch_user_session(*renewed);
    if (!session && session.error().kind == AuthError::Kind::TokenExpired)
      co_return std::unexpected(end_refused_session(*renewed, 401));
  }
  if (!session) co_return std::unexpected(session.error());
  if (!store_session_if_still_signed_in(*session)) {
    KLOG_INFO("[AUTH] signed out or switched account while the profile was read; not stored");
    co_return std::unexpected(AuthError::not_authenticated());
  }
  co_return std::move(*session);
}

std::expected<void, AuthError> TokenManager::sign_out() {
  // Memory is cleared first, so the account is signed out for the running program even when the
  // keychain fails. Both keychain removals are then tried, and the first error is the one
  // returned.
  clear_signed_in();
  set_remembered(false);
  std::optional<AuthError> first;
  if (auto cleared = credentials_->clear_token(); !cleared)
    first = AuthError::credential(cleared.error().display());
  if (auto legacy = credentials_->clear_login_credentials(); !legacy && !first)
    first = AuthError::credential(legacy.error().display());
  // Reached also after a failed removal, which is why the errors above are collected instead of
  // returned at once.
  ui_language_sync::remember_account_language(*ui_language_, std::nullopt);
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace kavrel::client::auth

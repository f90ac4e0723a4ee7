/*
 * Carries out password sign-in, session restore and sign-out for the webview, keeping all account
 * state in the TokenManager. A sign-in is checked locally, then exchanged for a token pair and a
 * profile under the manager's sign-in lock, and only then held. Follow-ups run after that lock is
 * released and cannot undo the sign-in. A restore shares those follow-ups except the ones reserved
 * for a fresh sign-in. TokenManager::sign_out() takes no lock itself, so the wrapper here takes
 * it.
 */
#include "client/auth/signin_password.h"

#include <nlohmann/json.hpp>

#include "client/auth/token_manager.h"
#include "core/app/privacy.h"
#include "core/log/log.h"

namespace kavrel::client::auth {

namespace {

CloudLoginReply refused(std::string message) { return CloudLoginReply{false, std::nullopt, std::move(message)}; }

// Steps from the login request to holding the new pair, under the sign-in lock.
boost::asio::awaitable<std::expected<UserSession, AuthError>> sign_in_locked(std::shared_ptr<TokenManager> m,
                                                                             std::string email,
                                                                             std::string password, bool remember) {
  // Held until this coroutine finishes, across both requests and the keychain write. do_login()
  // and fetch_user_session() do not take the lock themselves.
  auto guard = co_await m->sign_in_lock().lock();
  auto token = co_await m->do_login(std::move(email), std::move(password));
  if (!token) co_return std::unexpected(token.error());
  // The profile is read with the new token before anything is kept, so a failure here leaves an
  // earlier sign-in in place.
  auto session = co_await m->fetch_user_session(token->access_token);
  if (!session) co_return std::unexpected(session.error());
  if (remember) {
    // The keychain comes before memory: if a pair to be remembered cannot be stored, the sign-in
    // fails while the held token and session are still the old ones.
    if (auto stored = m->credentials().store_token(*token); !stored)
      co_return std::unexpected(AuthError::credential(stored.error().display()));
  } else if (auto cleared = m->credentials().clear_token(); !cleared) {
    // Not fatal for a sign-in that stores nothing, but the earlier pair may survive.
    KLOG_WARN("[AUTH] could not remove the earlier stored sign-in: {}", cleared.error().display());
  }
  // Set before the token, so that a refresh which picks up the new pair already knows whether its
  // successor belongs in the keychain.
  m->set_remembered(remember);
  m->set_token(*token);
  m->set_session(*session);
  co_return std::move(*session);
}

boost::asio::awaitable<void> engine_follow_up(const SignInFollowUps& f, std::string op, json::Value args,
                                              std::string_view failure_format_tag) {
  // The follow-ups and the tag are held by reference across the await, so the caller has to keep
  // them alive until this finishes. The callers here await it directly.
  if (!f.engine_call) {
    KLOG_WARN("{} the engine client is not available", failure_format_tag);
    co_return;
  }
  auto reply = co_await f.engine_call(std::move(op), std::move(args));
  if (!reply) KLOG_WARN("{} {}", failure_format_tag, reply.error());
}

}  // namespace

std::string CloudLoginReply::to_json() const {
  // An ordered object keeps the keys in the order they are written. "user" and "error" are written
  // as null when empty, so the webview finds all three keys in each reply.
  nlohmann::ordered_json out;
  out["success"] = success;
  if (user)
    out["user"] = nlohmann::ordered_json::parse(session_webview_json(*user));
  else
    out["user"] = nullptr;
  out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return out.dump();
}

std::optional<std::string> validate_email(std::string_view email) {
  if (email.empty()) return std::string("Email is required");
  if (email.size() > 254) return std::string("Email is too long");
  const auto at = email.find('@');
  if (at == std::string_view::npos) return std::string("Invalid email format");
  const std::string_view domain = email.substr(at + 1);
  if (at == 0 || domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos)
    return std::string("Invalid email format");
  return std::nullopt;
}

std::optional<std::string> check_password(std::string_view password) {
  if (password.empty()) return std::string("Password is required");
  // size() counts bytes, so four two-byte UTF-8 letters already reach the minimum of 8.
  if (password.size() < 8) return std::string("Password must be at least 8 characters");
  if (password.size() > 128) return std::string("Password is too long");
  return std::nullopt;
}

boost::asio::awaitable<void> run_account_follow_ups(const SignInFollowUps& f, bool fresh_sign_in) {
  // The steps are awaited one after another, so a slow one delays the rest. A missing language or
  // tier hook is logged, while the other two hooks are skipped silently when empty.
  if (f.apply_recognition_languages) {
    auto applying = f.apply_recognition_languages();
    co_await std::move(applying);
  } else {
    KLOG_WARN("[LANG-SWITCH] recognition languages not applied: the settings are not available");
  }
  if (f.account_services) f.account_services();
  if (f.streaming_auto_start) {
    auto auto_start = f.streaming_auto_start();
    co_await std::move(auto_start);
  }
  co_await engine_follow_up(f, "mt.account_connect", json::Value::object(), "[MT] WebSocket account connect failed:");
  if (fresh_sign_in && f.reevaluate_tier) {
    auto reevaluating = f.reevaluate_tier("sign-in", false);
    co_await std::move(reevaluating);
  } else if (fresh_sign_in) {
    KLOG_WARN("[ASR-MODE] tier decision not re-run (sign-in): the engine is not available");
  }
}

boost::asio::awaitable<void> after_fresh_sign_in(const SignInFollowUps& f, std::string method) {
  if (f.auth_succeeded) f.auth_succeeded("login", method);
  if (f.rearm_consent) f.rearm_consent();
  co_await run_account_follow_ups(f, true);
}

boost::asio::awaitable<CloudLoginReply> sign_in_with_password(std::shared_ptr<TokenManager> manager,
                                                              SignInFollowUps f, std::string email,
                                                              std::string password, bool remember) {
  if (f.breadcrumb) f.breadcrumb("auth", "cloud_login");
  // Input refused here returns before any request and does not reach auth_failed, which reports
  // only attempts that went to the manager.
  if (auto message = validate_email(email)) co_return refused(std::move(*message));
  if (auto message = check_password(password)) co_return refused(std::move(*message));
  const std::string masked = privacy::mask_email(email);
  KLOG_INFO("Cloud login attempt for: {}", masked);

  // The address is copied because the failure path still needs it for redaction; the password is
  // not needed again and is moved.
  auto signed_in = co_await sign_in_locked(manager, email, std::move(password), remember);
  if (!signed_in) {
    const std::string text = signed_in.error().display();
    // A refusal's text may quote the address back: the log line carries only its masked form.
    KLOG_WARN("Cloud login failed for {}: {}", masked, redact_tokens(text, {email}));
    if (f.auth_failed) f.auth_failed("login", "email", text);
    co_return refused(text);
  }
  KLOG_INFO("Cloud login successful for: {}", masked);
  // The lock went with sign_in_locked(), so follow-ups that ask the manager for a token do not
  // hold up other sign-ins. The reply still waits for them to finish.
  co_await after_fresh_sign_in(f, "email");
  co_return CloudLoginReply{true, std::move(*signed_in), std::nullopt};
}

boost::asio::awaitable<std::expected<std::optional<UserSession>, std::string>> restore_with_follow_ups(
    std::shared_ptr<TokenManager> manager, SignInFollowUps f) {
  KLOG_INFO("Attempting to restore cloud session");
  auto restored = co_await manager->try_restore_session();
  if (!restored) {
    KLOG_WARN("Failed to restore session: {}", restored.error().display());
    co_return std::unexpected(restored.error().display());
  }
  // Two layers are unwrapped: the outer result holds a failure, the inner optional says whether a
  // session was there to restore.
  if (!*restored) {
    KLOG_DEBUG("No stored session to restore");
    co_return std::optional<UserSession>{};
  }
  KLOG_INFO("Session restored for: {}", privacy::mask_email((*restored)->email));
  co_await run_account_follow_ups(f, false);
  co_return std::move(*restored);
}

boost::asio::awaitable<std::expected<void, std::string>> sign_out_serialised(std::shared_ptr<TokenManager> manager) {
  // Waiting for the lock lets a sign-in under way finish first, so its pair is removed too instead
  // of being stored after the sign-out.
  auto guard = co_await manager->sign_in_lock().lock();
  auto done = manager->sign_out();
  if (!done) co_return std::unexpected(done.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace kavrel::client::auth

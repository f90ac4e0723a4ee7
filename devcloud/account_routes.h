// The account service: password sign-in, token refresh, the profile, the
// sign-in identities and the browser sign-in's authorize pages.
//
//   POST  /api/v1/auth/login                form "username", "password" [, "ui_language"]
//         200 {"access_token", "refresh_token", "token_type": "bearer"}
//         400 {"detail": "LOGIN_BAD_CREDENTIALS"} for a wrong address or password,
//         400 {"detail": "User account is inactive"} for a disabled account,
//         422 {"detail": [{"msg": ...}]} for a form without both fields
//   POST  /api/v1/auth/refresh              JSON {"refresh_token" [, "ui_language"]}
//         200 a new pair; the refresh token sent is spent (rotation), so a
//         second use of it is 401 {"detail": "invalid refresh token"}
//   GET   /api/v1/users/me                  Bearer access token
//         200 {"id", "email", "is_verified", "ui_language"}; 401 without a live token
//   PATCH /api/v1/users/me                  JSON {"ui_language": text}; 200 the profile
//   GET   /api/v1/auth/me/identities        200 {"identities": [{"provider", ...}], "has_trusted_channel"}
//         (a linked Google or Steam identity is a trusted channel)
//   GET   /api/v1/auth/health               200 {"status": "ok", "google": true, "steam": true}
//         (the sign-in methods offered), without an account
//   POST  /api/v1/auth/google/link          Bearer; JSON {"link_ticket"}: a ticket of the
//   POST  /api/v1/auth/steam/link           provider's "link=true" browser flow (or, for
//         Steam, of an unbound Steam identity) links that identity to the account;
//         each ticket is spent by its first use. 200 the identities reply;
//         400 {"detail": "LINK_TICKET_INVALID"} for a ticket not issued, spent,
//         expired or of the other provider; 409 "GOOGLE_ALREADY_LINKED" /
//         "STEAM_ALREADY_LINKED" when the account has one, "STEAM_ACCOUNT_IN_USE"
//         when the Steam identity belongs to another account
//   DELETE /api/v1/auth/google/link         Bearer; unlinks: 200 the identities reply;
//   DELETE /api/v1/auth/steam/link          404 "GOOGLE_NOT_LINKED" / "STEAM_NOT_LINKED";
//         400 "LAST_SIGN_IN_METHOD" when nothing else would sign the account in
//   POST  /api/v1/auth/steam/register       JSON {"link_ticket"} of an unbound Steam
//         identity: a new account (no e-mail address) signed in by it; 200 a pair;
//         400 "LINK_TICKET_INVALID", 409 "STEAM_ACCOUNT_IN_USE"
//   POST  /api/v1/auth/me/email             Bearer; JSON {"email" [, "ui_language"]}: gives an
//         account without an address one (not verified); 200 the profile;
//         400 "EMAIL_ALREADY_SET", 409 "EMAIL_ALREADY_IN_USE", 422 for no address
//   POST  /api/v1/auth/me/verify-email      Bearer; sends the verification mail:
//         200 {"sent": true, "already_verified": false}, or {"sent": false,
//         "already_verified": true} for a verified account; 400 "EMAIL_MISSING"
//   GET   /api/v1/users/me/settings/overlay_studio   Bearer access token
//         200 {"data", "version"} the account's copy; 404 {"detail": "Setting not found"}
//   PUT   /api/v1/users/me/settings/overlay_studio   JSON {["base_version",] "data"}
//         200 {"data", "version"} with the version raised by one (the first copy is 1);
//         409 {"detail": {"current": {"data", "version"}}} when a copy exists and
//         "base_version" is missing or not its version; 422 without "data"
//   GET   /api/v1/auth/google/authorize     302 to the "final_redirect" deep link,
//   GET   /api/v1/auth/steam/authorize      its fragment carrying the tokens of the
//         provider's account and the "state" of the query (with "link=true": a
//         "google_link_ticket" / "steam_link_ticket" instead of tokens; Steam
//         also answers a "steam_link_ticket" with "steam_persona" when the Steam
//         identity signing in belongs to no account, see Options)
//   GET   /api/v1/consent/legal-versions    200 {"tos_version", "privacy_version", "tos_url",
//         "privacy_url"}, without an account
//   GET   /api/v1/consent/preferences       Bearer; 200 the account's consent record
//   POST  /api/v1/consent/accept-legal      Bearer; JSON {"tos_version", "privacy_version",
//         "client"} (each optional): records the accepted versions, 200 the record
//   PATCH /api/v1/consent/preferences       Bearer; JSON {"allow_data_collection",
//         "screen_samples_disclosure_version"} (each optional); 200 the record
//         (a wrongly typed key: 422)
//
// Tokens look like real JWTs (base64url header.payload.signature) with "sub"
// (the account id) and "exp" (seconds since 1970); the service knows every
// token it issued and refuses others and expired ones.
//
// Tests script answers per route: queued answers go out one per request ahead
// of the default behaviour (any status, headers, body, delay or a dropped
// connection), and every request is counted per route.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::account_routes {

inline constexpr const char* kLoginPath = "/api/v1/auth/login";
inline constexpr const char* kRefreshPath = "/api/v1/auth/refresh";
inline constexpr const char* kMePath = "/api/v1/users/me";
inline constexpr const char* kIdentitiesPath = "/api/v1/auth/me/identities";
inline constexpr const char* kGoogleAuthorizePath = "/api/v1/auth/google/authorize";
inline constexpr const char* kSteamAuthorizePath = "/api/v1/auth/steam/authorize";
inline constexpr const char* kHealthPath = "/api/v1/auth/health";
inline constexpr const char* kGoogleLinkPath = "/api/v1/auth/google/link";
inline constexpr const char* kSteamLinkPath = "/api/v1/auth/steam/link";
inline constexpr const char* kSteamRegisterPath = "/api/v1/auth/steam/register";
inline constexpr const char* kAddEmailPath = "/api/v1/auth/me/email";
inline constexpr const char* kVerifyEmailPath = "/api/v1/auth/me/verify-email";
// The persona name of the Steam identities the stand-in's Steam sign-in hands out.
inline constexpr const char* kSteamPersona = "Kavrel Player";
inline constexpr const char* kStudioSettingPath = "/api/v1/users/me/settings/overlay_studio";
inline constexpr const char* kCallbackUrl = "kavrel://auth/callback";
inline constexpr const char* kLegalVersionsPath = "/api/v1/consent/legal-versions";
inline constexpr const char* kConsentPath = "/api/v1/consent/preferences";
inline constexpr const char* kAcceptLegalPath = "/api/v1/consent/accept-legal";
// The versions of the legal documents the stand-in calls current.
inline constexpr const char* kTosVersion = "2026-03-01";
inline constexpr const char* kPrivacyVersion = "2026-03-01";

// The account for trying the application by hand against the stand-in.
inline constexpr const char* kDemoEmail = "demo@kavrel.test";
inline constexpr const char* kDemoPassword = "kavrel-demo-2026";
// The account the browser sign-in (Google and Steam) signs in as by default:
// not verified by e-mail, but with a trusted sign-in channel.
inline constexpr const char* kBrowserEmail = "player@kavrel.test";

struct Account {
  std::string id;
  std::string email;  // empty: the profile carries "email": null
  std::string password;
  bool is_verified = true;
  bool google_linked = false;
  bool active = true;
  std::optional<std::string> ui_language;
  std::optional<std::string> steam_id;  // the linked Steam identity
};

// The demo account, the browser account, and "unverified@kavrel.test" /
// "inactive@kavrel.test" (password "password123" both).
std::vector<Account> default_accounts();

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// "base64url(header).base64url(payload).base64url(signature)"; the payload
// is {"sub": sub, "exp": exp, "typ": kind, "jti": unique}.
std::string make_token(const std::string& sub, std::int64_t exp, const std::string& kind);

class AccountService {
 public:
  struct Options {
    std::vector<Account> accounts = default_accounts();
    std::chrono::seconds access_lifetime{3600};
    // Seconds since 1970; the system clock when empty.
    std::function<std::int64_t()> now;
    std::string browser_email = kBrowserEmail;
    // The Steam browser sign-in (without "link=true") presents a Steam identity
    // that belongs to no account: it answers a link ticket instead of tokens.
    bool steam_identity_unbound = false;
  };

  static std::shared_ptr<AccountService> create(Options options);
  // Creates a service and puts its routes on a running server (replacing the
  // default ones).
  static std::shared_ptr<AccountService> install(Server& server, Options options);
  static std::shared_ptr<AccountService> install(Server& server);

  // Registers the routes of this service through `add`.
  void add_routes(const std::function<void(std::string method, std::string path, Handler handler)>& add);

  // Queues `answer` for the next request of `method` `path` that no earlier
  // queued answer takes.
  void push(const std::string& method, const std::string& path, Response answer);
  // Requests of `method` `path` received so far (scripted ones included).
  std::size_t served(const std::string& method, const std::string& path) const;

  // A fresh pair for the account with that e-mail address (nothing when unknown).
  std::optional<TokenPair> issue(const std::string& email);
  // A copy of the account with that e-mail address.
  std::optional<Account> account(const std::string& email) const;
  // A copy of the account with that id.
  std::optional<Account> account_by_id(const std::string& id) const;
  // A link ticket as the provider's "link=true" browser flow issues it
  // ("google" or "steam"; a Steam ticket names a fresh Steam identity).
  std::string issue_link_ticket(const std::string& provider);
  // Changes the account's stored fields (the id and e-mail address stay).
  bool update(const std::string& email, const std::function<void(Account&)>& change);
  // A per-account setting ("data" and its version).
  struct Setting {
    std::string data_json;  // the stored JSON value as compact text
    std::uint64_t version = 0;
  };
  // The account's copy of the setting `key`, if any.
  std::optional<Setting> setting(const std::string& email, const std::string& key) const;
  // Stores a copy as if another machine had uploaded it.
  bool put_setting(const std::string& email, const std::string& key, Setting copy);

  // Forgets every token issued so far (as a server-side sign-out would).
  void revoke_all();

  struct Impl;

 private:
  explicit AccountService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The default service's routes (the server's start uses it).
void add_routes(const std::function<void(std::string method, std::string path, Handler handler)>& add);

// Canned refusals for scripting.
// 429 {"detail": "Too many requests"}, with "Retry-After: value" when given.
Response rate_limited(std::optional<std::string> retry_after);
// 426 {"detail": {"code": "UPGRADE_REQUIRED"}} with "X-Min-Client-Version" when given.
Response upgrade_required(std::optional<std::string> min_version);
// `status` with {"detail": detail}.
Response detail(int status, const std::string& detail);
// `status` with the body exactly as given, as application/json.
Response raw_json(int status, std::string body);
// A connection closed without an answer after `after`.
Response hang_up(std::chrono::milliseconds after = std::chrono::milliseconds{0});

}  // namespace kavrel::devcloud::account_routes

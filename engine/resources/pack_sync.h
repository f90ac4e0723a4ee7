#pragma once
// The engine's own sync of a game's content packs with the pack service: the
// pack client (the service's API base, the account requests are signed as,
// the packs folder), the report of one sync, and the background sync a game
// change starts, held back by the process's PackSyncGate.
//
// The service lists a game's packs at "GET <api base>/api/v1/packs/<game>"
// (optionally "?langs=en,de"), answering {"game_id", "packs": [PackEntry]}.
// This engine installs no pack itself: the application's pack code installs
// them and writes the pack state. A listed pack that the state already holds
// at its version is "up_to_date"; any other is "unsupported".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/response.h"
#include "core/json/value_fwd.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::resources::packs {

inline constexpr std::string_view kPacksPath = "/api/v1/packs/";
// The longest pack list taken from the service.
inline constexpr std::size_t kMaxPackListBytes = std::size_t{1} << 20;

// Who the pack requests are made for.
class PackAccount {
 public:
  virtual ~PackAccount() = default;
  // The signed-in account's identity; none or empty when it is not known.
  virtual std::optional<std::string> user_id() const = 0;
  // The access token requests are signed with; none when signed out.
  virtual boost::asio::awaitable<std::optional<std::string>> access_token() const = 0;
};

struct PackGet {
  std::string url;
  http::HeaderMap headers;  // added in order, before the authorisation
  std::chrono::milliseconds timeout{15000};
};

class PackClient {
 public:
  PackClient(std::string api_base, std::shared_ptr<const PackAccount> account, std::filesystem::path packs_folder,
             network::Client http);

  const std::string& api_base() const noexcept { return api_base_; }
  const std::shared_ptr<const PackAccount>& account() const noexcept { return account_; }
  const std::filesystem::path& packs_folder() const noexcept { return packs_folder_; }

  // GET with the caller's headers and "Authorization: Bearer <token>" (the token is never logged).
  // A header name that is no HTTP token, a value or token holding CR, LF or NUL, or a URL that is
  // not http(s) fails the request before anything is sent (HttpErrorKind::Build or Url).
  boost::asio::awaitable<std::expected<http::Response, network::HttpError>> authorized_get(
      runtime::Runtime& rt, PackGet request, std::string_view access_token) const;

 private:
  std::string api_base_;
  std::shared_ptr<const PackAccount> account_;
  std::filesystem::path packs_folder_;
  network::Client http_;
};

// The client for `api_base` (trailing "/" removed) over the packs folder of `data_root`; none
// when no HTTP client can be built.
std::shared_ptr<PackClient> pack_client_for_base(std::string_view api_base, std::shared_ptr<const PackAccount> account,
                                                 const std::filesystem::path& data_root);
// The same for the current endpoint set's API base; none without a data root.
std::shared_ptr<PackClient> pack_client_for_endpoints(std::shared_ptr<const PackAccount> account,
                                                      const std::optional<std::filesystem::path>& data_root);

// ---- the report ----

enum class SyncStatus : std::uint8_t {
  Synced, Disabled, SignedOut, Unavailable, NotFound, RateLimited, Untrusted, Refused, Failed
};
std::string_view to_word(SyncStatus status) noexcept;

struct PackOutcome {
  std::string id, key, kind, version;
  std::string outcome;  // "up_to_date", "unsupported", ...
};

struct PackSyncReport {
  std::string game_id;
  SyncStatus status = SyncStatus::Failed;
  std::optional<std::uint64_t> retry_after_s;  // rate_limited
  std::optional<std::string> reason;           // refused, failed
  std::vector<PackOutcome> packs;

  // A report with `status`, no packs, and the game id cleaned for display: C0 and C1 control
  // characters and DEL removed, at most the first 96 characters kept.
  static PackSyncReport without_packs(SyncStatus status, std::string_view game_id);
  // {"game_id", "status", "packs"}, with "retry_after_s" (rate_limited) or "reason" (refused, failed).
  json::Value to_value() const;
};

// Whether the pack state of `packs_folder` holds a pack installed for `subject` (its "sub").
bool is_recorded(const std::filesystem::path& packs_folder, std::string_view subject);

// Asks the service for the game's packs (or "_common", the shared ones) now and reports what it found: signed out without a
// token (nothing asked); not found (404), rate limited (429, with its Retry-After seconds),
// signed out (401), refused (403), unavailable (no connection or 5xx), failed otherwise.
boost::asio::awaitable<PackSyncReport> sync_game_packs(runtime::Runtime& rt, const PackClient& client,
                                                       std::string game_id, std::vector<std::string> languages);

// What a background sync calls when it is done.
struct BackgroundSyncHooks {
  std::vector<std::string> languages;
  // The owned slots as text, for the gate.
  std::vector<std::string> owned_slots;
  bool force = false;
  // After packs were installed: the language models look for new folders.
  std::function<void()> after_install;
  std::function<std::chrono::steady_clock::time_point()> now;  // none: the steady clock
};

// The background sync of a game: for an account with a user id it passes the process's gate
// first (and skips the sync when the gate holds it back) and records the outcome after; logs
// the report ("[PACKS] ...") and answers it (none when the gate held it back).
boost::asio::awaitable<std::optional<PackSyncReport>> background_sync(runtime::Runtime& rt,
                                                                      std::shared_ptr<const PackClient> client,
                                                                      std::string game_id, BackgroundSyncHooks hooks);

}  // namespace kavrel::resources::packs

#pragma once
// Keeps the local overlay studio (the presets store and the configuration's
// studio member) in step with the account's versioned server copy, the user
// setting "overlay_studio".
//
// An upload names the server version it is based on. Offline edits win over a
// newer server version when this machine had already synced with the account;
// edits made where the account never synced lose to an existing server copy
// (and the front end is told with "studio-sync-conflict"); another account
// never inherits the previous account's sync state or presets. Edits are
// uploaded once, push_delay after the last of a burst, and one round runs at
// a time (the store's round lock).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/overlay/config_state.h"
#include "client/overlay/studio_store.h"
#include "core/json/value_fwd.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::network {
class Client;
}
namespace kavrel::client::auth {
class AccountTokens;
}
namespace kavrel::client {
struct RemoteDoc;  // client/records/studio_remote.h
}

namespace kavrel::client::overlay {

inline constexpr const char* kStudioSettingKey = "overlay_studio";
inline constexpr std::chrono::milliseconds kStudioPushDelay{2000};

// What every task of the sync carries (copied into each task).
struct StudioSyncContext {
  std::shared_ptr<OverlayConfigState> config;
  std::shared_ptr<StudioSync> store;
  std::shared_ptr<auth::AccountTokens> tokens;
  // "studio-presets-changed" and "studio-sync-conflict" go to the windows
  // only; the configuration's re-publication goes to the broker as well.
  Publisher publisher;
  std::shared_ptr<runtime::Runtime> runtime;
  // The service API's base URL; empty: the application's endpoint configuration.
  std::function<std::string()> api_base;
  // The service API client; empty: a new http::api_client() per round.
  std::function<network::Client()> http;
  // The debounce of uploads.
  std::chrono::milliseconds push_delay = kStudioPushDelay;
};

// The endpoint: api base + "/api/v1/users/me/settings/overlay_studio".
std::string studio_setting_url(const StudioSyncContext& ctx);

// Marks the local copy dirty for the signed-in account and starts the delayed
// upload (returns at once).
void schedule_push(const StudioSyncContext& ctx);
boost::asio::awaitable<void> push_after_delay(StudioSyncContext ctx, std::uint64_t ticket);
// One round for the signed-in account (the sign-in, restore and launch code start it detached).
boost::asio::awaitable<void> pull_after_auth(StudioSyncContext ctx);
// The caller holds the round lock.
boost::asio::awaitable<void> reconcile_locked(StudioSyncContext ctx, std::string account);
boost::asio::awaitable<void> push_locked(StudioSyncContext ctx, std::string account,
                                         std::optional<std::uint64_t> base);
// Makes the server copy the local state.
void apply_remote(const StudioSyncContext& ctx, const std::string& account, const RemoteDoc& copy);

}  // namespace kavrel::client::overlay

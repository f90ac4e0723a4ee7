#pragma once
// The engine's model and resource manager as the front end reaches it: six
// read-only queries (a resource's path, record and download address, all
// resources, one category, whether the manager exists), the manager's start on
// the application's data folder and API base ("rm_initialize"), the start-up
// resource sync behind "sync_resources_on_startup", and the models panel's
// commands (manifest sync, states, queue, cancel, order, verify, storage use,
// clean-up). Download progress and state changes reach the page as the
// engine's own "resource:" events, which the engine client hands on unchanged.
//
// Every body sends its engine operations through ops::call_op and keeps no
// state; the engine guards its resource table itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"
#include "core/contract/resource_records.h"
#include "core/contract/shared.h"
#include "core/json/io.h"

namespace kavrel::client::engine_client {
class EngineOps;
}

namespace kavrel::commands::resources {

// The resource manager's records (the contract's).
using ops::records::ResourceInfo;
using ops::records::ResourceState;
using ops::records::ManifestSyncSummary;
using ops::records::StorageStats;
using ops::InitializeReply;  // "resource.initialize"

// The optional runtime resources queued by the start-up sync, in order.
inline constexpr std::string_view kOptionalRuntimeResources[] = {"runtime/paddleocr-v6-small"};
// The reason handed to the recognition-tier re-evaluation after a first start.
inline constexpr std::string_view kTierReason = "resource manager initialized";

// What the manager's start needs besides the engine.
struct ResourceStartHooks {
  // The application's data folder or the reason there is none; null: the
  // platform's data folder ($XDG_DATA_HOME/kavrel).
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  // Re-evaluates the recognition tier after the manager was created (reason,
  // notify); failures are its own to log. Null: the re-evaluation is not part
  // of this build, which is logged at debug level.
  std::function<void(std::string_view reason, bool notify)> reevaluate_tier;
};

// Installs (or replaces) the hooks the "rm_initialize" and start-up sync use.
void install_resource_hooks(ResourceStartHooks hooks);
void uninstall_resource_hooks();

// Everything one start or sync works with.
struct ResourceStart {
  std::shared_ptr<client::engine_client::EngineOps> engine;
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  // The API base of the endpoint configuration at the time of the call.
  std::function<std::string()> api_base;
  // {"settings": …} argument of "resource.prefetch_startup", taken when the sync gets there.
  std::function<json::Value()> settings_snapshot;
  std::function<void(std::string_view reason, bool notify)> reevaluate_tier;
};

// The engine commands' context and the installed hooks as a ResourceStart,
// or `command`'s "not available" text when the engine commands are not installed.
std::expected<ResourceStart, std::string> resource_start_for(std::string_view command);

// The platform data folder, or "Failed to get app data dir: {e}".
std::expected<std::filesystem::path, std::string> platform_data_dir();

// Starts the resource manager: true, whether it was created now or existed.
boost::asio::awaitable<std::expected<bool, std::string>> rm_initialize(ResourceStart start);
// Makes sure the manager exists, then refreshes the manifest and prefetches
// (best effort, logged). Only the data folder, "resource.is_initialized" and
// "resource.initialize" can fail it.
boost::asio::awaitable<std::expected<void, std::string>> sync_resources_on_startup(ResourceStart start);

// The start-up sync for Services::sync_resources_on_startup: each call runs
// one sync on `rt` over the context installed at that time and reports its end
// through `done` once.
StartupResourceSync startup_resource_sync(runtime::Runtime& rt);

// Command bodies.
// "rm_get_resource_path" {resourceId}: the path as a JSON string.
boost::asio::awaitable<Outcome> rm_get_resource_path(Call& call);
// "rm_get_resource_info" {resourceId}: one ResourceInfo.
boost::asio::awaitable<Outcome> rm_get_resource_info(Call& call);
// "rm_get_all_resources": the ResourceInfo list, in the engine's order.
boost::asio::awaitable<Outcome> rm_get_all_resources(Call& call);
// "rm_get_resources_by_category" {category}: the ResourceInfo list of one category.
boost::asio::awaitable<Outcome> rm_get_resources_by_category(Call& call);
// "rm_get_download_url" {resourceId}: the address as a JSON string.
boost::asio::awaitable<Outcome> rm_get_download_url(Call& call);
// "rm_is_initialized": true or false.
boost::asio::awaitable<Outcome> rm_is_initialized(Call& call);
// "rm_initialize": true or the error text.
boost::asio::awaitable<Outcome> rm_initialize_command(Call& call);

// The panel's commands, each one engine operation; the engine's errors are
// handed on as to_cmd_error's text, a reply of another shape is refused whole.
// "rm_sync_manifest": the ManifestSyncSummary.
boost::asio::awaitable<Outcome> rm_sync_manifest(Call& call);
// "rm_get_state" {resourceId}: one ResourceState.
boost::asio::awaitable<Outcome> rm_get_state(Call& call);
// "rm_get_all_states": an object from resource id to ResourceState.
boost::asio::awaitable<Outcome> rm_get_all_states(Call& call);
// "rm_queue_download" {resourceId}: the engine's boolean; translation models
// are queued too ("allow_mt": true): this computer's translator is one of the
// models the panel offers.
boost::asio::awaitable<Outcome> rm_queue_download(Call& call);
// "rm_cancel_download" {resourceId}: the engine's boolean.
boost::asio::awaitable<Outcome> rm_cancel_download(Call& call);
// "rm_get_download_order" {resourceIds}: the ids, dependencies first, as the engine orders them.
boost::asio::awaitable<Outcome> rm_get_download_order(Call& call);
// "rm_verify_resource" {resourceId}: the engine's boolean.
boost::asio::awaitable<Outcome> rm_verify_resource(Call& call);
// "rm_get_storage_usage": the StorageStats; a category word the engine should
// not know fails the whole reply.
boost::asio::awaitable<Outcome> rm_get_storage_usage(Call& call);
// "rm_cleanup_unused": the ids whose states were dropped.
boost::asio::awaitable<Outcome> rm_cleanup_unused(Call& call);

}  // namespace kavrel::commands::resources


#include "client/commands/resources/resource_commands.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/config/api_endpoint.h"
#include "client/config/settings.h"
#include "core/contract/enums.h"
#include "core/contract/resource_records.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/text/utf8.h"
#include "platform/paths/paths.h"

namespace kavrel::commands::resources {

namespace {

namespace ec = client::engine_client;

std::mutex g_hooks_lock;
std::shared_ptr<const ResourceStartHooks> g_hooks;

std::shared_ptr<const ResourceStartHooks> hooks() {
  std::lock_guard held(g_hooks_lock);
  return g_hooks;
}

// The engine of the installed engine commands' context, or the command's "not available" text.
std::expected<std::shared_ptr<ec::EngineOps>, std::string> engine_of(const Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return (*ctx)->engine;
}

json::Value resource_id_args(const std::string& id) {
  json::Value args = json::Value::object();
  args["resource_id"] = id;
  return args;
}

template <class T>
Outcome written(const T& value) {
  auto text = json::to_text(value);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

Outcome written_list(const std::vector<ResourceInfo>& list) {
  std::string out = "[";
  for (const auto& info : list) {
    auto text = json::to_text(info);
    if (!text) return std::unexpected(text.error().message);
    if (out.size() > 1) out.push_back(',');
    out += *text;
  }
  out.push_back(']');
  return out;
}

// One query: the operation's reply read as T, or the error text.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> query(Call& call, std::string op, json::Value args) {
  auto engine = engine_of(call);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto calling = ops::call_op<T>(**engine, std::move(op), std::move(args));
  auto reply = co_await std::move(calling);
  co_return reply;
}

}  // namespace

void install_resource_hooks(ResourceStartHooks h) {
  auto installed = std::make_shared<const ResourceStartHooks>(std::move(h));
  std::lock_guard held(g_hooks_lock);
  g_hooks = std::move(installed);
}

void uninstall_resource_hooks() {
  std::shared_ptr<const ResourceStartHooks> gone;
  std::lock_guard held(g_hooks_lock);
  gone = std::exchange(g_hooks, nullptr);
}

std::expected<std::filesystem::path, std::string> platform_data_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::unexpected("Failed to get app data dir: " + paths.error().message());
  return paths->data_dir;
}

std::expected<ResourceStart, std::string> resource_start_for(std::string_view command) {
  auto ctx = engine::engine_context();
  if (!ctx || !ctx->state || !ctx->engine) return std::unexpected(not_available_text(command, engine::kServiceName));
  auto h = hooks();
  ResourceStart start;
  start.engine = ctx->engine;
  if (h && h->data_dir) start.data_dir = h->data_dir;
  if (h && h->reevaluate_tier) start.reevaluate_tier = h->reevaluate_tier;
  std::weak_ptr<client::AppState> weak = ctx->state;
  start.settings_snapshot = [weak]() -> json::Value {
    json::Value args = json::Value::object();
    if (auto state = weak.lock()) args["settings"] = json::to_value(config::engine_settings(state->config_copy()));
    return args;
  };
  return start;
}

boost::asio::awaitable<std::expected<bool, std::string>> rm_initialize(ResourceStart start) {
  auto dir = start.data_dir ? start.data_dir() : platform_data_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  const std::string base_dir = dir->string();
  if (!::kavrel::text::is_valid_utf8(base_dir)) co_return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  const std::string api_base = start.api_base ? start.api_base() : config::endpoints::get_or_init().base_url;

  json::Value args = json::Value::object();
  args["base_dir"] = base_dir;
  args["api_base_url"] = api_base;
  args["timeout_seconds"] = 30;
  args["use_delta_sync"] = true;
  auto calling = ops::call_op<InitializeReply>(*start.engine, "resource.initialize", std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->initialized_now) {
    KLOG_DEBUG("ResourceManager already initialized");
    co_return true;
  }
  KLOG_INFO("ResourceManager initialized");
  auto prefetching = ops::call_op<bool>(*start.engine, "hotword.prefetch_generic", json::Value());
  auto prefetched = co_await std::move(prefetching);
  (void)prefetched;  // best effort: the generic hotwords load on their first use otherwise
  if (start.reevaluate_tier)
    start.reevaluate_tier(kTierReason, true);
  else
    KLOG_DEBUG("recognition tier re-evaluation ({}): no re-evaluation is installed", kTierReason);
  co_return true;
}

boost::asio::awaitable<std::expected<void, std::string>> sync_resources_on_startup(ResourceStart start) {
  auto& engine = *start.engine;
  auto asking = ops::call_op<bool>(engine, "resource.is_initialized", json::Value());
  auto initialized = co_await std::move(asking);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  if (!*initialized) {
    auto starting = rm_initialize(start);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
  }

  auto syncing = ops::call_op<ops::records::ManifestChanges>(engine, "resource.sync_manifest", json::Value());
  auto synced = co_await std::move(syncing);
  if (!synced)
    KLOG_WARN("[STARTUP-SYNC] Manifest sync failed (continuing with cached): {}", synced.error());
  else if (synced->has_changes)
    KLOG_INFO("[STARTUP-SYNC] Manifest synced with changes");

  json::Value snapshot = start.settings_snapshot ? start.settings_snapshot() : json::Value::object();
  auto prefetching = ops::call_op<json::Value>(engine, "resource.prefetch_startup", std::move(snapshot));
  auto prefetched = co_await std::move(prefetching);
  if (!prefetched) KLOG_WARN("[STARTUP-SYNC] Startup prefetch failed: {}", prefetched.error());

  for (std::string_view id : kOptionalRuntimeResources) {
    auto queueing = ops::call_op<std::string>(engine, "resource.prefetch", resource_id_args(std::string(id)));
    auto queued = co_await std::move(queueing);
    if (!queued)
      KLOG_DEBUG("[STARTUP-SYNC] Optional runtime resource not available in manifest: {} ({})", id, queued.error());
    else if (*queued == "queued")
      KLOG_INFO("[STARTUP-SYNC] Queued optional runtime resource: {}", id);
    else
      KLOG_DEBUG("[STARTUP-SYNC] Optional runtime resource already ready/in-progress: {}", id);
  }
  KLOG_INFO("[STARTUP-SYNC] Startup resource sync complete");
  co_return std::expected<void, std::string>{};
}

namespace {

boost::asio::awaitable<void> run_startup_sync(ResourceStart start, StartupSyncDone done) {
  auto syncing = sync_resources_on_startup(std::move(start));
  auto outcome = co_await std::move(syncing);
  done(std::move(outcome));
}

}  // namespace

StartupResourceSync startup_resource_sync(runtime::Runtime& rt) {
  return [&rt](StartupSyncDone done) {
    auto start = resource_start_for("sync_resources_on_startup");
    if (!start) {
      done(std::unexpected(std::move(start.error())));
      return;
    }
    rt.spawn(run_startup_sync(std::move(*start), std::move(done))).detach();
  };
}

boost::asio::awaitable<Outcome> rm_get_resource_path(Call& call) {
  auto id = call.arg<std::string>("resourceId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto asking = query<std::string>(call, "resource.path", resource_id_args(*id));
  auto path = co_await std::move(asking);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return json_string(*path);
}

boost::asio::awaitable<Outcome> rm_get_resource_info(Call& call) {
  auto id = call.arg<std::string>("resourceId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto asking = query<ResourceInfo>(call, "resource.info", resource_id_args(*id));
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return written(*info);
}

boost::asio::awaitable<Outcome> rm_get_all_resources(Call& call) {
  auto asking = query<std::vector<ResourceInfo>>(call, "resource.all", json::Value());
  auto list = co_await std::move(asking);
  if (!list) co_return std::unexpected(std::move(list.error()));
  co_return written_list(*list);
}

boost::asio::awaitable<Outcome> rm_get_resources_by_category(Call& call) {
  auto category = call.arg<std::string>("category");
  if (!category) co_return std::unexpected(std::move(category.error()));
  json::Value args = json::Value::object();
  args["category"] = *category;
  auto asking = query<std::vector<ResourceInfo>>(call, "resource.by_category", std::move(args));
  auto list = co_await std::move(asking);
  if (!list) co_return std::unexpected(std::move(list.error()));
  co_return written_list(*list);
}

boost::asio::awaitable<Outcome> rm_get_download_url(Call& call) {
  auto id = call.arg<std::string>("resourceId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto asking = query<std::string>(call, "resource.download_url", resource_id_args(*id));
  auto url = co_await std::move(asking);
  if (!url) co_return std::unexpected(std::move(url.error()));
  co_return json_string(*url);
}

boost::asio::awaitable<Outcome> rm_is_initialized(Call& call) {
  auto asking = query<bool>(call, "resource.is_initialized", json::Value());
  auto initialized = co_await std::move(asking);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  co_return reply_bool(*initialized);
}

boost::asio::awaitable<Outcome> rm_initialize_command(Call& call) {
  auto start = resource_start_for(call.command());
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto starting = rm_initialize(std::move(*start));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return reply_bool(*started);
}

namespace {

// One query with the payload's "resourceId" as the engine's "resource_id".
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> query_resource(Call& call, std::string op) {
  auto id = call.arg<std::string>("resourceId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto asking = query<T>(call, std::move(op), resource_id_args(*id));
  auto reply = co_await std::move(asking);
  co_return reply;
}

Outcome written_ids(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out.push_back(',');
    out += json_string(id);
  }
  out.push_back(']');
  return out;
}

// The boolean of `op` for the payload's resource id.
boost::asio::awaitable<Outcome> resource_flag(Call& call, std::string op) {
  auto asking = query_resource<bool>(call, std::move(op));
  auto flag = co_await std::move(asking);
  if (!flag) co_return std::unexpected(std::move(flag.error()));
  co_return reply_bool(*flag);
}

}  // namespace

boost::asio::awaitable<Outcome> rm_sync_manifest(Call& call) {
  auto asking = query<ManifestSyncSummary>(call, "resource.sync_manifest", json::Value());
  auto summary = co_await std::move(asking);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  co_return written(*summary);
}

boost::asio::awaitable<Outcome> rm_get_state(Call& call) {
  auto asking = query_resource<ResourceState>(call, "resource.state");
  auto state = co_await std::move(asking);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return written(*state);
}

boost::asio::awaitable<Outcome> rm_get_all_states(Call& call) {
  constexpr std::string_view op = "resource.states";
  auto asking = query<json::Value>(call, std::string(op), json::Value());
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->is_object()) co_return std::unexpected(ops::unexpected_reply_text(op, ops::detail::wrong_kind(*reply, "a map")));
  // Every state is read before anything is written: one unreadable state refuses the whole reply.
  std::vector<std::pair<std::string, ResourceState>> states;
  states.reserve(reply->size());
  for (const auto& [id, value] : reply->items()) {
    auto state = json::from_value<ResourceState>(value);
    if (!state) co_return std::unexpected(ops::unexpected_reply_text(op, ops::detail::describe(state.error())));
    states.emplace_back(id, std::move(*state));
  }
  std::string out = "{";
  for (const auto& [id, state] : states) {
    auto text = json::to_text(state);
    if (!text) co_return std::unexpected(text.error().message);
    if (out.size() > 1) out.push_back(',');
    out += json_string(id);
    out.push_back(':');
    out += *text;
  }
  out.push_back('}');
  co_return out;
}

boost::asio::awaitable<Outcome> rm_queue_download(Call& call) {
  auto id = call.arg<std::string>("resourceId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  json::Value args = resource_id_args(*id);
  args["allow_mt"] = true;
  auto asking = query<bool>(call, "resource.queue_download", std::move(args));
  auto queued = co_await std::move(asking);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return reply_bool(*queued);
}

boost::asio::awaitable<Outcome> rm_cancel_download(Call& call) {
  auto asking = resource_flag(call, "resource.cancel_download");
  co_return co_await std::move(asking);
}

boost::asio::awaitable<Outcome> rm_verify_resource(Call& call) {
  auto asking = resource_flag(call, "resource.verify");
  co_return co_await std::move(asking);
}

boost::asio::awaitable<Outcome> rm_get_download_order(Call& call) {
  auto ids = call.arg<std::vector<std::string>>("resourceIds");
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  json::Value list = json::Value::array();
  for (auto& id : *ids) list.push_back(std::move(id));
  json::Value args = json::Value::object();
  args["resource_ids"] = std::move(list);
  auto asking = query<std::vector<std::string>>(call, "resource.download_order", std::move(args));
  auto order = co_await std::move(asking);
  if (!order) co_return std::unexpected(std::move(order.error()));
  co_return written_ids(*order);
}

boost::asio::awaitable<Outcome> rm_get_storage_usage(Call& call) {
  constexpr std::string_view op = "resource.storage_usage";
  auto asking = query<StorageStats>(call, std::string(op), json::Value());
  auto stats = co_await std::move(asking);
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  for (const auto& [word, bytes] : stats->by_category) {
    (void)bytes;
    auto category = json::from_value<ops::ResourceCategory>(json::Value(word));
    if (!category) co_return std::unexpected(ops::unexpected_reply_text(op, ops::detail::describe(category.error())));
  }
  co_return written(*stats);
}

boost::asio::awaitable<Outcome> rm_cleanup_unused(Call& call) {
  auto asking = query<std::vector<std::string>>(call, "resource.cleanup_unused", json::Value());
  auto removed = co_await std::move(asking);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return written_ids(*removed);
}

}  // namespace kavrel::commands::resources

// The "resource." operations. "resource.initialize" builds the engine's one
// resource manager and runs its start-up work, one initialisation at a time,
// and then puts it into the engine's slot; every operation takes the
// manager's parts out of the slot and releases its lock before it waits for
// the network or the disk, so no operation, model loader or session start
// waits for another's transfer, file read or start-up work.

#include "engine/ops/handlers/resource.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/enums.h"
#include "core/contract/events.h"
#include "core/contract/resource_records.h"
#include "core/contract/shared.h"
#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/auth/token_source.h"
#include "engine/engine.h"
#include "engine/host/event_sink.h"
#include "engine/host/network_monitor.h"
#include "engine/ops/handlers/resource_packs.h"
#include "engine/ops/handlers/resource_records.h"
#include "engine/resources/installed_copies.h"
#include "engine/resources/manifest_fetch.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_error.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_operations.h"
#include "engine/resources/resource_reconcile.h"
#include "engine/session/controller.h"

namespace kavrel::ops::resource {

namespace {

using boost::asio::awaitable;
using resources::ManagerParts;
using resources::ResourceError;
using resources::ResourceManagerSlot;

OpError not_initialized() { return OpError::not_ready(std::string(kNotInitializedText)); }

// Goes through from_resource_error, so a manager that is not initialised is told to the host as
// "not ready" and not as an engine error.
OpResult fail(const ResourceError& error) { return std::unexpected(from_resource_error(error)); }

// The engine's bearer token for the manifest client.
class EngineTokens final : public resources::TokenSource {
 public:
  explicit EngineTokens(std::shared_ptr<auth::HostTokenSource> source) : source_(std::move(source)) {}
  awaitable<std::optional<std::string>> token() override {
    std::optional<std::string> t = co_await source_->access_token();
    co_return t;
  }
  awaitable<bool> refresh() override {
    const bool fresh = co_await source_->refresh();
    co_return fresh;
  }

 private:
  // Shared, so the engine's token source lives as long as the manifest client holds this adapter.
  std::shared_ptr<auth::HostTokenSource> source_;
};

// The engine's sink for the store's events, which also tells the session when a translator
// became installed: the translators of a running session's languages then load at once, not on
// its next line.
class TranslatorInstallWatch final : public host::EventSink {
 public:
  TranslatorInstallWatch(std::shared_ptr<host::EventSink> inner, std::weak_ptr<kavrel::session::SessionController> session)
      : inner_(std::move(inner)), session_(std::move(session)) {}

  void emit(std::string_view name, const json::Value& payload) override {
    // The host's sink gets each event first and unchanged; the checks below only decide whether
    // the session is told as well.
    inner_->emit(name, payload);
    if (name != events::kResourceStateChanged || !payload.is_object()) return;
    const auto id = payload.find("resource_id");
    const auto state = payload.find("new_state");
    // Translator ids start with "mt/". Other resources, and payloads without a text id, end here.
    if (id == payload.end() || !id->is_string() || !id->get_ref<const std::string&>().starts_with("mt/")) return;
    // The new state is itself an object, so the word compared is new_state.state. Steps such as a
    // running download do not reach the session, only "ready" does.
    if (state == payload.end() || !state->is_object() || state->value("state", "") != "ready") return;
    if (auto controller = session_.lock()) controller->translator_installed();
  }
  // Passed through, since whoever holds the wrapper instead of the engine's sink would otherwise
  // lose the synthesis service.
  std::shared_ptr<host::SynthesisHandle> synthesis_service() const override { return inner_->synthesis_service(); }

 private:
  std::shared_ptr<host::EventSink> inner_;
  // Weak, so the manager that holds this sink does not keep a session alive; once the session is
  // gone, events still reach the host.
  std::weak_ptr<kavrel::session::SessionController> session_;
};

// A path as JSON text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.string()); }

// Gives null without an engine. parts_of takes that null and answers with no parts, so a missing
// engine ends as "not initialised" and needs no check of its own in the operations.
std::shared_ptr<ResourceManagerSlot> slot_of(const std::shared_ptr<engine::Engine>& engine) {
  return engine ? engine->resource_slot() : nullptr;
}

// The manager's parts, taken out of the slot under its lock; none while it is empty.
awaitable<std::optional<ManagerParts>> parts_of(const std::shared_ptr<ResourceManagerSlot>& slot) {
  if (!slot) co_return std::nullopt;
  auto guard = co_await slot->lock();
  // A copy, so that the guard can go when this coroutine ends. The caller then works on its own
  // handles and may wait for the network without holding the slot's lock.
  std::optional<ManagerParts> parts = *guard;
  co_return parts;
}

template <class T>
OpResult reply_infos(const std::vector<T>& infos) {
  // Starts as an array, so that no records give [] and not null.
  json::Value out = json::Value::array();
  for (const auto& info : infos) out.push_back(json::to_value(info));
  return reply(std::move(out));
}

// ---- "resource.initialize" ----

awaitable<OpResult> initialize(const json::Value& args, const std::shared_ptr<engine::Engine>& engine) {
  auto read = read_args<ResourceInitializeArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!engine) co_return std::unexpected(OpError::engine("the resource manager needs an engine"));
  // One initialisation at a time; the slot is only looked at here and filled at the end, so
  // the session layer's queries never wait for the start-up work.
  auto starting = co_await engine->resource_start()->lock();
  const auto slot = engine->resource_slot();
  const auto existing = co_await parts_of(slot);
  // A second call changes nothing: its base folder, service address and other settings are not
  // applied, and the reply's false says that this call did not build the manager.
  if (existing) co_return reply(json::to_value(InitializeReply{false}));

  std::string api_base;
  if (read->api_base_url) {
    // An address from the host is checked and the accepted form is used, not the raw text. One
    // that is refused ends the call before anything is built, so the slot stays empty.
    auto accepted = endpoint::validate_api_base(*read->api_base_url);
    if (!accepted) co_return std::unexpected(OpError::invalid_args(std::move(accepted.error())));
    api_base = std::move(*accepted);
  } else {
    api_base = host::api_base();
  }

  resources::ResourceManagerConfig config;
  config.base_dir = read->base_dir;
  config.api_base_url = std::move(api_base);
  config.timeout_seconds = read->timeout_seconds;
  config.use_delta_sync = read->use_delta_sync;
  // Stands in when the engine has no services of its own. It is a local of this coroutine because
  // the reference below is used again after the wait in initialize_manager.
  const resources::ManagerServices no_services;
  const resources::ManagerServices& services = engine->resource_services() ? *engine->resource_services() : no_services;
  auto built = resources::build_manager(std::move(config), engine->runtime(), services);
  if (!built) co_return fail(built.error());
  ManagerParts parts = std::move(*built);

  // The engine's handles: its token for the service, its connectivity and its host.
  if (engine->token_source()) parts.fetcher->set_token_source(std::make_shared<EngineTokens>(engine->token_source()));
  // Token source, network monitor and event sink are all set before initialize_manager runs, so
  // that the start-up work already has them. Set later, the events sent during start-up would miss
  // the host.
  parts.sync->set_network_monitor(engine->network_monitor());
  if (engine->events()) parts.core->set_event_sink(std::make_shared<TranslatorInstallWatch>(engine->events(), engine->session()));

  // On failure the parts are dropped with this coroutine and the slot is still empty, so a later
  // "resource.initialize" can try again from the beginning.
  auto started = co_await resources::initialize_manager(parts, engine->runtime(), services);
  if (!started) co_return fail(started.error());

  {
    // Reached only after the start-up work has succeeded, so whoever finds parts in the slot finds
    // a started manager. The lock is held just for the move, while the start lock is kept until
    // the reply.
    auto guard = co_await slot->lock();
    *guard = std::move(parts);
  }
  KLOG_INFO("[OPS] resource manager initialized");
  co_return reply(json::to_value(InitializeReply{true}));
}

// ---- the operations on an initialised manager ----

awaitable<OpResult> sync_manifest(const ManagerParts& parts) {
  // A manager without a sync part answers with an empty summary, which reads as "no changes" and
  // not as an error.
  if (!parts.sync) co_return reply(json::to_value(ManifestSyncSummary{}));
  auto synced = co_await parts.sync->sync_manifest();
  if (!synced) co_return fail(synced.error());
  // What is installed at an older release than the manifest's is updated now, in the background,
  // with nothing asked of the player. Offline, it stays as it is until a sync reaches the service.
  if (!parts.sync->offline()) {
    // The outcome is dropped on purpose: the sync itself has succeeded, and an update that could
    // not be started must not turn its reply into an error.
    auto updating = resources::download_updates(*parts.core, *parts.urls, parts.engine.get());
    (void)co_await std::move(updating);
  }
  ManifestSyncSummary summary;
  // A sync can succeed with nothing to report; the summary then keeps its defaults. The counts
  // describe the manifest's entries, not what was downloaded.
  if (*synced) {
    summary.has_changes = true;
    summary.added_count = (*synced)->changes.added.size();
    summary.updated_count = (*synced)->changes.updated.size();
    summary.removed_count = (*synced)->changes.removed.size();
  }
  co_return reply(json::to_value(summary));
}

awaitable<OpResult> queue_download(const QueueDownloadArgs& args, const ManagerParts& parts) {
  if (!args.allow_mt) {
    auto info = parts.core->resource_info(args.resource_id);
    // The category decides, not the id's prefix. When no record is found for the id, the request
    // goes on, and download_resource below is left to answer for it.
    if (info && info->category == resources::category_display_name(ops::ResourceCategory::Mt)) {
      json::Value detail = json::Value::object();
      // A fixed word the host can act on without reading the message text. from_acquire_error
      // fills the same field for its errors.
      detail["ui_token"] = "mt_not_allowed";
      co_return std::unexpected(
          OpError::engine("translation-model downloads are not allowed by this host").with_detail(std::move(detail)));
    }
  }
  auto queued = co_await resources::download_resource(*parts.core, *parts.urls, parts.engine.get(), args.resource_id);
  if (!queued) co_return fail(queued.error());
  co_return reply(json::Value(true));
}

awaitable<OpResult> storage_usage(runtime::Runtime& rt, const ManagerParts& parts) {
  auto usage = co_await resources::storage_usage(rt, *parts.core);
  if (!usage) co_return fail(usage.error());
  StorageStats stats;
  stats.total_bytes = usage->total_bytes;
  // Keys are the category words used elsewhere in the operations. A category that is missing from
  // the usage is missing here too, not listed with zero.
  for (const auto& [category, bytes] : usage->by_category) stats.by_category[std::string(ops::to_word(category))] = bytes;
  stats.resource_count = usage->resource_count;
  stats.partial_bytes = usage->partial_bytes;
  co_return reply(json::to_value(stats));
}

// The operations that read one record and then work on the manager's parts.
awaitable<OpResult> on_manager(std::string_view name, const json::Value& args, const std::shared_ptr<engine::Engine>& engine) {
  // Arguments first: a document that does not read fails before the slot is looked at.
  std::optional<ResourceIdArgs> id_args;
  // Each of these is filled only for the names that read it in the chain below, and is
  // dereferenced further down under the same names. A new operation with arguments needs its name
  // in both places, or it would read an empty optional.
  std::optional<QueueDownloadArgs> queue_args;
  std::optional<ResourceIdsArgs> ids_args;
  std::optional<CategoryArgs> category_args;
  const bool takes_id = name == "resource.state" || name == "resource.cancel_download" || name == "resource.verify" ||
                        name == "resource.path" || name == "resource.info" || name == "resource.download_url";
  if (takes_id) {
    auto read = read_args<ResourceIdArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    id_args = std::move(*read);
  } else if (name == "resource.queue_download") {
    auto read = read_args<QueueDownloadArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    queue_args = std::move(*read);
  } else if (name == "resource.download_order") {
    auto read = read_args<ResourceIdsArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    ids_args = std::move(*read);
  } else if (name == "resource.by_category") {
    auto read = read_args<CategoryArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    category_args = std::move(*read);
  }

  // From here on the name's arguments have been read. Bad arguments are therefore reported as such
  // even when there is no manager yet, and only then does the missing manager count.
  const auto slot = slot_of(engine);
  auto held = co_await parts_of(slot);
  if (!held) co_return std::unexpected(not_initialized());
  // parts and core refer into held, which lives in this coroutine until the reply. The manager
  // stays usable through a long wait even if the slot's content changes meanwhile.
  const ManagerParts& parts = *held;
  resources::ResourceManagerCore& core = *parts.core;

  if (name == "resource.sync_manifest") {
    OpResult r = co_await sync_manifest(parts);
    co_return r;
  }
  // What the host is told is installed is on the disk: a copy whose files were removed meanwhile
  // (the data folder deleted while the engine runs) is answered, and kept, as not installed.
  const bool tells_states = name == "resource.state" || name == "resource.states" || name == "resource.info" ||
                            name == "resource.all" || name == "resource.by_category";
  if (tells_states) {
    // Names one resource for "resource.state" and "resource.info", whose check can stay with that
    // id. For the three operations that list several it is empty, which leaves the check
    // unrestricted.
    std::optional<std::string> only;
    if (id_args) only = id_args->resource_id;
    // Has to run before the records are read below, or the reply would still show the old state.
    // Its own result is ignored, so the question is answered in any case.
    auto forgetting = resources::forget_gone_copies(parts, &engine->runtime(), std::move(only));
    (void)co_await std::move(forgetting);
  }
  if (name == "resource.state") co_return reply(json::to_value(core.get_resource(id_args->resource_id)));
  if (name == "resource.states") {
    // An object with the resource ids as keys; without any resource it is {}.
    json::Value out = json::Value::object();
    for (const auto& [id, state] : core.all_states()) out[id] = json::to_value(state);
    co_return reply(std::move(out));
  }
  if (name == "resource.queue_download") {
    OpResult r = co_await queue_download(*queue_args, parts);
    co_return r;
  }
  if (name == "resource.cancel_download") {
    auto cancelled = co_await resources::cancel_download(core, parts.engine.get(), id_args->resource_id);
    if (!cancelled) co_return fail(cancelled.error());
    co_return reply(json::Value(true));
  }
  if (name == "resource.download_order") {
    // Works on the manager's data alone, with no wait. An order that cannot be given is an error,
    // not a shortened list.
    auto order = core.download_order(ids_args->resource_ids);
    if (!order) co_return fail(order.error());
    co_return reply_list(*order);
  }
  if (name == "resource.verify") {
    // A copy that does not pass is an error reply; the answer is never false, so the host has to
    // look at the error.
    auto verified = co_await resources::verify_resource(engine->runtime(), parts.core, id_args->resource_id);
    if (!verified) co_return fail(verified.error());
    co_return reply(json::Value(true));
  }
  if (name == "resource.storage_usage") {
    OpResult r = co_await storage_usage(engine->runtime(), parts);
    co_return r;
  }
  if (name == "resource.cleanup_unused") {
    auto cleaned = co_await resources::cleanup_unused(core);
    if (!cleaned) co_return fail(cleaned.error());
    co_return reply_list(*cleaned);
  }
  if (name == "resource.path") {
    auto path = core.describe_resource(id_args->resource_id);
    if (!path) co_return fail(path.error());
    co_return reply_string(path_text(*path));
  }
  if (name == "resource.info") {
    auto info = core.resource_info(id_args->resource_id);
    if (!info) co_return fail(info.error());
    co_return reply(json::to_value(*info));
  }
  if (name == "resource.all") co_return reply_infos(core.all_resource_infos());
  // category_from_name turns an unknown word into Other, so a misspelt category lists the records
  // of Other and does not fail.
  if (name == "resource.by_category")
    co_return reply_infos(core.resource_infos_in_category(category_from_name(category_args->category)));
  if (name == "resource.download_url") {
    auto url = co_await resources::vetted_download_url(core, *parts.urls, id_args->resource_id);
    if (!url) co_return fail(url.error());
    co_return reply_string(std::move(*url));
  }
  // The names handle sends here each have a branch above. This line answers for a name that is put
  // into kManagerNames without one.
  co_return std::unexpected(OpError::unknown_op(name));
}

awaitable<OpResult> acquire(const json::Value& args, const std::shared_ptr<engine::Engine>& engine) {
  auto read = read_args<AcquireArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!engine) co_return std::unexpected(from_acquire_error(resources::AcquireError::not_initialized()));
  resources::AcquireSpec spec;
  spec.resource_id = read->resource_id;
  // The waits are optional: without them a transfer may stall for 120 seconds, which is 2 minutes,
  // and wait in the queue for at most 1800, which is 30.
  spec.stall_timeout = std::chrono::seconds(read->stall_timeout_secs.value_or(120));
  spec.queue_wait_cap = std::chrono::seconds(read->queue_wait_cap_secs.value_or(1800));
  // The slot itself is handed over, not parts taken from it, so an empty slot is noticed inside
  // acquire and comes back as an AcquireError. That is why this operation does not go through
  // on_manager.
  spec.manager = engine->resource_slot();
  spec.verify_integrity = read->verify_integrity;
  spec.force_redownload = read->force_redownload;
  spec.sync_manifest_if_unknown = read->sync_manifest_if_unknown;
  spec.skip_if_in_flight = read->skip_if_in_flight;
  auto acquired = co_await resources::acquire(std::move(spec));
  if (!acquired) co_return std::unexpected(from_acquire_error(acquired.error()));
  co_return reply(json::to_value(PathReply{path_text(acquired->path)}));
}

awaitable<OpResult> prefetch(const json::Value& args, const std::shared_ptr<engine::Engine>& engine) {
  auto read = read_args<ResourceIdArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!engine) co_return std::unexpected(from_acquire_error(resources::AcquireError::not_initialized()));
  // Waits for the queueing only; the reply says how the request was taken, not that the resource
  // is there. A host that needs the path uses "resource.acquire".
  auto queued = co_await resources::queue_acquire(engine->resource_slot(), read->resource_id);
  if (!queued) co_return std::unexpected(from_acquire_error(queued.error()));
  switch (*queued) {
    case resources::QueueOutcome::Queued: co_return reply_str("queued");
    case resources::QueueOutcome::AlreadyReady: co_return reply_str("already_ready");
    case resources::QueueOutcome::AlreadyInProgress: co_return reply_str("in_progress");
  }
  // Reached only by a value outside the three named outcomes; it also gives the coroutine a reply
  // on every way out.
  co_return reply_str("queued");
}

// The gate to on_manager: handle compares names with this list first, so an unknown name is
// answered as unknown even while no manager exists. The size is written out and has to grow with
// the list, or the build fails.
constexpr std::array<std::string_view, 16> kManagerNames = {
    "resource.sync_manifest",   "resource.state",        "resource.states",         "resource.queue_download",
    "resource.cancel_download", "resource.download_order", "resource.verify",       "resource.storage_usage",
    "resource.cleanup_unused",  "resource.path",         "resource.info",           "resource.all",
    "resource.by_category",     "resource.download_url", "resource.is_initialized", "resource.initialize"};

}  // namespace

ops::ResourceCategory category_from_name(std::string_view text) {
  // Plain ASCII comparisons that do not depend on the locale. With the two loops below, " mt " is
  // looked up as "mt"; blanks inside the word stay.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  // Unknown words become Other, so this function has no error for its callers to handle.
  return ops::resource_category_from_word(text.substr(b, e - b)).value_or(ops::ResourceCategory::Other);
}

OpError from_resource_error(const ResourceError& error) {
  if (error.kind == ResourceError::Kind::NotInitialized) return OpError::not_ready(error.text());
  return OpError::engine(error.text());
}

OpError from_acquire_error(const resources::AcquireError& error) {
  using Kind = resources::AcquireError::Kind;
  // The one kind without a ui_token: it is a "not ready" error, which the host can tell apart by
  // its kind.
  if (error.kind == Kind::NotInitialized) return OpError::not_ready(error.text);
  // The default for the kinds the switch does not name, such as a failed transfer. A missing
  // manifest and an id the manifest does not hold share "not_published".
  std::string_view token = "download_failed";
  switch (error.kind) {
    case Kind::ManifestNotAvailable:
    case Kind::NotFoundInManifest: token = "not_published"; break;
    case Kind::Timeout: token = "timeout"; break;
    case Kind::Incomplete: token = "incomplete"; break;
    default: break;
  }
  json::Value detail = json::Value::object();
  detail["ui_token"] = std::string(token);
  return OpError::engine(error.text).with_detail(std::move(detail));
}

awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine, std::string_view name) {
  if (resource_packs::serves(name)) {
    // engine is moved away here, which is fine only because this branch returns; the branches
    // below still need it.
    OpResult r = co_await resource_packs::handle(args, std::move(engine), name);
    co_return r;
  }
  if (name == "resource.initialize") {
    OpResult r = co_await initialize(args, engine);
    co_return r;
  }
  if (name == "resource.is_initialized") {
    // A running initialisation is waited for.
    if (engine) {
      // The lock is taken just to wait and is released at the end of this block. Looking at the
      // slot before it would answer false for a manager that is about to be ready.
      auto starting = co_await engine->resource_start()->lock();
    }
    const auto slot = slot_of(engine);
    auto held = co_await parts_of(slot);
    // True when the slot holds a manager; without an engine the answer is false and not an error.
    // The arguments are not read.
    co_return reply(json::Value(held.has_value()));
  }
  if (name == "resource.acquire") {
    OpResult r = co_await acquire(args, engine);
    co_return r;
  }
  if (name == "resource.prefetch") {
    OpResult r = co_await prefetch(args, engine);
    co_return r;
  }
  // Needs neither an engine nor a manager, so it is answered at any time.
  if (name == "resource.bundle_still_serving") co_return reply(json::Value(resources::bundle_still_serving()));
  for (const auto known : kManagerNames) {
    if (known == name) {
      // The full name is passed on, since on_manager picks its branch by the same text.
      OpResult r = co_await on_manager(name, args, engine);
      co_return r;
    }
  }
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::resource

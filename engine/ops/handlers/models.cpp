/*
 * Turns a request into a walk over resource ids and asks the engine's manager slot about each one.
 * handle checks the name and the arguments, then passes the request to status, prepare or cancel.
 * prepare first brings up the services that are not there yet, then syncs the manifest, fetches,
 * and ends with the same status walk the other two answer with. A running fetch and a cancel meet
 * in one process-wide counter, not in the slot's lock. Calls from the operations to other handlers
 * go through Ports.
 */
#include "engine/ops/handlers/models.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/engine.h"
#include "engine/models/engine_knowledge.h"
#include "engine/models/roles.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/ops/handlers/mt_services.h"
#include "engine/ops/handlers/resource.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_operations.h"
#include "engine/session/tier/tier_context.h"
#include "platform/paths/paths.h"

namespace kavrel::ops::models {

namespace {

using json::Value;
namespace knowledge = kavrel::models;
namespace records = ops::records;
namespace model_select = kavrel::asr::qwen::model_select;

// handle relies on this list: once the first two names are ruled out it runs cancel without
// another test, so a name added here needs its own branch there.
constexpr std::array<std::string_view, 3> kNames = {"models.status", "models.prepare", "models.cancel"};
constexpr std::string_view kWaitRefused = "`wait` is an argument of models.prepare";
constexpr std::string_view kNoDataFolder = "no per-user data directory on this system";
constexpr auto kStallTimeout = std::chrono::seconds(120);
constexpr auto kQueueWaitCap = std::chrono::seconds(1800);

struct Request {
  std::vector<std::string> capabilities;
  std::vector<std::string> languages;
  bool wait = false;
};

// The arguments and the checked capability list; "wait" only for "models.prepare".
std::expected<Request, OpError> read_request(const Value& args, std::string_view name) {
  // `wait` is refused for the other two operations instead of being ignored. The first failure is
  // the one returned, so a capability list that does not parse hides a misplaced `wait`.
  auto read = read_args<ModelsArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  auto capabilities = knowledge::parse_capabilities(read->capabilities);
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  if (read->wait && name != "models.prepare") return std::unexpected(OpError::invalid_args(std::string(kWaitRefused)));
  return Request{std::move(*capabilities), std::move(read->languages), read->wait};
}

std::shared_ptr<resources::ResourceManagerSlot> slot_of(const std::shared_ptr<engine::Engine>& engine) {
  return engine ? engine->resource_slot() : nullptr;
}

// Adds one resource, by its state (none: no manager, or no record), to the capability's counts.
void count(CapabilityStatus& status, const std::optional<records::ResourceState>& state, bool present) {
  // No state is folded into index 0, so a resource without a record is counted like an unknown
  // one. `present` can raise the result: a folder on disk counts as installed even when the record
  // says error, available or unknown.
  const std::size_t kind = state ? state->index() : 0;
  using Downloading = records::StateDownloading;
  switch (kind) {
    case 5:  // ready
    case 6:  // outdated
      ++status.installed;
      return;
    case 3: {
      // The byte totals grow here alone, so pending and verifying packs raise `downloading`
      // without adding bytes. Two packs, one at 40 of 100 bytes and one pending, give downloading
      // 2 and 40 of 100.
      const auto& d = std::get<Downloading>(*state);
      ++status.downloading;
      status.bytes_done += d.downloaded_bytes;
      status.bytes_total += d.total_bytes;
      return;
    }
    case 2:  // pending
    case 4:  // verifying
      ++status.downloading;
      return;
    case 7:  // error
      ++(present ? status.installed : status.failed);
      return;
    // An available resource that is not on disk goes into no count, so the counts may add up to
    // less than `packs`.
    case 1:  // available
      if (present) ++status.installed;
      return;
    default:  // unknown
      ++(present ? status.installed : status.unavailable);
      return;
  }
}
// The switch works on bare variant indices, and std::get in case 3 throws if index 3 is another
// type. Changing the order of ResourceState's alternatives means changing the case numbers too.
static_assert(std::is_same_v<std::variant_alternative_t<3, records::ResourceState>, records::StateDownloading>);
static_assert(std::is_same_v<std::variant_alternative_t<7, records::ResourceState>, records::StateError>);

}  // namespace

boost::asio::awaitable<ModelsStatus> status(std::shared_ptr<resources::ResourceManagerSlot> slot,
                                            std::vector<std::string> capabilities, std::vector<std::string> languages,
                                            Ports ports) {
  ModelsStatus out;
  std::optional<resources::ManagerParts> parts;
  std::optional<resources::ResourceManagerSlot::Guard> held;
  // The guard sits in an optional declared outside the `if`, so the lock lasts through the loop
  // below and is dropped by held.reset() before the reply. The slot may be null or hold an empty
  // optional; in both cases `parts` stays empty and the disk test alone decides the counts.
  if (slot) {
    held.emplace(co_await slot->lock());
    if (**held) parts = ***held;
  }
  out.initialized = parts.has_value();
  for (const std::string& capability : capabilities) {
    CapabilityStatus c;
    for (const std::string& id : knowledge::resources_for(capability, languages)) {
      ++c.packs;
      std::optional<records::ResourceState> state;
      if (parts && parts->core) state = parts->core->get_resource(id);
      const bool present = ports.present_on_disk && ports.present_on_disk(id);
      count(c, state, present);
    }
    // A capability that needs no resources for these languages has 0 == 0 and is ready. With 3
    // packs and 2 installed it is not, whatever state the third one is in.
    c.ready = c.installed == c.packs;
    if (capability == "speech" && ports.local_model_state) c.local_model = ports.local_model_state();
    out.capabilities[capability] = std::move(c);
  }
  held.reset();
  co_return out;
}

boost::asio::awaitable<void> fetch(std::shared_ptr<resources::ResourceManagerSlot> slot,
                                   std::vector<std::string> capabilities, std::vector<std::string> languages,
                                   bool wait) {
  // Remembered before the loop and compared before every resource: if it was 4 and a cancel makes
  // it 5, the loop ends there. The test is not tied to capabilities, so a cancel for one set also
  // ends a fetch for another. A resource already being awaited is not interrupted by this check.
  const std::uint64_t generation = cancel_generation().load(std::memory_order_acquire);
  if (!slot) co_return;
  for (const std::string& capability : capabilities) {
    for (const std::string& id : knowledge::resources_for(capability, languages)) {
      if (cancel_generation().load(std::memory_order_acquire) != generation) co_return;
      if (wait) {
        resources::AcquireSpec spec;
        spec.resource_id = id;
        spec.stall_timeout = kStallTimeout;
        spec.queue_wait_cap = kQueueWaitCap;
        spec.manager = slot;
        spec.sync_manifest_if_unknown = true;
        auto got = co_await resources::acquire(std::move(spec));
        if (!got) log::warn("[OPS] models.prepare: a pack did not install: {}", got.error().text);
      } else {
        auto queued = co_await resources::queue_acquire(slot, id);
        if (!queued) log::warn("[OPS] models.prepare: a pack was not queued: {}", queued.error().text);
      }
    }
  }
}

boost::asio::awaitable<std::uint64_t> cancel_downloads(std::shared_ptr<resources::ResourceManagerSlot> slot,
                                                       std::vector<std::string> capabilities,
                                                       std::vector<std::string> languages) {
  // Advanced before the slot is looked at, so a running fetch stops even if there is no manager
  // here, and does not go on to the next resource once the current one is cancelled below.
  cancel_generation().fetch_add(1, std::memory_order_acq_rel);
  std::uint64_t cancelled = 0;
  if (!slot) co_return cancelled;
  auto held = co_await slot->lock();
  if (!held->has_value() || !(*held)->core) co_return cancelled;
  resources::ManagerParts& parts = **held;
  for (const std::string& capability : capabilities) {
    for (const std::string& id : knowledge::resources_for(capability, languages)) {
      const records::ResourceState state = parts.core->get_resource(id);
      if (!std::holds_alternative<records::StatePending>(state) &&
          !std::holds_alternative<records::StateDownloading>(state))
        continue;
      // The slot stays locked across this wait, so `parts`, a reference into it, stays valid for
      // the whole loop.
      auto done = co_await resources::cancel_download(*parts.core, parts.engine.get(), id);
      if (done) ++cancelled;
    }
  }
  co_return cancelled;
}

namespace {

// The resource manager, the hotword dictionaries and the translation router, each initialised
// unless it already is.
boost::asio::awaitable<std::expected<void, OpError>> prepare_services(const std::shared_ptr<engine::Engine>& engine,
                                                                      const Ports& ports) {
  // A missing folder is an error just when the manager still has to be created; with a manager in
  // place it merely skips the dictionaries.
  const std::optional<std::filesystem::path> folder = ports.data_folder ? ports.data_folder() : std::nullopt;
  bool manager_ready = false;
  if (auto slot = slot_of(engine)) {
    // The guard ends with this block, so the slot is unlocked before the initialize handler, which
    // gets the same engine, is awaited.
    auto held = co_await slot->lock();
    manager_ready = held->has_value();
  }
  if (!manager_ready) {
    if (!folder) co_return std::unexpected(OpError::engine(std::string(kNoDataFolder)));
    const Value init = {{"base_dir", folder->string()}};
    OpResult done = co_await ports.resource(init, engine, "resource.initialize");
    if (!done) co_return std::unexpected(std::move(done.error()));
  }

  if (folder && ports.hotword) {
    bool dictionaries_ready = false;
    if (engine && engine->hotwords()) {
      auto held = co_await engine->hotwords()->lock();
      dictionaries_ready = *held != nullptr;
    }
    if (!dictionaries_ready) {
      const Value init = {{"dict_dir", (*folder / "hotwords").string()}};
      OpResult done = co_await ports.hotword(init, engine, "hotword.initialize");
      if (!done) co_return std::unexpected(std::move(done.error()));
    }
  }

  bool router_ready = false;
  if (engine && engine->mt()) router_ready = engine->mt()->router.read([](const auto& router) { return router != nullptr; });
  if (!router_ready) {
    const Value none = nullptr;
    OpResult done = co_await ports.mt(none, engine, "mt.init");
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return std::expected<void, OpError>{};
}

boost::asio::awaitable<OpResult> prepare(const std::shared_ptr<engine::Engine>& engine, const Request& request,
                                         const Ports& ports) {
  // Failure to set up a service ends the operation, but after that point problems are not returned
  // as errors: the manifest sync's result is dropped and fetch logs its failures. The caller
  // learns how it went from the counts in the reply.
  auto ready = co_await prepare_services(engine, ports);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const Value none = nullptr;
  (void)co_await ports.resource(none, engine, "resource.sync_manifest");

  co_await fetch(slot_of(engine), request.capabilities, request.languages, request.wait);
  co_return reply(co_await status(slot_of(engine), request.capabilities, request.languages, ports));
}

boost::asio::awaitable<OpResult> cancel(const std::shared_ptr<engine::Engine>& engine, const Request& request,
                                        const Ports& ports) {
  const std::uint64_t cancelled = co_await cancel_downloads(slot_of(engine), request.capabilities, request.languages);
  ModelsStatus out = co_await status(slot_of(engine), request.capabilities, request.languages, ports);
  out.cancelled = cancelled;
  co_return reply(out);
}

std::optional<std::filesystem::path> process_data_folder() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths || paths->data_dir.empty()) return std::nullopt;
  return paths->data_dir;
}

bool present_in_storage(std::string_view id) {
  const auto dirs = model_select::storage_dirs();
  return dirs && knowledge::resource_present(*dirs, id);
}

std::string local_model_now() {
  knowledge::LocalModelFacts facts;
  facts.usable_model_installed = model_select::preferred_local_model();
  facts.download_running = kavrel::session::tier::large_download_started().load(std::memory_order_acquire) ||
                           kavrel::session::tier::decoder_fetch_in_flight().load(std::memory_order_acquire);
  // The hardware tier and the runtime's "cannot run here" answer are not part of this build;
  // until they are, the word comes from the installed decoder alone.
  facts.selected_decoder_installed = kavrel::asr::qwen::is_large(model_select::current_model())
                                         ? model_select::large_decoder_installed()
                                         : model_select::small_decoder_installed();
  return std::string(knowledge::local_model_word(facts));
}

}  // namespace

std::atomic<std::uint64_t>& cancel_generation() noexcept {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

Ports default_ports() {
  // The null second entry is the hotword handler, so with these ports prepare_services goes from
  // the manager straight to the router.
  return Ports{&resource::handle, nullptr, &mt::handle, &process_data_folder, &present_in_storage, &local_model_now};
}

bool serves(std::string_view name) noexcept { return std::ranges::find(kNames, name) != kNames.end(); }

boost::asio::awaitable<OpResult> handle(const Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name, Ports ports) {
  if (!serves(name)) co_return std::unexpected(OpError::unknown_op(name));
  auto request = read_request(args, name);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (name == "models.status")
    co_return reply(co_await status(slot_of(engine), request->capabilities, request->languages, ports));
  if (name == "models.prepare") {
    // `request` lives in this coroutine's frame, which is why prepare and cancel can take it, and
    // the engine and ports, by reference across their waits.
    OpResult result = co_await prepare(engine, *request, ports);
    co_return result;
  }
  OpResult result = co_await cancel(engine, *request, ports);
  co_return result;
}

}  // namespace kavrel::ops::models

#include "engine/resources/resource_reconcile.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/version.h"
#include "engine/download/download_engine.h"
#include "engine/models/integrity.h"
#include "engine/models/layout_migration.h"
#include "engine/resources/archive_install.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/download_check.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_operations.h"
#include "network/http_client.h"
#include "platform/paths/paths.h"

namespace kavrel::resources {
namespace {

namespace stdfs = std::filesystem;
namespace r = ops::records;
namespace integrity = models::integrity;
using Kind = bundle_migration::Outcome::Kind;

template <class S>
bool is(const StateRecord& s) {
  return std::holds_alternative<S>(s);
}
bool in_flight(const StateRecord& s) {
  return is<r::StatePending>(s) || is<r::StateDownloading>(s) || is<r::StateVerifying>(s);
}
bool unknown_or_available(const StateRecord& s) { return is<r::StateUnknown>(s) || is<r::StateAvailable>(s); }

std::string error_text(const ResourceError& e) { return e.text(); }

// One state change, awaited. The change is made into a named task first: g++ 12 mishandles
// temporaries inside a co_await expression.
boost::asio::awaitable<std::expected<void, ResourceError>> change(ResourceManagerCore& core, std::string id,
                                                                 StateRecord next) {
  auto task = core.set_state(std::move(id), std::move(next));
  co_return co_await std::move(task);
}

// The ids whose state passes `keep`, copied out of the table.
template <class F>
std::vector<std::string> ids_where(const ResourceManagerCore& core, F keep) {
  std::vector<std::string> out;
  for (const auto& [id, state] : core.all_states())
    if (keep(state)) out.push_back(id);
  return out;
}

boost::asio::awaitable<void> seal_and_mark_migrated(ResourceManagerCore& core, runtime::Runtime& rt,
                                                    const std::vector<bundle_migration::Outcome>& outcomes,
                                                    const bundle_migration::Roots& roots) {
  for (const auto& outcome : outcomes) {
    if (outcome.kind != Kind::Migrated) continue;
    const auto* entry = bundle_migration::find(outcome.id);
    if (entry && entry->seal) {
      stdfs::path folder = bundle_migration::destination_dir(*entry, roots);
      std::string id = outcome.id;
      auto work = [folder = std::move(folder), id = std::move(id)] {
        return integrity::seal(folder, id, bundle_version_label());
      };
      auto sealed = co_await runtime::run_blocking(rt, std::move(work));
      if (!sealed || !*sealed) {
        const std::string why = !sealed ? sealed.error().message : (*sealed).error().text();
        KLOG_WARN(
            "[BUNDLE-MIGRATE] integrity sidecar for {} failed: {} (copy still usable, just uncovered by the sweep)",
            outcome.id, why);
      }
    }
    if (!entry || entry->mark_ready) {
      const StateRecord now = core.get_resource(outcome.id);
      if (is<r::StateReady>(now) || is<r::StateOutdated>(now)) continue;
      StateRecord next = r::StateReady{json::Timestamp::now()};
      auto changing = change(core, outcome.id, std::move(next));
      auto set = co_await std::move(changing);
      if (!set) KLOG_WARN("[BUNDLE-MIGRATE] failed to mark migrated {} Ready: {}", outcome.id, error_text(set.error()));
    }
  }
}

boost::asio::awaitable<void> reset_retired(ResourceManagerCore& core, const std::vector<std::string>& retired) {
  for (const auto& id : retired) {
    if (!is<r::StateReady>(core.get_resource(id))) continue;
    StateRecord next = r::StateAvailable{};
    auto changing = change(core, id, std::move(next));
    auto set = co_await std::move(changing);
    if (!set) KLOG_WARN("[STORAGE] state of retired {} not reset: {}", id, error_text(set.error()));
  }
}

boost::asio::awaitable<void> reset_interrupted(ResourceManagerCore& core) {
  for (const auto& id : ids_where(core, in_flight)) {
    KLOG_INFO(
        "[STARTUP-RECONCILE] Resetting interrupted download '{}' (stale in-progress state from a force-killed run) to "
        "Available so it re-downloads and resumes from any partial",
        id);
    StateRecord next = r::StateAvailable{};
    auto changing = change(core, id, std::move(next));
    auto set = co_await std::move(changing);
    if (!set)
      KLOG_WARN("[STARTUP-RECONCILE] Failed to reset interrupted '{}' to Available: {} (it may remain stranded this "
                "session)",
                id, error_text(set.error()));
  }
}

boost::asio::awaitable<void> mark_outdated(ResourceManagerCore& core, const ResourceManifest& manifest) {
  struct Stale {
    std::string id, server;
  };
  std::vector<Stale> stale;
  for (const auto& [id, state] : core.all_states()) {
    const auto* ready = std::get_if<r::StateReady>(&state);
    if (!ready) continue;
    auto it = manifest.resources.find(id);
    if (it == manifest.resources.end() || !(it->second.updated_at > ready->verified_at)) continue;
    stale.push_back({id, it->second.version});
  }
  for (const auto& s : stale) {
    KLOG_INFO(
        "[STARTUP-RECONCILE] Marking {} as Outdated (local=~{} server={}): manifest entry updated_at is newer than "
        "state verified_at, forcing re-download on next ensure_resource_ready",
        s.id, kUnknownLocalVersion, s.server);
    StateRecord next = r::StateOutdated{std::string(kUnknownLocalVersion), s.server};
    auto changing = change(core, s.id, std::move(next));
    auto set = co_await std::move(changing);
    if (!set)
      KLOG_WARN("[STARTUP-RECONCILE] Failed to mark {} Outdated: {} (stale file may still be used this session)", s.id,
                error_text(set.error()));
  }
}

// A sealed install found on disk: its resource, the version its seal records and the manifest's.
struct SealedInstall {
  std::string id, local, server;
};

// What such an install is recorded as: Ready at the manifest's version, Outdated at another.
StateRecord sealed_install_state(const SealedInstall& install) {
  if (install.local == install.server) return StateRecord{r::StateReady{json::Timestamp::now()}};
  return StateRecord{r::StateOutdated{install.local, install.server}};
}

// Installs a crash left between the two renames of their swap: the tree that
// is whole and sealed is put back, and the state follows the version its seal
// records (Ready when it is the manifest's, Outdated otherwise).
boost::asio::awaitable<void> recover_swaps(ResourceManagerCore& core, runtime::Runtime& rt,
                                           const ResourceManifest& manifest) {
  std::vector<std::pair<ResourceMetadata, stdfs::path>> entries;
  for (const auto& [id, entry] : manifest.resources)
    if (entry.id == id) entries.emplace_back(entry, core.storage_layout(entry));
  auto work = [entries = std::move(entries)] {
    std::vector<SealedInstall> out;
    for (const auto& [entry, folder] : entries)
      if (auto version = recover_interrupted_swap(folder, entry.id)) out.push_back({entry.id, *version, entry.version});
    return out;
  };
  auto joined = co_await runtime::run_blocking(rt, std::move(work));
  if (!joined) {
    KLOG_WARN("[STARTUP-RECONCILE] Interrupted installs not checked: {}", joined.error().message);
    co_return;
  }
  for (const auto& item : *joined) {
    StateRecord next = sealed_install_state(item);
    KLOG_INFO("[STARTUP-RECONCILE] Recovered the install of {} (version {}) from an interrupted swap", item.id,
              item.local);
    auto changing = change(core, item.id, std::move(next));
    auto set = co_await std::move(changing);
    if (!set) KLOG_WARN("[STARTUP-RECONCILE] Failed to record the recovered install of {}: {}", item.id,
                        error_text(set.error()));
  }
}

// What a lost or unreadable states file forgot: a resource without a state whose folder holds a
// seal naming it, with every file matching that seal whole (native code also signed by the
// service as installed), is installed again: Ready at the manifest's version, Outdated at
// another. A folder that is missing, unsealed or differs in any file stays forgotten, so it is
// downloaded when it is next needed. Only resources without a recorded state are looked at: what
// the table holds was decided by this engine. `only`, when given, limits the look to those ids.
boost::asio::awaitable<void> recover_forgotten(ResourceManagerCore& core, runtime::Runtime& rt,
                                               const ResourceManifest& manifest,
                                               const std::vector<std::string>* only = nullptr) {
  struct Candidate {
    std::string id, version;
    stdfs::path folder;
    bool native = false;
  };
  const StateTable states = core.all_states();
  std::vector<Candidate> candidates;
  for (const auto& [id, entry] : manifest.resources) {
    if (entry.id != id) continue;
    if (only && std::find(only->begin(), only->end(), id) == only->end()) continue;
    if (const auto it = states.find(id); it != states.end() && !is<r::StateUnknown>(it->second)) continue;
    candidates.push_back({id, entry.version, core.storage_layout(entry), is_native_code(entry)});
  }
  if (candidates.empty()) co_return;
  auto work = [candidates = std::move(candidates)] {
    std::vector<SealedInstall> out;
    for (const auto& c : candidates) {
      std::error_code ec;
      if (!stdfs::is_directory(c.folder, ec)) continue;
      auto record = integrity::read_sidecar(c.folder);
      if (!record || !*record || (*record)->resource_id != c.id) continue;
      if (auto whole = integrity::verify_contents(**record, c.folder, c.id); !whole) {
        KLOG_WARN("[STARTUP-RECONCILE] {} at {} is not taken back: {}", c.id, c.folder.string(), whole.error().text());
        continue;
      }
      if (c.native && !integrity::verify_signature(**record, integrity::resource_signing_key())) continue;
      out.push_back({c.id, (*record)->version, c.version});
    }
    return out;
  };
  auto joined = co_await runtime::run_blocking(rt, std::move(work));
  if (!joined) {
    KLOG_WARN("[STARTUP-RECONCILE] Installed folders not checked: {}", joined.error().message);
    co_return;
  }
  for (const auto& item : *joined) {
    // Asked for meanwhile (the check ran while the engine served): that request decides.
    if (!is<r::StateUnknown>(core.get_resource(item.id))) continue;
    StateRecord next = sealed_install_state(item);
    KLOG_INFO("[STARTUP-RECONCILE] {} (version {}) is installed: its folder matches its seal", item.id, item.local);
    auto changing = change(core, item.id, std::move(next));
    auto set = co_await std::move(changing);
    if (!set) KLOG_WARN("[STARTUP-RECONCILE] Failed to record the installed {}: {}", item.id, error_text(set.error()));
  }
}

// An installed hotword pack: its id begins "hotword/" (exact bytes), or its manifest entry is of
// the hotword category.
bool is_hotword_pack(std::string_view id, const ResourceMetadata& entry) {
  return id.starts_with("hotword/") || entry.category == ops::ResourceCategory::Hotword;
}

// The plain dictionary files of every installed hotword pack are sealed at rest, and a pack's
// integrity record follows the files that were rewritten, so the size check after it compares
// against the files as they now are.
boost::asio::awaitable<void> seal_hotword_packs(ResourceManagerCore& core, runtime::Runtime& rt,
                                                const ResourceManifest& manifest) {
  struct Pack {
    std::string id;
    stdfs::path folder;
  };
  std::vector<Pack> packs;
  for (const auto& [id, state] : core.all_states()) {
    if (!is<r::StateReady>(state)) continue;
    auto it = manifest.resources.find(id);
    if (it == manifest.resources.end() || !is_hotword_pack(id, it->second)) continue;
    packs.push_back({id, core.storage_layout(it->second)});
  }
  for (const auto& pack : packs) {
    auto sealing = seal_hotword_pack(rt, pack.id, pack.folder);
    const std::size_t count = co_await std::move(sealing);
    if (count > 0) KLOG_INFO("[STARTUP-RECONCILE] Sealed {} dictionary file(s) of {} at rest", count, pack.id);
  }
}

// The cheap check of every Ready install against the sizes its seal recorded.
boost::asio::awaitable<void> sweep_sizes(ResourceManagerCore& core, runtime::Runtime& rt,
                                         const ResourceManifest& manifest) {
  struct Installed {
    std::string id;
    stdfs::path folder;
  };
  std::vector<Installed> ready;
  for (const auto& [id, state] : core.all_states()) {
    if (!is<r::StateReady>(state)) continue;
    auto it = manifest.resources.find(id);
    if (it == manifest.resources.end()) continue;
    ready.push_back({id, core.storage_layout(it->second)});
  }
  for (const auto& item : ready) {
    // A content pack's files are its pack store's, checked there.
    if (packs::served_by_installed_pack(core, item.id)) continue;
    enum class Verdict { unsealed, unreadable, intact, damaged };
    struct Checked {
      Verdict verdict = Verdict::unsealed;
      std::string error;
    };
    auto work = [folder = item.folder]() -> Checked {
      auto sidecar = integrity::read_sidecar(folder);
      if (!sidecar) return {Verdict::unreadable, sidecar.error().text()};
      if (!*sidecar) return {};
      auto sizes = integrity::verify_sizes(**sidecar, folder);
      if (!sizes) return {Verdict::damaged, sizes.error().text()};
      return {Verdict::intact, {}};
    };
    auto joined = co_await runtime::run_blocking(rt, std::move(work));
    const Checked checked = joined ? *joined : Checked{Verdict::unreadable, joined.error().message};
    if (checked.verdict == Verdict::unreadable) {
      KLOG_WARN("[INTEGRITY] Failed to read sidecar for {} at {}: {} (skipping check)", item.id, item.folder.string(),
                checked.error);
      continue;
    }
    if (checked.verdict != Verdict::damaged) continue;
    KLOG_WARN("[INTEGRITY] {} failed size check at {}: {} — demoting to Available so it re-downloads on next use",
              item.id, item.folder.string(), checked.error);
    StateRecord next = r::StateAvailable{};
    auto changing = change(core, item.id, std::move(next));
    auto set = co_await std::move(changing);
    if (!set) KLOG_WARN("[INTEGRITY] Failed to demote {} to Available: {}", item.id, error_text(set.error()));
  }
}

boost::asio::awaitable<void> start_downloads(ManagerParts& parts, runtime::Runtime& rt,
                                             const ManagerServices& services) {
  if (!parts.handler) co_return;
  auto config = download::DownloadConfig::with_defaults(parts.core->config().base_dir / "downloads");
  const network::ClientBuilder builder = services.http ? *services.http : network::client_builder();
  auto created = download::DownloadEngine::create(rt, std::move(config), parts.handler, builder);
  if (!created) {
    KLOG_WARN("Failed to create download engine: {}", created.error().text());
    co_return;
  }
  std::shared_ptr<download::DownloadEngine> engine = std::move(*created);
  auto started = co_await engine->start();
  if (!started) {
    KLOG_WARN("Failed to start download engine: {}", started.error().text());
    co_return;
  }
  auto swept = co_await engine->cleanup_stale_partials();
  if (!swept) {
    KLOG_WARN("Stale partial cleanup failed: {}", swept.error().text());
  } else if (swept->count > 0) {
    KLOG_INFO("Reclaimed {} stale partial download(s)", swept->count);
  }
  parts.engine = std::move(engine);
  KLOG_INFO("Download engine started");
}

boost::asio::awaitable<void> reconcile_bundled(ResourceManagerCore& core, const BundlePlaces& places) {
  for (std::string_view id : kBundledStartupList) {
    const std::string key(id);
    const StateRecord state = core.get_resource(key);
    if (bundled_streaming_incompatible(places, key)) {
      KLOG_ERROR(
          "Bundled streaming model '{}' has an incompatible (offline) encoder; distrusting bundle and requesting "
          "re-download to self-heal",
          key);
      if (in_flight(state)) continue;
      StateRecord next = r::StateAvailable{};
      auto changing = change(core, key, std::move(next));
      auto set = co_await std::move(changing);
      if (!set) KLOG_WARN("Failed to demote corrupt bundled resource '{}': {}", key, error_text(set.error()));
      continue;
    }
    if (!qwen_asr_files_present(places, key)) continue;
    if (unknown_or_available(state)) {
      KLOG_INFO("Resource '{}' found in installer bundle; marking Ready", key);
      StateRecord next = r::StateReady{json::Timestamp::now()};
      auto changing = change(core, key, std::move(next));
      auto set = co_await std::move(changing);
      if (!set) KLOG_WARN("Failed to mark bundled resource '{}' Ready: {}", key, error_text(set.error()));
    } else if (is<r::StateOutdated>(state)) {
      KLOG_INFO(
          "Resource '{}' is bundled locally but marked Outdated; leaving state unchanged so the upgrade download can "
          "proceed",
          key);
    }
  }
}

}  // namespace

boost::asio::awaitable<void> take_back_installs(ResourceManagerCore& core, runtime::Runtime& rt,
                                                const ResourceManifest& manifest, bool first,
                                                const std::vector<std::string>& added) {
  if (first) {
    auto recovering = recover_swaps(core, rt, manifest);
    co_await std::move(recovering);
    auto recalling = recover_forgotten(core, rt, manifest);
    co_await std::move(recalling);
    co_return;
  }
  if (added.empty()) co_return;
  auto recalling = recover_forgotten(core, rt, manifest, &added);
  co_await std::move(recalling);
}

std::string bundle_version_label() { return std::string("bundle-") + kEngineVersion; }

StartupPlaces process_startup_places() {
  StartupPlaces places;
  places.migrate = [](runtime::Runtime& rt) -> boost::asio::awaitable<std::vector<bundle_migration::Outcome>> {
    // File moves (a copy, for an installation this user may not change) run on the blocking pool.
    auto work = [] {
      bundle_migration::ensure_ran();
      return true;
    };
    auto joined = co_await runtime::run_blocking(rt, std::move(work));
    if (!joined) KLOG_WARN("[BUNDLE-MIGRATE] migration did not complete: {}", joined.error().message);
    co_return bundle_migration::outcomes().value_or(std::vector<bundle_migration::Outcome>{});
  };
  places.retired = []() -> std::optional<std::vector<std::string>> {
    auto outcome = storage::migrate::layout_outcome();
    if (!outcome) return std::nullopt;
    return outcome->retired;
  };
  places.roots = bundle_migration::roots();
  places.bundle = bundle_places(platform::PathEnv::from_process());
  return places;
}

boost::asio::awaitable<std::expected<void, ResourceError>> initialize_manager(ManagerParts& parts,
                                                                              runtime::Runtime& rt,
                                                                              const ManagerServices& services) {
  const StartupPlaces places = process_startup_places();
  auto task = initialize_manager(parts, rt, services, places);
  co_return co_await std::move(task);
}

boost::asio::awaitable<std::expected<void, ResourceError>> initialize_manager(ManagerParts& parts,
                                                                              runtime::Runtime& rt,
                                                                              const ManagerServices& services,
                                                                              const StartupPlaces& places) {
  ResourceManagerCore& core = *parts.core;

  // 1-2. The store, the only step whose failure ends start-up; an unreadable file is kept aside.
  if (auto loaded = core.store().load(); !loaded) co_return std::unexpected(std::move(loaded.error()));
  if (auto manifest = core.store().manifest()) core.set_manifest(std::move(manifest));
  core.adopt_states(core.store().get_all_states());
  // An install cut short between the renames of its swap is put back before
  // anything counts it as missing.
  if (auto manifest = core.manifest()) {
    auto taking = take_back_installs(core, rt, *manifest, true, {});
    co_await std::move(taking);
  }

  // 3-5. The shipped copies moved into the engine's storage, and the packages the layout retired.
  const bool hosted = core.has_event_sink() && !core.isolated();
  std::vector<bundle_migration::Outcome> outcomes;
  if (hosted) {
    storage::migrate::set_source_root(core.config().base_dir);
    if (places.migrate) {
      auto migrating = places.migrate(rt);
      outcomes = co_await std::move(migrating);
    }
  }
  auto sealing = seal_and_mark_migrated(core, rt, outcomes, places.roots);
  co_await std::move(sealing);
  if (hosted && places.retired) {
    if (auto retired = places.retired()) {
      auto resetting = reset_retired(core, *retired);
      co_await std::move(resetting);
    }
  }

  // 6. Downloads a killed run left in progress; their partial files stay for the resume.
  auto resetting = reset_interrupted(core);
  co_await std::move(resetting);

  // 7-9. Against the manifest: newer entries, the dictionaries of installed hotword packs sealed
  // at rest, and installs whose files no longer match their seal.
  if (auto manifest = core.manifest()) {
    auto marking = mark_outdated(core, *manifest);
    co_await std::move(marking);
    auto sealing_packs = seal_hotword_packs(core, rt, *manifest);
    co_await std::move(sealing_packs);
    auto sweeping = sweep_sizes(core, rt, *manifest);
    co_await std::move(sweeping);
  }

  // 10. The downloader; its failure leaves the manager without downloads, never without a start.
  auto starting = start_downloads(parts, rt, services);
  co_await std::move(starting);

  // 11. The copies shipped with the application.
  auto bundled = reconcile_bundled(core, places.bundle);
  co_await std::move(bundled);

  KLOG_INFO("ResourceManager initialized with {} resources in state", core.all_states().size());
  co_return std::expected<void, ResourceError>{};
}

bool bundle_still_serving() {
  return bundle_still_serving(bundle_places(platform::PathEnv::from_process()), bundle_migration::roots());
}

bool bundle_still_serving(const BundlePlaces& places, const bundle_migration::Roots& roots) {
  for (const auto& entry : bundle_migration::table()) {
    if (bundle_migration::is_durable(entry, roots)) continue;
    const auto dir = bundle_migration::bundle_dir(entry, places);
    if (dir && entry.payload(*dir)) return true;
    std::error_code ec;
    if (std::filesystem::exists(bundle_migration::staging_dir(entry, roots), ec)) return true;
  }
  return false;
}

}  // namespace kavrel::resources

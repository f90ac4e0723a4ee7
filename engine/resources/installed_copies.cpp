#include "engine/resources/installed_copies.h"

#include <atomic>
#include <utility>
#include <variant>

#include "core/contract/resource_records.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "core/text/utf8.h"
#include "engine/models/integrity.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "platform/paths/paths.h"

namespace kavrel::resources {
namespace {

namespace rec = ops::records;
namespace stdfs = std::filesystem;

std::string shown(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// An installed state as it was seen: a copy installed again meanwhile (a download that ended
// after the look) is told apart by it.
struct Seen {
  std::string id;
  StateRecord state;
};

bool installed(const StateRecord& state) {
  return std::holds_alternative<rec::StateReady>(state) || std::holds_alternative<rec::StateOutdated>(state);
}

bool same_install(const StateRecord& a, const StateRecord& b) {
  if (const auto* ready = std::get_if<rec::StateReady>(&a)) {
    const auto* other = std::get_if<rec::StateReady>(&b);
    return other && other->verified_at == ready->verified_at;
  }
  if (const auto* outdated = std::get_if<rec::StateOutdated>(&a)) {
    const auto* other = std::get_if<rec::StateOutdated>(&b);
    return other && other->local_version == outdated->local_version &&
           other->server_version == outdated->server_version;
  }
  return false;
}

std::vector<Seen> installed_states(const ResourceManagerCore& core, const std::optional<std::string>& id) {
  std::vector<Seen> out;
  if (id) {
    StateRecord state = core.get_resource(*id);
    if (installed(state)) out.push_back({*id, std::move(state)});
    return out;
  }
  for (const auto& [key, state] : core.all_states())
    if (installed(state)) out.push_back({key, state});
  return out;
}

// installed_copy_gone with the catalogue in force read once by the caller, for a pass over many.
std::optional<std::string> copy_gone(const ResourceManagerCore& core, const ResourceManifest& manifest,
                                     std::string_view id, const BundlePlaces& places, bool files) {
  if (!installed(core.get_resource(id))) return std::nullopt;
  const auto entry = manifest.resources.find(std::string(id));
  if (entry == manifest.resources.end()) return std::nullopt;
  if (qwen_asr_files_present(places, id) || packs::served_by_installed_pack(core, id)) return std::nullopt;
  const stdfs::path folder = core.storage_layout(entry->second);
  if (!path_has_content(folder)) return shown(folder) + " is gone";
  if (!files) return std::nullopt;
  auto record = models::integrity::read_sidecar(folder);
  // A seal that cannot be read says nothing about the files: the acquisition's checks judge them.
  if (!record || !*record) return std::nullopt;
  if (auto sizes = models::integrity::verify_sizes(**record, folder); !sizes) return sizes.error().text();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> installed_copy_gone(const ResourceManagerCore& core, std::string_view id,
                                               const BundlePlaces& places, bool files) {
  if (!installed(core.get_resource(id))) return std::nullopt;
  const auto manifest = core.manifest();
  if (!manifest) return std::nullopt;
  return copy_gone(core, *manifest, id, places, files);
}

boost::asio::awaitable<std::vector<std::string>> forget_gone_copies(const ManagerParts& parts, runtime::Runtime* rt,
                                                                    std::optional<std::string> id) {
  ResourceManagerCore& core = *parts.core;
  std::vector<Seen> seen = installed_states(core, id);
  std::vector<std::string> changed;
  if (seen.empty()) co_return changed;

  struct Gone {
    Seen seen;
    std::string why;
  };
  auto work = [&core, seen = std::move(seen)] {
    const BundlePlaces places = bundle_places(platform::PathEnv::from_process());
    std::vector<Gone> gone;
    const auto manifest = core.manifest();
    if (!manifest) return gone;
    for (const auto& one : seen)
      if (auto why = copy_gone(core, *manifest, one.id, places, true)) gone.push_back({one, std::move(*why)});
    return gone;
  };
  std::vector<Gone> gone;
  if (rt) {
    auto checked = co_await runtime::run_blocking(*rt, std::move(work));
    if (!checked) {
      KLOG_WARN("[resource] the check of installed copies did not run: {}", checked.error().message);
      co_return changed;
    }
    gone = std::move(*checked);
  } else {
    gone = work();
  }
  for (auto& item : gone) {
    const std::string& gone_id = item.seen.id;
    // Installed again meanwhile (a download finished after the check): that copy is there.
    if (!same_install(core.get_resource(gone_id), item.seen.state)) continue;
    KLOG_WARN("[resource] the installed files of {} were removed ({}); it is shown as not installed and is "
              "downloaded again",
              gone_id, item.why);
    core.note_copy_gone(gone_id, item.why);
    StateRecord available = rec::StateAvailable{};
    auto set = co_await core.set_state(gone_id, std::move(available));
    if (!set) KLOG_WARN("[resource] {} could not be marked as not installed: {}", gone_id, set.error().text());
    if (parts.urls) {
      auto queued = co_await download_resource(core, *parts.urls, parts.engine.get(), gone_id);
      if (!queued) KLOG_WARN("[resource] {} could not be queued again: {}", gone_id, queued.error().text());
    }
    changed.push_back(gone_id);
  }
  co_return changed;
}

boost::asio::awaitable<void> watch_installed_copies(std::weak_ptr<ResourceManagerSlot> slot, runtime::Runtime& rt,
                                                    std::chrono::steady_clock::duration period,
                                                    runtime::CancellationToken stop) {
  runtime::Interval every(period, runtime::MissedTicks::Skip, runtime::FirstTick::AfterPeriod);
  auto forgetting = std::make_shared<std::atomic<bool>>(false);
  while (!stop.is_cancelled()) {
    if (!co_await every.tick(stop)) co_return;
    std::optional<ManagerParts> parts;
    {
      auto held = slot.lock();
      if (!held) co_return;
      auto guard = co_await held->lock();
      parts = *guard;
    }
    if (!parts || !parts->core) continue;
    std::shared_ptr<ResourceManagerCore> core = parts->core;
    auto look = [core, seen = installed_states(*core, std::nullopt)] {
      const BundlePlaces places = bundle_places(platform::PathEnv::from_process());
      const auto manifest = core->manifest();
      if (!manifest) return false;
      for (const auto& one : seen)
        if (copy_gone(*core, *manifest, one.id, places, false)) return true;
      return false;
    };
    auto looked = co_await runtime::run_blocking(rt, std::move(look));
    if (!looked || !*looked || forgetting->exchange(true)) continue;
    // The downloads are queued off the watch, which ends at once with its engine; one pass at a time.
    rt.spawn([parts = std::move(*parts), rt = &rt, forgetting]() -> boost::asio::awaitable<void> {
      auto forgot = forget_gone_copies(parts, rt);
      (void)co_await std::move(forgot);
      forgetting->store(false);
    }).detach();
  }
}

}  // namespace kavrel::resources

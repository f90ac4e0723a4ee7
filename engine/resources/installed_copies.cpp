#include "engine/resources/installed_copies.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "core/contract/resource_records.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "core/text/utf8.h"
#include "engine/download/download_engine.h"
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

// The resources whose installed copy went and whose download was queued again, until each is
// installed again. A queue that did not hold (the store's folder went with the rest of the data
// folder, or the download's own file went while it ran, so that it ended in an error, or it was
// left queued with no download running) is queued once more at a doubling pause, a few times.
class ComingBack {
 public:
  static constexpr int kTries = 6;

  void add(const std::vector<std::string>& ids, std::chrono::steady_clock::time_point now,
           std::chrono::steady_clock::duration period) {
    std::lock_guard lock(m_);
    for (const auto& id : ids) ids_[id] = One{0, now + period};
  }
  bool empty() const {
    std::lock_guard lock(m_);
    return ids_.empty();
  }
  // The ids due for a look at `now`.
  std::vector<std::string> due(std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& [id, one] : ids_)
      if (one.next <= now) out.push_back(id);
    return out;
  }
  void settle(const std::string& id) {
    std::lock_guard lock(m_);
    ids_.erase(id);
  }
  // Counts a try of `id` and sets the next look; false when the tries are spent (it is let go).
  bool tried(const std::string& id, std::chrono::steady_clock::time_point now,
             std::chrono::steady_clock::duration period) {
    std::lock_guard lock(m_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return false;
    if (++it->second.tries > kTries) {
      ids_.erase(it);
      return false;
    }
    it->second.next = now + period * (1 << std::min(it->second.tries, kTries));
    return true;
  }
  // Waits for its next look (a download under way, or just queued).
  void later(const std::string& id, std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration period) {
    std::lock_guard lock(m_);
    if (auto it = ids_.find(id); it != ids_.end()) it->second.next = now + period;
  }

 private:
  struct One {
    int tries = 0;
    std::chrono::steady_clock::time_point next;
  };
  mutable std::mutex m_;
  std::map<std::string, One> ids_;
};

// Queues again each resource of `back` due now whose download is neither done nor under way.
boost::asio::awaitable<void> bring_back(const ManagerParts& parts, ComingBack& back,
                                        std::chrono::steady_clock::duration period) {
  ResourceManagerCore& core = *parts.core;
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& id : back.due(now)) {
    const StateRecord state = core.get_resource(id);
    if (installed(state)) {
      back.settle(id);
      continue;
    }
    // Queued lately (a download being handed to the downloader waits for its address first), or
    // under way.
    const auto* pending = std::get_if<rec::StatePending>(&state);
    const bool lately = pending && std::chrono::system_clock::now() - pending->queued_at.time < period * 15;
    const bool under_way = lately || std::holds_alternative<rec::StateDownloading>(state) ||
                           std::holds_alternative<rec::StateVerifying>(state) ||
                           (parts.engine && parts.engine->is_active(id));
    if (under_way) {
      back.later(id, now, period);
      continue;
    }
    if (!parts.urls || !back.tried(id, now, period)) {
      KLOG_WARN("[resource] {} is not back on the disk, and is not asked for again", id);
      back.settle(id);
      continue;
    }
    KLOG_INFO("[resource] {} is not back on the disk yet; its download is queued again", id);
    // Left queued with no download (its queue could not be written through): not installed again.
    if (pending) {
      StateRecord available = rec::StateAvailable{};
      auto set = co_await core.set_state(id, std::move(available));
      if (!set) KLOG_WARN("[resource] {} could not be marked as not installed: {}", id, set.error().text());
    }
    auto queued = co_await download_resource(core, *parts.urls, parts.engine.get(), id);
    if (!queued) KLOG_WARN("[resource] {} could not be queued again: {}", id, queued.error().text());
  }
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
  auto back = std::make_shared<ComingBack>();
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
    const bool gone = looked && *looked;
    if ((!gone && back->empty()) || forgetting->exchange(true)) continue;
    // The downloads are queued off the watch, which ends at once with its engine; one pass at a time.
    rt.spawn([parts = std::move(*parts), rt = &rt, forgetting, back, gone, period]() -> boost::asio::awaitable<void> {
      if (gone) {
        auto forgot = forget_gone_copies(parts, rt);
        back->add(co_await std::move(forgot), std::chrono::steady_clock::now(), period);
      }
      auto again = bring_back(parts, *back, period);
      co_await std::move(again);
      forgetting->store(false);
    }).detach();
  }
}

}  // namespace kavrel::resources

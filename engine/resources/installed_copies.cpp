#include "engine/resources/installed_copies.h"

#include <utility>
#include <variant>

#include "core/contract/resource_records.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/runtime.h"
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

struct Seen {
  std::string id;
  json::Timestamp verified_at;
};

// The catalogue marks the resource as needed by every session.
bool needed(const ResourceManagerCore& core, const std::string& id) {
  const auto manifest = core.manifest();
  if (!manifest) return false;
  const auto entry = manifest->resources.find(id);
  return entry != manifest->resources.end() && entry->second.required;
}

}  // namespace

std::optional<std::string> installed_copy_gone(const ResourceManagerCore& core, std::string_view id,
                                               const BundlePlaces& places) {
  if (!std::holds_alternative<rec::StateReady>(core.get_resource(id))) return std::nullopt;
  const auto manifest = core.manifest();
  if (!manifest) return std::nullopt;
  const auto entry = manifest->resources.find(std::string(id));
  if (entry == manifest->resources.end()) return std::nullopt;
  if (qwen_asr_files_present(places, id) || packs::served_by_installed_pack(core, id)) return std::nullopt;
  const stdfs::path folder = core.storage_layout(entry->second);
  if (!path_has_content(folder)) return shown(folder) + " is gone";
  auto record = models::integrity::read_sidecar(folder);
  // A seal that cannot be read says nothing about the files: the acquisition's checks judge them.
  if (!record || !*record) return std::nullopt;
  if (auto sizes = models::integrity::verify_sizes(**record, folder); !sizes) return sizes.error().text();
  return std::nullopt;
}

boost::asio::awaitable<std::vector<std::string>> forget_gone_copies(const ManagerParts& parts, runtime::Runtime* rt,
                                                                    std::optional<std::string> id) {
  ResourceManagerCore& core = *parts.core;
  std::vector<Seen> ready;
  if (id) {
    const StateRecord state = core.get_resource(*id);
    if (const auto* r = std::get_if<rec::StateReady>(&state)) ready.push_back({*id, r->verified_at});
  } else {
    for (const auto& [key, state] : core.all_states())
      if (const auto* r = std::get_if<rec::StateReady>(&state)) ready.push_back({key, r->verified_at});
  }
  std::vector<std::string> changed;
  if (ready.empty()) co_return changed;

  struct Gone {
    std::string id;
    json::Timestamp verified_at;
    std::string why;
  };
  auto work = [&core, ready = std::move(ready)] {
    const BundlePlaces places = bundle_places(platform::PathEnv::from_process());
    std::vector<Gone> gone;
    for (const auto& seen : ready)
      if (auto why = installed_copy_gone(core, seen.id, places)) gone.push_back({seen.id, seen.verified_at, std::move(*why)});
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
    // Installed again meanwhile (a download finished after the check): that copy is there.
    const StateRecord now = core.get_resource(item.id);
    const auto* still = std::get_if<rec::StateReady>(&now);
    if (!still || still->verified_at != item.verified_at) continue;
    KLOG_WARN("[resource] the installed files of {} were removed ({}); it is shown as not installed and is "
              "downloaded again when it is needed",
              item.id, item.why);
    core.note_copy_gone(item.id, item.why);
    StateRecord available = rec::StateAvailable{};
    auto set = co_await core.set_state(item.id, std::move(available));
    if (!set) KLOG_WARN("[resource] {} could not be marked as not installed: {}", item.id, set.error().text());
    if (needed(core, item.id) && parts.urls) {
      KLOG_INFO("[resource] {} is needed by every session; downloading it again", item.id);
      auto queued = co_await download_resource(core, *parts.urls, parts.engine.get(), item.id);
      if (!queued) KLOG_WARN("[resource] {} could not be queued again: {}", item.id, queued.error().text());
    }
    changed.push_back(std::move(item.id));
  }
  co_return changed;
}

}  // namespace kavrel::resources

#include "client/updater/state.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "core/contract/events.h"
#include "core/log/log.h"

namespace kavrel::client::updater {

bool is_staged(UpdaterState& state, std::string_view version) {
  std::lock_guard lock(state.staged_lock);
  return state.staged && state.staged->manifest.version == version;
}

void clear_staged(UpdaterState& state) {
  std::optional<StagedUpdate> dropped;
  {
    std::lock_guard lock(state.staged_lock);
    dropped.swap(state.staged);
  }
  if (dropped && !dropped->package.empty()) {
    std::error_code ec;
    std::filesystem::remove(dropped->package, ec);
  }
}

namespace status {

namespace {
std::string text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

std::string checking() { return text({{"kind", "checking"}}); }
std::string idle() { return text({{"kind", "idle"}}); }

std::string ready(const UpdateManifest& manifest, bool force) {
  nlohmann::json j{{"kind", "ready"}, {"version", manifest.version}, {"force", force}, {"notes", nullptr}};
  if (manifest.notes) j["notes"] = *manifest.notes;
  return text(j);
}

std::string downloading(std::string_view version, std::uint64_t progress, bool force) {
  return text({{"kind", "downloading"}, {"version", version}, {"progress", progress}, {"force", force}});
}

std::string installing(std::string_view version) { return text({{"kind", "installing"}, {"version", version}}); }

std::string error(std::string_view message, bool force) {
  return text({{"kind", "error"}, {"message", message}, {"force", force}});
}

std::string must_upgrade(std::string_view version) { return text({{"kind", "must_upgrade"}, {"version", version}}); }

}  // namespace status

void emit_status(AppHandle& app, const std::string& payload) {
  if (auto sent = app.emit_all(events::kUpdaterStatusChanged, payload); !sent) {
    log::warn("[UPDATER] status event not delivered: {}", sent.error());
  }
}

void emit_ready(AppHandle& app, const UpdateManifest& manifest, bool force) {
  emit_status(app, status::ready(manifest, force));
}

}  // namespace kavrel::client::updater

#include "engine/resources/resource_reconcile.h"

#include "core/log/log.h"
#include "engine/download/download_engine.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_operations.h"
#include "network/http_client.h"

namespace kavrel::resources {

boost::asio::awaitable<std::expected<void, ResourceError>> initialize_manager(ManagerParts& parts,
                                                                              runtime::Runtime& rt,
                                                                              const ManagerServices& services) {
  ResourceManagerCore& core = *parts.core;

  // The store: the only step whose failure ends start-up.
  if (auto loaded = core.store().load(); !loaded) co_return std::unexpected(std::move(loaded.error()));
  if (auto manifest = core.store().manifest()) core.set_manifest(std::move(manifest));
  core.adopt_states(core.store().get_all_states());

  // The downloader, in the base folder's "downloads".
  if (parts.handler) {
    auto config = download::DownloadConfig::with_defaults(core.config().base_dir / "downloads");
    const network::ClientBuilder builder = services.http ? *services.http : network::client_builder();
    auto engine = download::DownloadEngine::create(rt, std::move(config), parts.handler, builder);
    if (!engine) {
      KLOG_WARN("[RESOURCES] the downloader could not be created: {}", engine.error().text());
    } else if (auto started = co_await (*engine)->start(); !started) {
      KLOG_WARN("[RESOURCES] the downloader could not start: {}", started.error().text());
    } else {
      parts.engine = std::move(*engine);
      if (auto swept = co_await parts.engine->cleanup_stale_partials(); !swept)
        KLOG_WARN("[RESOURCES] stale partial downloads were not reclaimed: {}", swept.error().text());
    }
  }
  co_return std::expected<void, ResourceError>{};
}

// No bundle copies are known to this build.
bool bundle_still_serving() { return false; }

}  // namespace kavrel::resources

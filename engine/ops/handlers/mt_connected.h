#pragma once
// The "mt." operations' services over the engine's real translation side:
// the cloud client of the current endpoint set, the translation router that
// "mt.init" builds and the on-device translation bridge.

#include <memory>

#include "engine/mt/router/router.h"
#include "engine/ops/handlers/mt_services.h"

namespace kavrel::auth {
class HostTokenSource;
}
namespace kavrel::host {
class NetworkMonitor;
}

namespace kavrel::ops::mt {

// What the engine lends its translation side.
struct MtEngineLinks {
  std::shared_ptr<auth::HostTokenSource> token_source;
  std::shared_ptr<host::NetworkMonitor> network_monitor;
  // The newest load sample for the router's hybrid controller; empty: none.
  kavrel::mt::ResourceSampler resources;
};

std::shared_ptr<MtServices> connected_mt_services(MtEngineLinks links);

// A cloud translation client for the endpoint set in force now, with the
// engine's token source and network monitor; null (logged) when no HTTP client
// can be built.
std::shared_ptr<kavrel::mt::CloudTranslator> current_cloud_client(const MtEngineLinks& links);

// A translation router over current_cloud_client(links), as the pipeline and
// "mt.init" build it.
std::shared_ptr<kavrel::mt::MtRouter> make_engine_router(const MtEngineLinks& links,
                                                         kavrel::mt::HybridConfig config = {});

}  // namespace kavrel::ops::mt

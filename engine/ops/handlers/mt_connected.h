#pragma once
// The "mt." operations' services over the engine's real translation side:
// the cloud client of the current endpoint set, the translation router that
// "mt.init" builds and the on-device translation bridge.

#include <chrono>
#include <functional>
#include <memory>

#include "engine/mt/router/router.h"
#include "engine/ops/handlers/mt_services.h"

namespace kavrel::auth {
class HostTokenSource;
}
namespace kavrel::host {
class EventSink;
class NetworkMonitor;
}
namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::ops::mt {

// What the engine lends its translation side.
struct MtEngineLinks {
  std::shared_ptr<auth::HostTokenSource> token_source;
  std::shared_ptr<host::NetworkMonitor> network_monitor;
  // The newest load sample for the router's hybrid controller; empty: none.
  kavrel::mt::ResourceSampler resources;
  // Where the translation WebSocket session runs and reports; without both the
  // routers hold no WebSocket client.
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<host::EventSink> events;
  // The on-device translator a router gets as its local route, asked as each
  // router is built; null (or an empty function): none.
  std::function<std::shared_ptr<kavrel::mt::LocalTranslator>()> local;
};

std::shared_ptr<MtServices> connected_mt_services(MtEngineLinks links);

// A cloud translation client for the endpoint set in force now, with the
// engine's token source and network monitor; null (logged) when no HTTP client
// can be built.
std::shared_ptr<kavrel::mt::CloudTranslator> current_cloud_client(const MtEngineLinks& links);

// The time-out of one cloud translation request, for the clients built from
// now on (60 s unless changed; tests shorten it to reach a reply that never
// comes).
void set_cloud_request_timeout(std::chrono::milliseconds timeout);

// The translation WebSocket endpoint of the endpoint set in force now:
// the API base with "ws"/"wss" for "http"/"https", then "/api/v1/translate/ws".
std::string current_websocket_url();

// What is known of the health of the translation service of the endpoint set in force now: the
// one memory every router that sends to it shares.
std::shared_ptr<kavrel::mt::ServiceHealth> current_service_health();

// A translation router over current_cloud_client(links), as the pipeline and
// "mt.init" build it. With a runtime and an event sink in `links` it holds a
// translation WebSocket client for current_websocket_url(), not connected.
// When `links.local` gives an on-device translator, the router holds it and
// starts in CloudFirst: the cloud behind its breaker, and the on-device
// translator when the cloud fails; without one it stays on the cloud alone.
// Its breaker and its memory of live lines are current_service_health().
std::shared_ptr<kavrel::mt::MtRouter> make_engine_router(const MtEngineLinks& links,
                                                         kavrel::mt::HybridConfig config = {});

}  // namespace kavrel::ops::mt

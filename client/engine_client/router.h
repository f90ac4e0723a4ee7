#pragma once
// The engine event router: every engine event completes an asynchronous call,
// feeds an application service, or goes on to the webview under its own name.

#include <memory>
#include <string_view>

#include "client/engine_client/host_seams.h"

namespace kavrel::client::engine_client {

struct Pending;

struct RouterContext {
  std::shared_ptr<Pending> pending;
  std::shared_ptr<HostSeams> seams;
};

// Called on the engine thread that emitted the event. A payload that is not
// JSON is logged once and dropped.
void route_event(const RouterContext& context, std::string_view name, std::string_view payload_json);

}  // namespace kavrel::client::engine_client

#include "engine/engine.h"

#include <mutex>

#include "core/log/log.h"
#include "engine/auth/sign_in.h"
#include "engine/auth/token_source.h"
#include "engine/host/event_sink.h"
#include "engine/host/host_hooks.h"
#include "engine/host/network_monitor.h"

namespace kavrel::engine {

namespace {
std::atomic<std::uint64_t> g_next_engine_id{1};

std::shared_ptr<host::NetworkMonitor> make_network_monitor(runtime::Runtime& runtime) {
  host::NetworkMonitorConfig config;
  config.runtime = &runtime;
  auto monitor = host::NetworkMonitor::create(std::move(config));
  if (!monitor) {
    log::warn("[ENGINE] no network monitor: {}", monitor.error());
    return nullptr;
  }
  return std::move(*monitor);
}
}  // namespace

Engine::Engine(std::shared_ptr<host::HostHooks> hooks, EngineOptions options, runtime::Runtime& runtime)
    : id_(g_next_engine_id.fetch_add(1)),
      hooks_(std::move(hooks)),
      events_(std::make_shared<host::HostEventSink>(hooks_)),
      options_(std::move(options)),
      runtime_(runtime),
      token_source_(std::make_shared<auth::HostTokenSource>(hooks_, runtime, auth::service())),
      network_monitor_(make_network_monitor(runtime)) {
  auth::register_token_source(token_source_);
}

Engine::~Engine() = default;

bool Engine::set_access_token(std::optional<std::string> token) { return token_source_->store(std::move(token)); }

std::optional<std::string> Engine::access_token() const { return token_source_->stored(); }

bool Engine::signed_in() const { return auth::signed_in(host_state()); }

void Engine::set_host_state(std::string json_text) {
  std::unique_lock w(state_lock_);
  host_state_ = std::move(json_text);
}

std::string Engine::host_state() const {
  std::shared_lock r(state_lock_);
  return host_state_;
}

}  // namespace kavrel::engine

#include "engine/engine.h"

#include <mutex>

#include "engine/host/event_sink.h"
#include "engine/host/host_hooks.h"

namespace kavrel::engine {

namespace {
std::atomic<std::uint64_t> g_next_engine_id{1};
}  // namespace

Engine::Engine(std::shared_ptr<host::HostHooks> hooks, EngineOptions options, runtime::Runtime& runtime)
    : id_(g_next_engine_id.fetch_add(1)),
      hooks_(std::move(hooks)),
      events_(std::make_shared<host::HostEventSink>(hooks_)),
      options_(std::move(options)),
      runtime_(runtime) {}

Engine::~Engine() = default;

bool Engine::set_access_token(std::optional<std::string> token) {
  if (token && token->empty()) token.reset();
  std::unique_lock w(token_lock_);
  bool changed = token != access_token_;
  access_token_ = std::move(token);
  return changed;
}

std::optional<std::string> Engine::access_token() const {
  std::shared_lock r(token_lock_);
  return access_token_;
}

}  // namespace kavrel::engine

#include "engine/engine.h"

#include <mutex>

#include "engine/host/event_sink.h"
#include "engine/host/host_hooks.h"
#include "engine/asr/mode_selector.h"
#include "engine/audio/mute_state.h"

namespace kavrel::engine {

Engine::Engine(EngineParts parts, runtime::Runtime& runtime)
    : parts_(std::move(parts)), events_(std::make_shared<host::HostEventSink>(parts_.hooks)), runtime_(runtime) {}

Engine::~Engine() { registry::release_owned(parts_.number); }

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

void Engine::set_host_state(std::string json_text) {
  std::unique_lock w(state_lock_);
  host_state_ = std::move(json_text);
}

std::string Engine::host_state() const {
  std::shared_lock r(state_lock_);
  return host_state_;
}

}  // namespace kavrel::engine

#include "engine/engine.h"

#include <mutex>

#include "core/log/log.h"
#include "engine/auth/sign_in.h"
#include "engine/auth/token_source.h"
#include "engine/host/event_sink.h"
#include "engine/host/host_hooks.h"
#include "engine/asr/mode_selector.h"
#include "engine/audio/mute_state.h"
#include "engine/host/network_monitor.h"

namespace kavrel::engine {

Engine::Engine(EngineParts parts, runtime::Runtime& runtime) : parts_(std::move(parts)), runtime_(runtime) {}

Engine::~Engine() { registry::release_owned(parts_.number); }

bool Engine::set_access_token(std::optional<std::string> token) {
  return parts_.token_source && parts_.token_source->store(std::move(token));
}

std::optional<std::string> Engine::access_token() const {
  return parts_.token_source ? parts_.token_source->stored() : std::nullopt;
}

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

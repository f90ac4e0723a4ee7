#include "engine/engine.h"

#include <mutex>

#include "engine/host/event_sink.h"
#include "engine/host/host_hooks.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session/controller.h"
#include "engine/session/settings_store.h"

namespace kavrel::engine {

namespace {
std::atomic<std::uint64_t> g_next_engine_id{1};
}  // namespace

Engine::Engine(std::shared_ptr<host::HostHooks> hooks, EngineOptions options, runtime::Runtime& runtime)
    : id_(g_next_engine_id.fetch_add(1)),
      hooks_(std::move(hooks)),
      events_(std::make_shared<host::HostEventSink>(hooks_)),
      options_(std::move(options)),
      runtime_(runtime),
      session_settings_(session::settings::new_store()) {
  if (options_.settings_json) {
    if (auto given = json::from_text<records::EngineSettings>(*options_.settings_json)) {
      session_settings_->replace(std::move(*given));
    }
  }
  session::ControllerOptions session_options;
  session_options.dev_recording = options_.dev_recording;
  session_ = std::make_shared<session::SessionController>(runtime_, events_, session_settings_, pipeline::create(),
                                                          session_options);
}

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

void Engine::set_host_state(std::string json_text) {
  std::unique_lock w(state_lock_);
  host_state_ = std::move(json_text);
}

std::string Engine::host_state() const {
  std::shared_lock r(state_lock_);
  return host_state_;
}

}  // namespace kavrel::engine

#include "engine/tts/setup/setup_host.h"

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/tts/local/engine_files.h"
#include "engine/tts/piper/piper_voice.h"
#include "engine/tts/service/tts_service.h"

namespace kavrel::tts::setup {

namespace fs = std::filesystem;

std::string_view engine_status_label(EngineState state) noexcept {
  switch (state) {
    case EngineState::Unloaded: return "idle";
    case EngineState::Loading: return "loading";
    case EngineState::Hot:
    case EngineState::Warm: return "ready";
    case EngineState::Failed: return "failed";
  }
  return "idle";
}

FileChecks FileChecks::installed() {
  const auto piper_path = [] { return !service::tts_model_files().empty(); };
  return FileChecks{[piper_path] {
                      if (!piper_path()) return std::vector<std::string>{};
                      return resources::piper_voice_present() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{std::string(piper::kModelFile)};
                    },
                    [piper_path] { return piper_path() || service::mtmd_runtime_present(); },
                    [](const fs::path& path) { return service::mtmd_library_present(path); },
                    [piper_path] { return std::string(piper_path() ? piper::kPiperResource : kModelResource); }};
}

DriverChecks DriverChecks::cable() {
  return DriverChecks{[] { return driver::check_cable(); }, [] { return driver::install_cable(); }};
}

EngineSetupHost::EngineSetupHost(std::shared_ptr<TtsService> service,
                                 std::shared_ptr<::kavrel::resources::ResourceManager> store,
                                 runtime::Runtime& rt, FileChecks checks, SetupCell* state, SetupTiming timing,
                                 DriverChecks driver)
    : service_(std::move(service)),
      store_(std::move(store)),
      rt_(rt),
      checks_(std::move(checks)),
      state_(state ? state : &global_state()),
      timing_(timing),
      driver_(std::move(driver)) {}

std::shared_ptr<EngineSetupHost> EngineSetupHost::create(std::shared_ptr<TtsService> service,
                                                         std::shared_ptr<::kavrel::resources::ResourceManager> store,
                                                         runtime::Runtime& rt, FileChecks checks, SetupCell* state,
                                                         SetupTiming timing, DriverChecks driver) {
  return std::shared_ptr<EngineSetupHost>(new EngineSetupHost(std::move(service), std::move(store), rt,
                                                              std::move(checks), state, timing, std::move(driver)));
}

json::Value EngineSetupHost::setup_status() {
  start_if_files_missing(*state_, *this);
  return to_json(snapshot(*state_));
}

bool EngineSetupHost::retry() { return start(*state_, *this, /*user_retry=*/true); }

bool EngineSetupHost::start_setup() { return start(*state_, *this, /*user_retry=*/false); }

void EngineSetupHost::wait_idle() {
  std::optional<runtime::JoinHandle<void>> last;
  {
    std::lock_guard hold(run_lock_);
    last = std::exchange(run_, std::nullopt);
  }
  if (last) (void)last->join();
}

bool EngineSetupHost::voice_out_enabled() const { return service_ && service_->state().enabled.load(); }

std::vector<std::string> EngineSetupHost::missing_model_files() const { return checks_.missing_model_files(); }

bool EngineSetupHost::runtime_present() const { return checks_.runtime_present(); }

bool EngineSetupHost::runtime_complete(const fs::path& path) const { return checks_.runtime_complete(path); }

std::string EngineSetupHost::model_resource() const {
  return checks_.model_resource ? checks_.model_resource() : std::string(kModelResource);
}

void EngineSetupHost::prewarm() {
  if (!service_) return;
  if (!service_->try_send(command::Prewarm{}))
    KLOG_WARN("[TTS] setup: the voice-out queue took no warm-up (full or closed)");
}

EngineReadiness EngineSetupHost::engine_readiness() const {
  if (!service_) return {"idle", std::nullopt};
  auto& shared = service_->state();
  EngineState state;
  {
    std::lock_guard hold(shared.engine_state_lock);
    state = shared.engine_state;
  }
  return {std::string(engine_status_label(state)), shared.last_error.get()};
}

void EngineSetupHost::emit(std::string_view name, const json::Value& payload) {
  if (service_) service::emit_event(service_->state(), name, payload);
}

void EngineSetupHost::launch_setup(bool user_retry) {
  // The run holds this host until it ends; the previous run has ended (the running flag was clear).
  auto handle = rt_.spawn(run(*state_, shared_from_this(), rt_, user_retry, timing_));
  std::lock_guard hold(run_lock_);
  run_.emplace(std::move(handle));
}

std::shared_ptr<EngineSetupHost> SetupHostSlot::get_or_make(const Make& make) {
  std::lock_guard hold(lock_);
  if (!host_) host_ = make();
  return host_;
}

std::shared_ptr<EngineSetupHost> SetupHostSlot::current() const {
  std::lock_guard hold(lock_);
  return host_;
}

}  // namespace kavrel::tts::setup

#pragma once
// The voice-out set-up over the engine's synthesis service: what a run and the
// automatic start read of it (the voice-out switch, the engine's state and last
// error, the model and runtime files on disk), what they ask of it (a warm-up,
// the host's events), and the set-up's operations: the status the host reads
// (which starts the set-up first when voice out is on and its files are
// missing) and the host's retry.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/join_handle.h"
#include "engine/tts/setup/setup_autostart.h"
#include "engine/tts/setup/setup_run.h"
#include "engine/tts/service/tts_residency.h"

namespace kavrel::tts {
class TtsService;
}

namespace kavrel::tts::setup {

// The voice-out status's "engine" label: "idle", "loading", "ready" (hot or warm), "failed".
std::string_view engine_status_label(EngineState state) noexcept;

// The file checks of a run; `installed()` reads the store's folders.
struct FileChecks {
  std::function<std::vector<std::string>()> missing_model_files;
  std::function<bool()> runtime_present;
  std::function<bool(const std::filesystem::path&)> runtime_complete;
  // The model step's resource; unset: CosyVoice2's.
  std::function<std::string()> model_resource;
  // Over the installed folders: where CosyVoice2 is not installed, the Piper voice is the model
  // step (it needs no synthesis runtime).
  static FileChecks installed();
};

// The virtual microphone's check and install of a run; `cable()` is the cable on the user's sound
// server (driver::check_cable, driver::install_cable).
struct DriverChecks {
  std::function<driver::PackageCheck()> check;
  std::function<driver::DriverInstallOutcome()> install;
  static DriverChecks cable();
};

class EngineSetupHost final : public SetupRunHost,
                              public SetupPorts,
                              public std::enable_shared_from_this<EngineSetupHost> {
 public:
  // `state` is the process-wide record unless a test gives its own.
  static std::shared_ptr<EngineSetupHost> create(std::shared_ptr<TtsService> service,
                                                 std::shared_ptr<::kavrel::resources::ResourceManager> store,
                                                 runtime::Runtime& rt, FileChecks checks = FileChecks::installed(),
                                                 SetupCell* state = nullptr, SetupTiming timing = {},
                                                 DriverChecks driver = DriverChecks::cable());
  EngineSetupHost(const EngineSetupHost&) = delete;
  EngineSetupHost& operator=(const EngineSetupHost&) = delete;

  // "voice.setup_status": the automatic start's check, then the record as the host reads it.
  json::Value setup_status();
  // "voice.retry_setup": starts a run with retry; false when one is running already.
  bool retry();
  // Voice out was switched on: starts a run without retry; false when one is running already.
  bool start_setup();
  // Waits until the last run launched here has ended (shutdown, tests).
  void wait_idle();
  SetupCell& record() const noexcept { return *state_; }

  bool voice_out_enabled() const override;
  std::vector<std::string> missing_model_files() const override;
  bool runtime_present() const override;
  bool runtime_complete(const std::filesystem::path& path) const override;
  std::string model_resource() const override;
  std::shared_ptr<::kavrel::resources::ResourceManager> resources() const override { return store_; }
  void prewarm() override;
  EngineReadiness engine_readiness() const override;
  void emit(std::string_view name, const json::Value& payload) override;
  bool service_idle() const override { return service_ != nullptr; }
  void launch_setup(bool user_retry) override;
  driver::PackageCheck check_driver() const override { return driver_.check(); }
  driver::DriverInstallOutcome install_driver() override { return driver_.install(); }

 private:
  EngineSetupHost(std::shared_ptr<TtsService> service, std::shared_ptr<::kavrel::resources::ResourceManager> store,
                  runtime::Runtime& rt, FileChecks checks, SetupCell* state, SetupTiming timing,
                  DriverChecks driver);

  std::shared_ptr<TtsService> service_;
  std::shared_ptr<::kavrel::resources::ResourceManager> store_;
  runtime::Runtime& rt_;
  FileChecks checks_;
  SetupCell* state_;
  SetupTiming timing_;
  DriverChecks driver_;
  std::mutex run_lock_;
  std::optional<runtime::JoinHandle<void>> run_;
};

// The engine's one set-up host, made over its voice-out service on first use and kept for the
// engine's life.
class SetupHostSlot {
 public:
  using Make = std::function<std::shared_ptr<EngineSetupHost>()>;
  // The host, made with `make` when there is none yet (concurrent callers share one).
  std::shared_ptr<EngineSetupHost> get_or_make(const Make& make);
  // The host when one was made.
  std::shared_ptr<EngineSetupHost> current() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<EngineSetupHost> host_;
};

}  // namespace kavrel::tts::setup

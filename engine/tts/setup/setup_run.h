#pragma once
// One voice-out set-up run: it downloads the synthesis runtime and the voice
// model through the resource store when they are missing, installs the
// virtual-microphone driver when its package is installable, warms the voice
// engine up, and publishes every change as "voice-out-setup". It ends ready only
// when a last look finds nothing missing: files gone since it looked are fetched
// in a second round. At most one run is active at a time (SetupCell::running,
// set by setup::start).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/resources/resource_error.h"
#include "engine/tts/setup/driver_setup.h"
#include "engine/tts/setup/setup_state.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::resources {
class ResourceManager;
}

namespace kavrel::tts::setup {

// The voice engine's load state as the voice-out status shows it.
struct EngineReadiness {
  // The status's "engine" field: "ready", "failed", "loading", "unloaded", ...
  std::string engine;
  std::optional<std::string> last_error;
};

// What a run reads of the engine and asks of it.
class SetupRunHost {
 public:
  virtual ~SetupRunHost() = default;
  // The voice-out switch.
  virtual bool voice_out_enabled() const = 0;
  // The voice model's missing files; empty when all are present.
  virtual std::vector<std::string> missing_model_files() const = 0;
  // Whether the synthesis runtime folder holds its multimodal library.
  virtual bool runtime_present() const = 0;
  // Whether an installed runtime package at `path` holds that library.
  virtual bool runtime_complete(const std::filesystem::path& path) const = 0;
  // The resource of the voice model step: CosyVoice2's, or the voice that stands in its place.
  virtual std::string model_resource() const { return std::string(kModelResource); }
  // The resource store; null when the engine has none.
  virtual std::shared_ptr<::kavrel::resources::ResourceManager> resources() const = 0;
  // Sends Prewarm to the synthesis worker.
  virtual void prewarm() = 0;
  // The "engine" field of the voice-out status and its last error.
  virtual EngineReadiness engine_readiness() const = 0;
  // Sends a named event to the host when one is attached.
  virtual void emit(std::string_view name, const json::Value& payload) = 0;
  // The package check and the install (the driver module's, by default).
  virtual driver::PackageCheck check_driver() const { return driver::check_package(); }
  virtual driver::DriverInstallOutcome install_driver() { return driver::install(); }
};

struct SetupTiming {
  // How often the engine step looks at the engine, and how long it waits.
  std::chrono::milliseconds engine_poll{500};
  std::chrono::milliseconds engine_deadline{120000};
  // How often a download's progress is read from the store.
  std::chrono::milliseconds progress_poll{250};
  // The acquisition's limits: time without progress, time queued.
  std::chrono::seconds stall_timeout{3600};
  std::chrono::seconds queue_wait_cap{1800};
};

// True when the voice model's missing-file list is empty.
bool model_complete(const SetupRunHost& host);

// The failure kind of an acquisition error: "not_published", "timeout",
// "download_failed" or "incomplete".
std::string_view failure_kind(const ::kavrel::resources::AcquireError& error);

// The run. Clears `state.running` when it ends.
boost::asio::awaitable<void> run(SetupCell& state, std::shared_ptr<SetupRunHost> host, runtime::Runtime& rt,
                                 bool retry, SetupTiming timing = {});

// Follows the store's record of `resource_id` until `stop` is set, copying its
// download progress into the step and publishing each change.
boost::asio::awaitable<void> watch_download(SetupCell& state, std::shared_ptr<SetupRunHost> host, StepId id,
                                            std::string resource_id, std::shared_ptr<std::atomic<bool>> stop,
                                            std::chrono::milliseconds poll);

}  // namespace kavrel::tts::setup

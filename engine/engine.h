#pragma once
// The engine core: one per kavrel_sdk_engine_create. It holds the engine's
// host link, its creation options and what the host has handed it since; the
// engine's services hang off it as they are built. Operations receive it as
// a shared reference, so a core outlives its handle while work still runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/http/client_identity.h"
#include "engine/ops/enums.h"
#include "engine/system_load.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::host {
class HostHooks;
class EventSink;
}  // namespace kavrel::host

namespace kavrel::engine {

// What the host chose at creation (host record and options document), checked.
struct EngineOptions {
  http::Distribution distribution = http::Distribution::Standalone;
  // The "settings" object as compact JSON text, when given.
  std::optional<std::string> settings_json;
  bool persist_audio_mute = false;
  std::vector<ops::OwnedSlot> owned_slots;
  std::optional<bool> desktop_exclude_host;
  // Record each session for development ("dev_recording": "auto"); off unless asked.
  bool dev_recording = false;
  bool voice_output_host = false;
  bool frame_source_host = false;
  std::optional<std::string> api_base;
  std::string client_version;  // "0.1.11" when the host gave none
  std::optional<std::string> install_id;
};

class Engine {
 public:
  Engine(std::shared_ptr<host::HostHooks> hooks, EngineOptions options, runtime::Runtime& runtime);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // A process-unique number, from 1.
  std::uint64_t id() const noexcept { return id_; }
  const std::shared_ptr<host::HostHooks>& hooks() const noexcept { return hooks_; }
  // Events to this engine's host.
  const std::shared_ptr<host::EventSink>& events() const noexcept { return events_; }
  const EngineOptions& options() const noexcept { return options_; }
  runtime::Runtime& runtime() const noexcept { return runtime_; }

  // The host's access token; an empty text counts as none. Returns whether it changed.
  bool set_access_token(std::optional<std::string> token);
  std::optional<std::string> access_token() const;

  // Recent GPU, CPU and memory load samples.
  SystemLoad& system_load() noexcept { return system_load_; }

 private:
  const std::uint64_t id_;
  const std::shared_ptr<host::HostHooks> hooks_;
  const std::shared_ptr<host::EventSink> events_;
  const EngineOptions options_;
  runtime::Runtime& runtime_;

  mutable std::shared_mutex token_lock_;
  std::optional<std::string> access_token_;
  SystemLoad system_load_;
};

}  // namespace kavrel::engine

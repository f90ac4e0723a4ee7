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

#include "core/contract/enums.h"
#include "core/http/client_identity.h"
#include "core/records/settings.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/join_handle.h"
#include "engine/engine_registry.h"
#include "engine/system_load.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::host {
class HostHooks;
class EventSink;
class NetworkMonitor;
class HostFrameSource;
class ClipSink;
}  // namespace kavrel::host
namespace kavrel::ocr {
class OcrService;
}
namespace kavrel::auto_ocr {
struct FrameShared;
}
namespace kavrel::asr {
class AsrModeSelector;
}
namespace kavrel::asr::qwen {
class QwenRuntimeState;
}
namespace kavrel::resources {
class ResourceManager;
struct ManagerParts;
struct ManagerServices;
}
namespace kavrel::rnnlm {
class RnnlmLifecycle;
}
namespace kavrel::resources {
struct GameResourceServices;
}
namespace kavrel::hotword {
class HotwordManager;
class HotwordLifecycle;
}
namespace kavrel::game {
struct GamingServices;
struct GamingContext;
class GameWiring;
}  // namespace kavrel::game
namespace kavrel::npc_filter {
class GameChangeHook;
}
namespace kavrel::session::dev_recording {
class DevRecording;
}
namespace kavrel::inference::runtime {
class ProcessMonitor;
}
namespace kavrel::audio {
class AudioMuteState;
}
namespace kavrel::audio::idle_forward {
struct Services;
}
namespace kavrel::auth {
class HostTokenSource;
}
namespace kavrel::session {
class SessionController;
class SettingsStore;
}  // namespace kavrel::session
namespace kavrel::ops::mt {
struct MtServices;
}
namespace kavrel::mt {
class LocalMt;
}

namespace kavrel::tts {
class EngineSynth;
}
namespace kavrel::tts::setup {
class SetupHostSlot;
}
namespace kavrel::audio::app_capture {
class Provider;
}
namespace kavrel::pipeline::collect {
class SampleCollector;
class ClipStore;
}

namespace kavrel::engine {

// What the host chose at creation (host record and options document), checked.
struct CreateChoices {
  http::Distribution distribution = http::Distribution::Standalone;
  bool persist_audio_mute = false;
  // The content-pack slots the host installs itself; none when it named none (null or absent):
  // the engine then syncs a game's packs on its own.
  std::optional<std::vector<ops::OwnedSlot>> owned_slots;
  std::optional<bool> desktop_exclude_host;
  // Record each session for development ("dev_recording": "auto"); off unless asked.
  bool dev_recording = false;
  bool voice_output_host = false;
  bool frame_source_host = false;
  std::optional<std::string> api_base;
  std::string client_version;  // "0.1.11" when the host gave none
  std::optional<std::string> install_id;
};

// What start-up hands the engine record, service by service.
struct EngineParts {
  std::uint64_t number = 0;
  std::shared_ptr<const void> token;
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<HelperStateCell> helper_state;
  std::shared_ptr<host::HostHooks> hooks;
  // Events to the engine's host.
  std::shared_ptr<host::EventSink> events;
  CreateChoices options;
  // The settings the engine started with.
  records::EngineSettings settings;
  std::shared_ptr<asr::AsrModeSelector> selector;
  // The Qwen3-ASR runtime state the recognition engine and the tier decision share.
  std::shared_ptr<asr::qwen::QwenRuntimeState> qwen_runtime;
  // The resource store as the session layer sees it: it forwards to the manager in the slot.
  std::shared_ptr<resources::ResourceManager> resources;
  // The resource manager's slot: empty until "resource.initialize" fills it, never emptied
  // afterwards. The engine makes a fresh one when start-up leaves this empty.
  std::shared_ptr<runtime::AsyncMutex<std::optional<resources::ManagerParts>>> resource_slot;
  // Held by "resource.initialize" while it builds and starts a manager, so the slot itself is
  // locked only to be looked at and filled, never across the start-up work.
  std::shared_ptr<runtime::AsyncMutex<bool>> resource_start;
  // What every resource manager the engine builds is given (clients, signing key, folders);
  // none: the engine's defaults.
  std::shared_ptr<const resources::ManagerServices> resource_services;
  // The hotword manager's slot; empty until a manager is installed.
  std::shared_ptr<runtime::AsyncMutex<std::shared_ptr<hotword::HotwordManager>>> hotwords;
  // The exports of the slot's hotwords for the recognisers; none in engines built without it.
  std::shared_ptr<hotword::HotwordLifecycle> hotword_lifecycle;
  // The one RNNLM lifecycle: each recognition language's model by game and gaming mode.
  std::shared_ptr<rnnlm::RnnlmLifecycle> rnnlm;
  // What a game's resources are queued with (the RNNLM languages, the dictionaries' reload).
  std::shared_ptr<const resources::GameResourceServices> game_resources;
  // The gaming side (gaming mode, the NPC matcher and voice profiles, the host's game audio), the
  // hook the host link calls when the detected game changes, and the game-event wiring (its task's
  // context and the per-game wiring it switches); none in engines built without them.
  std::shared_ptr<game::GamingServices> gaming;
  std::shared_ptr<npc_filter::GameChangeHook> game_change;
  std::shared_ptr<game::GamingContext> gaming_context;
  std::shared_ptr<game::GameWiring> game_wiring;
  // The development recording of sessions; the engine makes one, auto-recording as the creation
  // option "dev_recording" asks, when start-up leaves this empty.
  std::shared_ptr<session::dev_recording::DevRecording> dev_recording;
  std::shared_ptr<audio::AudioMuteState> mute;
  // The preferred microphone ("audio.set_pipeline_device") and the states the idle microphone
  // forwarder reads; the engine makes fresh ones when start-up leaves this empty. The host and
  // the device-event task are filled in when the services start.
  std::shared_ptr<audio::idle_forward::Services> idle_forward;
  // The holder of the host's access token: the bearer of this engine's requests.
  std::shared_ptr<auth::HostTokenSource> token_source;
  // Offline detection; null only when no HTTP client could be built.
  std::shared_ptr<host::NetworkMonitor> network_monitor;
  // The sampler of CPU, GPU and memory load that the translation router reads.
  std::shared_ptr<inference::runtime::ProcessMonitor> process_monitor;
  std::shared_ptr<session::SettingsStore> session_settings;
  std::shared_ptr<session::SessionController> session;
  // The translation side as the "mt." operations see it, with the router slot.
  std::shared_ptr<ops::mt::MtServices> mt;
  // The on-device translation service every router of the engine falls back to
  // while its model is in place; null where the engine does not translate on the machine.
  std::shared_ptr<mt::LocalMt> local_mt;
  // The frames the host captures for screen OCR; null unless the engine was created with
  // "frame_source": "host".
  std::shared_ptr<host::HostFrameSource> frame_source;
  // The OCR service the screen-recognition operations share; null in engines built without it.
  std::shared_ptr<ocr::OcrService> ocr;
  // The automatic screen OCR's state (status, session, line tracker, foreground memory); the
  // engine makes one, emitting to `events`, when start-up leaves this empty.
  std::shared_ptr<auto_ocr::FrameShared> auto_ocr;
  // The synthesis request side (requests, residency, speak session; it starts voice out on first
  // use); the engine makes one, emitting to `events`, when start-up leaves this empty.
  std::shared_ptr<tts::EngineSynth> synth;
  // The voice-out set-up host, made on first use by the voice-out operations; the engine makes the
  // empty slot when start-up leaves this empty.
  std::shared_ptr<tts::setup::SetupHostSlot> voice_setup;
  // The desktop source for individual applications, with the host's source policy; the engine
  // makes one when start-up leaves this empty.
  std::shared_ptr<audio::app_capture::Provider> app_capture;
  // The clips of the user's speech kept for the host's clip store; present only when the creator
  // installed a clip store.
  std::shared_ptr<pipeline::collect::SampleCollector> sample_collector;
  // The thread that hands the collector's clips to the host; ends with the engine.
  std::shared_ptr<pipeline::collect::ClipStore> clip_store;
};

class Engine {
 public:
  Engine(EngineParts parts, runtime::Runtime& runtime);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // The engine's number in the process, from 1.
  std::uint64_t id() const noexcept { return parts_.number; }
  const std::shared_ptr<host::HostHooks>& hooks() const noexcept { return parts_.hooks; }
  // Events to this engine's host.
  const std::shared_ptr<host::EventSink>& events() const noexcept { return parts_.events; }
  const CreateChoices& options() const noexcept { return parts_.options; }
  const records::EngineSettings& initial_settings() const noexcept { return parts_.settings; }
  asr::AsrModeSelector& mode_selector() const noexcept { return *parts_.selector; }
  const std::shared_ptr<asr::AsrModeSelector>& selector() const noexcept { return parts_.selector; }
  const std::shared_ptr<asr::qwen::QwenRuntimeState>& qwen_runtime() const noexcept { return parts_.qwen_runtime; }
  const std::shared_ptr<resources::ResourceManager>& resources() const noexcept { return parts_.resources; }
  // Never null.
  const std::shared_ptr<runtime::AsyncMutex<std::optional<resources::ManagerParts>>>& resource_slot() const noexcept {
    return parts_.resource_slot;
  }
  // Never null.
  const std::shared_ptr<runtime::AsyncMutex<bool>>& resource_start() const noexcept { return parts_.resource_start; }
  const std::shared_ptr<const resources::ManagerServices>& resource_services() const noexcept {
    return parts_.resource_services;
  }
  const std::shared_ptr<runtime::AsyncMutex<std::shared_ptr<hotword::HotwordManager>>>& hotwords() const noexcept {
    return parts_.hotwords;
  }
  const std::shared_ptr<hotword::HotwordLifecycle>& hotword_lifecycle() const noexcept { return parts_.hotword_lifecycle; }
  // Null only in engines built without them.
  const std::shared_ptr<rnnlm::RnnlmLifecycle>& rnnlm() const noexcept { return parts_.rnnlm; }
  const std::shared_ptr<const resources::GameResourceServices>& game_resources() const noexcept {
    return parts_.game_resources;
  }
  const std::shared_ptr<game::GamingServices>& gaming() const noexcept { return parts_.gaming; }
  const std::shared_ptr<npc_filter::GameChangeHook>& game_change() const noexcept { return parts_.game_change; }
  const std::shared_ptr<game::GamingContext>& gaming_context() const noexcept { return parts_.gaming_context; }
  audio::AudioMuteState& mute_state() const noexcept { return *parts_.mute; }
  // Never null.
  const std::shared_ptr<audio::idle_forward::Services>& idle_forward() const noexcept { return parts_.idle_forward; }
  // Raised while the engine runs work that must not share the GPU.
  std::atomic<bool>& busy() const noexcept { return *parts_.busy; }
  runtime::Runtime& runtime() const noexcept { return runtime_; }

  // The host's access token; an empty text counts as none. Returns whether it changed.
  bool set_access_token(std::optional<std::string> token);
  std::optional<std::string> access_token() const;
  // The bearer token of this engine's requests to the service (host or service token).
  const std::shared_ptr<auth::HostTokenSource>& token_source() const noexcept { return parts_.token_source; }
  // Offline detection; null only when no HTTP client could be built.
  const std::shared_ptr<host::NetworkMonitor>& network_monitor() const noexcept { return parts_.network_monitor; }
  const std::shared_ptr<inference::runtime::ProcessMonitor>& process_monitor() const noexcept {
    return parts_.process_monitor;
  }

  // The session settings and the session controller (one each per engine).
  const std::shared_ptr<session::SettingsStore>& session_settings() const noexcept {
    return parts_.session_settings;
  }
  const std::shared_ptr<session::SessionController>& session() const noexcept { return parts_.session; }
  // The translation side of the "mt." operations; null only in engines built without it.
  const std::shared_ptr<ops::mt::MtServices>& mt() const noexcept { return parts_.mt; }
  const std::shared_ptr<mt::LocalMt>& local_mt() const noexcept { return parts_.local_mt; }
  // Null unless the host captures the frames ("frame_source": "host").
  const std::shared_ptr<host::HostFrameSource>& frame_source() const noexcept { return parts_.frame_source; }
  const std::shared_ptr<ocr::OcrService>& ocr_service() const noexcept { return parts_.ocr; }
  // Never null.
  const std::shared_ptr<auto_ocr::FrameShared>& auto_ocr() const noexcept { return parts_.auto_ocr; }
  // Never null.
  const std::shared_ptr<tts::EngineSynth>& synth() const noexcept { return parts_.synth; }
  // Never null.
  const std::shared_ptr<tts::setup::SetupHostSlot>& voice_setup() const noexcept { return parts_.voice_setup; }
  // Never null.
  const std::shared_ptr<audio::app_capture::Provider>& app_capture() const noexcept { return parts_.app_capture; }
  // Null unless a clip store was installed.
  const std::shared_ptr<pipeline::collect::SampleCollector>& sample_collector() const noexcept {
    return parts_.sample_collector;
  }

  // Recent GPU, CPU and memory load samples.
  SystemLoad& system_load() noexcept { return system_load_; }

  // Whether sessions are recorded for development: starts as the creation option
  // "dev_recording" asked, and the development operations may change it.
  std::atomic<bool>& auto_dev_recording() const noexcept;
  // The development recording of sessions (never null).
  const std::shared_ptr<session::dev_recording::DevRecording>& dev_recording() const noexcept {
    return parts_.dev_recording;
  }

 private:
  const EngineParts parts_;
  runtime::Runtime& runtime_;

  SystemLoad system_load_;
  // Samples the process monitor into system_load_ while the engine lives.
  runtime::JoinHandle<void> load_sampling_;
  // Looks at the installed models' folders while the engine lives (resources::watch_installed_copies).
  runtime::JoinHandle<void> copies_watch_;
};

// The synthesis request side of an engine of this process over `parts`: events to its event sink
// (none: dropped), voice out switching its idle microphone forwarding, requested speech to the
// host behind `hooks` (none: nowhere).
std::shared_ptr<tts::EngineSynth> make_synth(const EngineParts& parts, bool host_plays,
                                             std::shared_ptr<host::HostHooks> hooks);

}  // namespace kavrel::engine

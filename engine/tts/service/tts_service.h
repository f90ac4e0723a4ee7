#pragma once
// The engine's one speech-synthesis and voice-out service: the state its
// operations, its worker thread and the audio paths share (TtsSharedState), the
// voice-out queue that feeds the worker, and the worker thread itself.
//
// The service is created once per engine and lives as long as the engine. Every
// send on the voice-out queue is non-blocking: a command that finds the queue
// full, or the worker gone, is dropped by the sender.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/json/value_fwd.h"
#include "core/records/voice_out_device.h"
#include "core/runtime/channel.h"
#include "engine/tts/service/tts_create.h"
#include "engine/tts/service/tts_shared_state.h"

namespace kavrel::tts {

struct SynthJob;  // an admitted synthesis request (engine_synth.h)

namespace command {
struct Speak {
  std::string text;      // trimmed
  std::string language;  // language base
  std::uint64_t epoch = 0;
  bool requested = false;
};
struct PreRender {
  std::string text;
  std::string language;
  std::uint64_t epoch = 0;
};
struct Stop {};
using ::kavrel::records::SetDevice;
struct SetMonitor {
  std::optional<std::string> device;  // "": the user's output
};
struct Wake {};
struct Prewarm {};
// The cloud voice's connection opened ahead of the first sentence (a session started, a voice chosen).
struct OpenCloudVoice {};
struct Unload {};
struct CandidateReady {};
struct Disable {};
struct Request {
  std::shared_ptr<SynthJob> job;
};
struct PreRenderVoice {
  std::string text;
  std::string language;
  VoiceChoice voice;
  float speed = 1.0F;
  std::uint64_t epoch = 0;
};
struct CheckVoice {
  std::filesystem::path voice;
  std::function<void(std::expected<bool, std::string>)> reply;  // whether the voice renders cleanly
};
}  // namespace command

using VoiceOutCommand =
    std::variant<command::Speak, command::PreRender, command::Stop, command::SetDevice, command::SetMonitor,
                 command::Wake, command::Prewarm, command::Unload, command::CandidateReady, command::Disable,
                 command::Request, command::PreRenderVoice, command::CheckVoice, command::OpenCloudVoice>;

inline constexpr std::size_t kVoiceOutQueueCapacity = 32;

// The worker thread's body: runs until the voice-out queue is closed.
using VoiceOutWorker = std::function<void(runtime::Receiver<VoiceOutCommand>, std::shared_ptr<TtsSharedState>,
                                          TtsCreateOptions)>;

// What the service is created from besides the engine's options.
struct TtsServiceSetup {
  // Reads the voice-out preferences (under their lock); defaults when not given.
  std::function<voice_out::VoiceOutPrefs()> read_prefs;
  // Where voice recordings are read from; the application's own folders when not given.
  std::optional<service::VoiceSources> sources;
  // The worker's body; run_idle_worker when not given.
  VoiceOutWorker worker;
  // Keeps the idle microphone forwarding in step with the state; called once after the worker starts.
  std::function<void(TtsSharedState&)> sync_idle_forward;
};

class TtsService {
 public:
  // Creates the queue, reads the preferences, builds the shared state and starts the
  // "tts-voice-out" worker. The error is "spawn tts-voice-out worker" when the thread cannot start.
  static std::expected<std::shared_ptr<TtsService>, std::string> create(TtsCreateOptions options,
                                                                        TtsServiceSetup setup = {});
  // Closes the voice-out queue and waits for the worker to end (unless called on the worker).
  ~TtsService();
  TtsService(const TtsService&) = delete;
  TtsService& operator=(const TtsService&) = delete;

  // Records `state`; a change reaches the engine-state listener with its "tts.status" label.
  static void set_active_engine(TtsShared& shared, EngineState state);

  TtsSharedState& state() const noexcept { return *shared_; }
  const std::shared_ptr<TtsSharedState>& shared() const noexcept { return shared_; }
  const TtsCreateOptions& options() const noexcept { return options_; }

  // Non-blocking send; false when the command was dropped (queue full or worker gone).
  bool send(VoiceOutCommand command) const;
  // The same, handing a refused command back.
  std::expected<void, VoiceOutCommand> try_send(VoiceOutCommand command) const;
  // The same, telling a full queue (Full) from a worker gone (Closed).
  std::expected<void, runtime::SendError<VoiceOutCommand>> try_send_why(VoiceOutCommand command) const;

  void set_event_hook(std::shared_ptr<const EventHook> hook) const;
  void set_engine_state_listener(std::shared_ptr<const EngineStateListener> listener) const;
  void set_cancel_all_hook(std::shared_ptr<const std::function<void()>> hook) const;
  // Calls the cancel-all hook when one is installed.
  void cancel_all() const;

  std::string_view engine_state_label() const;
  // The "counters" object of "tts.status".
  json::Value status_counters() const;
  // The "voice.diagnostics" record.
  json::Value diagnostics() const;
  // Frees the GPU for a speech-recognition load: sends Unload once and waits (at most 10 s)
  // until the engine reads Unloaded. Returns at once unless the engine is Hot or Warm.
  void release_for_recognition() const;

 private:
  TtsService(std::shared_ptr<TtsSharedState> shared, TtsCreateOptions options,
             runtime::BoundedSender<VoiceOutCommand> tx);

  std::shared_ptr<TtsSharedState> shared_;
  TtsCreateOptions options_;
  std::optional<runtime::BoundedSender<VoiceOutCommand>> voice_out_tx_;
  std::thread worker_;
};

namespace service {

// One queued segment or request taken by the worker: queued_segments less one, never below zero.
void take_queued(TtsSharedState& shared) noexcept;

// The worker of a service that was given no synthesis loop: it takes commands until
// the queue closes; an Unload or an unload flag empties the engine state (Unloaded), a queued
// request ends as unavailable ("tts-done" with "reason": "unavailable"), a voice check answers that no synthesis worker is installed, and every
// other command is taken without work.
void run_idle_worker(runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState> shared,
                     TtsCreateOptions options);

}  // namespace service

}  // namespace kavrel::tts

#pragma once
// The state the synthesis service's operations, its worker thread and the audio
// paths share, beyond the residency (TtsShared): the output device and voice,
// the loaded engine's kind, the voice-out switches, the counters and the event
// emitter. Every text field has its own short lock; flags and counters are atomic.

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"
#include "engine/tts/voiceprint/learning_state.h"
#include "engine/tts/service/tts_residency.h"
#include "engine/tts/service/tts_service_state.h"
#include "engine/tts/service/voice_sources.h"

namespace kavrel::tts {

struct LocalEngine;
struct SynthJob;

// A value behind its own lock, copied out and stored whole.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::mutex& mutex() const { return mutex_; }
  T& value_locked() { return value_; }  // with mutex() held

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Sends an engine event (its name and JSON payload).
using EventHook = std::function<void(std::string_view, const json::Value&)>;

struct TtsSharedState : TtsShared {
  Locked<std::optional<std::string>> output_device;    // none: automatic
  Locked<std::optional<std::string>> last_error;       // text of the last failed engine load
  Locked<std::optional<std::string>> user_output;      // the user's own listening output
  Locked<std::optional<std::string>> output_language;  // language voice out speaks
  Locked<VoiceChoice> voice;
  Locked<std::optional<EngineKind>> engine_kind;       // kind of the loaded local engine
  Locked<std::shared_ptr<const EventHook>> event_hook;
  Locked<std::shared_ptr<const std::function<void()>>> cancel_all_hook;
  // Priority synthesis requests waiting for the worker, served before the voice-out queue.
  Locked<std::deque<std::shared_ptr<SynthJob>>> synth_queue;
  Locked<service::LearningState> learning;  // the enrolment material of voice learning (the learning lock)

  TtsCounters counters;
  std::atomic<std::uint64_t> desktop_echo_until_ms{0};
  std::atomic<std::uint64_t> sidetone_echo_until_ms{0};
  std::atomic<std::uint64_t> speech_generation{0};

  std::shared_ptr<std::atomic<bool>> session_active;  // the engine's session-running flag
  std::shared_ptr<std::atomic<bool>> learning_wanted = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint32_t> runaway_score{0};
  std::atomic<std::uint32_t> retirements{0};
  std::atomic<float> speed{1.3F};
  std::atomic<bool> enabled{false};
  std::atomic<bool> monitor_on{false};
  std::atomic<bool> passthrough{false};
  std::atomic<bool> unload_requested{false};
  std::atomic<bool> residency_unload{false};
  std::atomic<bool> desktop_capture_active{false};
  std::atomic<bool> hold_engine{false};
  std::atomic<bool> no_cable_notified{false};
  std::atomic<bool> use_my_voice{false};
  std::atomic<bool> my_voice_ready{false};
  std::atomic<std::uint8_t> residency{1};  // 0 off, 1 on_demand, 2 session
  std::atomic<bool> prewarm_on_speech{false};
  std::atomic<bool> learning_active{false};
  std::atomic<bool> host_plays{false};

  service::VoiceSources sources;  // where voice recordings are read from
};

namespace service {

// Replaces the emitter (the previous one is released).
void set_event_hook(TtsSharedState& shared, std::shared_ptr<const EventHook> hook);
// Calls the emitter when one is installed; without one the event is dropped.
void emit_event(TtsSharedState& shared, std::string_view name, const json::Value& payload);
// The "tts.status" label of the engine state.
std::string_view engine_state_label(TtsSharedState& shared);
// The "voice.diagnostics" record.
json::Value diagnostics(TtsSharedState& shared);
// The recording the service's current voice speaks with, when it exists.
std::optional<std::filesystem::path> current_voice_path(TtsSharedState& shared);
// The worker's cache key of a clip in the service's current voice.
std::string cache_key(TtsSharedState& shared, std::string_view first, std::string_view second);

// What the engine choice and load need beyond the shared state.
struct EngineLoading {
  bool prefer_cosyvoice = true;
  EngineChoiceProbe probe;
  // Loads an engine of the kind (the error is the load failure's text).
  std::function<std::expected<LocalEngine, std::string>(EngineKind)> load;
};

// The engine kind that speaks `language` (choose_engine_kind against the loaded kind). When an
// engine of the other kind sits in `slot`, logs the switch, drops it and sets the state
// Unloaded. None when no local engine can speak the language.
std::optional<EngineKind> choose_engine(TtsSharedState& shared, std::string_view language,
                                        std::optional<LocalEngine>& slot, const EngineLoading& loading);

enum class EnsureResult : std::uint8_t { Ready = 0, LanguageNotSpeakable = 1, EngineUnavailable = 2 };

// Makes the engine that speaks `language` ready in `slot`: an engine already there is kept;
// otherwise, with its resources usable, the state goes Loading, then Hot (the error cleared) or
// Failed (the error kept in last_error).
EnsureResult ensure_engine(TtsSharedState& shared, std::string_view language, std::optional<LocalEngine>& slot,
                           const EngineLoading& loading);

// Frees the GPU for a speech-recognition load: with the engine Hot or Warm, `send_unload`
// (asked once; it may drop the request when the queue is full) and then waits, polling every
// 20 ms, until the state reads Unloaded or `timeout` has passed. Any other state returns at once.
void release_for_recognition(TtsSharedState& shared, const std::function<void()>& send_unload,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace service

}  // namespace kavrel::tts

/*
 * Works on the shared state for the service: sends events, builds the diagnostics record, and
 * keeps the caller's engine slot in step with the published engine kind and state. ensure_engine
 * lets choose_engine pick the kind, which may empty the slot, then loads into an empty slot and
 * publishes each state change. release_for_recognition never touches the slot; it asks for an
 * unload and polls the state until another thread publishes Unloaded. The slot has no lock here,
 * so its owner must not use it from two threads at once.
 */
#include "engine/tts/service/tts_shared_state.h"
#include "core/contract/events.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/tts/local/local_engine.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/voiceprint/voice_learning.h"
#include "engine/tts/output/voice_out_devices.h"

namespace kavrel::tts::service {

namespace {

std::uint64_t relaxed(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

void set_event_hook(TtsSharedState& shared, std::shared_ptr<const EventHook> hook) {
  // Declared outside the locked block so that the old hook, if this was its last owner, is
  // destroyed after the mutex is released. Its destructor may then run code that emits events
  // without blocking on that mutex.
  std::shared_ptr<const EventHook> previous;
  {
    std::lock_guard lock(shared.event_hook.mutex());
    previous = std::exchange(shared.event_hook.value_locked(), std::move(hook));
  }
}

void emit_event(TtsSharedState& shared, std::string_view name, const json::Value& payload) {
  // The lock is held while the hook runs, so events go out one at a time and set_event_hook
  // returns only when no call to the old hook is still running. The hook itself must not emit an
  // event or replace the hook on the same thread, because the mutex is not recursive.
  std::lock_guard lock(shared.event_hook.mutex());
  const auto& hook = shared.event_hook.value_locked();
  // Both the pointer and the function it holds may be empty; calling an empty std::function would
  // throw.
  if (!hook || !*hook) return;
  // the learning's progress goes out as a pair: the engine's own event and voice out's
  if (name == events::kVoiceOutLearning) (*hook)(events::kTtsLearning, learning_mirror(shared, payload));
  (*hook)(name, payload);
}

std::string_view engine_state_label(TtsSharedState& shared) { return state_name(shared.current_state()); }

json::Value diagnostics(TtsSharedState& shared) {
  const std::optional<std::string> device = shared.output_device.get();
  const VoiceChoice voice = shared.voice.get();
  std::optional<EngineKind> kind;
  EngineState state = EngineState::Unloaded;
  {
    // Holding the kind's lock stops the kind from changing between the two reads. The state is not
    // guarded by it: ensure_engine stores the kind before Hot, so a record taken in between shows
    // the new kind with "loading".
    std::lock_guard kind_lock(shared.engine_kind.mutex());
    kind = shared.engine_kind.value_locked();
    state = shared.current_state();
  }
  const TtsCounters& c = shared.counters;
  json::Value doc = json::Value::object();
  doc["enabled"] = shared.enabled.load(std::memory_order_acquire);
  doc["engine"] = kind ? json::Value(std::string(engine_kind_name(*kind))) : json::Value(nullptr);
  doc["engine_state"] = diagnostics_label(state);
  doc["voice_kind"] = voice.kind_label();
  doc["use_my_voice"] = shared.use_my_voice.load(std::memory_order_relaxed);
  doc["my_voice_ready"] = shared.my_voice_ready.load(std::memory_order_relaxed);
  doc["target_kind"] = device ? voice_out::kind_label(voice_out::is_virtual_device(*device)) : "automatic";
  doc["monitor_enabled"] = shared.monitor_on.load(std::memory_order_relaxed);
  doc["speed"] = shared.speed.load(std::memory_order_relaxed);
  doc["spoken"] = relaxed(c.spoken);
  doc["skipped"] = relaxed(c.skipped);
  doc["streamed_clips"] = relaxed(c.streamed_clips);
  doc["presynth_hits"] = relaxed(c.presynth_hits);
  doc["presynth_misses"] = relaxed(c.presynth_misses);
  doc["runaways"] = relaxed(c.runaways);
  doc["retirements"] = shared.retirements.load(std::memory_order_relaxed);
  doc["synth_clips"] = relaxed(c.synth_clips);
  doc["synth_avg_ms"] = synth_avg_ms(c);
  doc["audio_ms_total"] = relaxed(c.audio_ms_total);
  doc["rtf"] = mean_rtf(c);
  doc["lm_tokens_total"] = relaxed(c.lm_tokens_total);
  doc["lm_tok_per_s"] = lm_tokens_per_second(c);
  doc["ode_avg_ms"] = ode_avg_ms(c);
  return doc;
}

std::optional<std::filesystem::path> current_voice_path(TtsSharedState& shared) {
  return current_voice_path(shared.sources, shared.voice.get(), shared.my_voice_ready.load(std::memory_order_relaxed));
}

std::string cache_key(TtsSharedState& shared, std::string_view first, std::string_view second) {
  return cache_key(shared.speed.load(std::memory_order_relaxed), shared.voice.get(),
                   shared.my_voice_ready.load(std::memory_order_relaxed), first, second);
}

std::optional<EngineKind> choose_engine(TtsSharedState& shared, std::string_view language,
                                        std::optional<LocalEngine>& slot, const EngineLoading& loading) {
  // The recorded kind counts only while an engine is in the slot.
  const std::optional<EngineKind> loaded = slot ? shared.engine_kind.get() : std::nullopt;
  const std::optional<EngineKind> chosen =
      choose_engine_kind(language, loading.prefer_cosyvoice, loaded, loading.probe);
  // Returning before the switch leaves the loaded engine in place, so a language that cannot be
  // spoken does not cost the engine in use.
  if (!chosen) return std::nullopt;
  if (slot && loaded && *loaded != *chosen) {
    KLOG_INFO("[TTS] voice engine: {} -> {} for {}", engine_kind_name(*loaded), engine_kind_name(*chosen), language);
    // The engine goes first because choose_engine_kind counted its memory as free for the next
    // load, and the caller loads only into an empty slot.
    slot.reset();
    shared.engine_kind.set(std::nullopt);
    TtsService::set_active_engine(shared, EngineState::Unloaded);
  }
  return chosen;
}

EnsureResult ensure_engine(TtsSharedState& shared, std::string_view language, std::optional<LocalEngine>& slot,
                           const EngineLoading& loading) {
  const std::optional<EngineKind> kind = choose_engine(shared, language, slot, loading);
  if (!kind) return EnsureResult::LanguageNotSpeakable;
  // choose_engine has already emptied the slot if the recorded kind differed, so an engine still
  // here can be used.
  if (slot) return EnsureResult::Ready;
  // Checked again because choose_engine_kind returns some kinds without probing. This exit leaves
  // the state and last_error as they were.
  if (!loading.probe.resources_usable || !loading.probe.resources_usable(*kind) || !loading.load) {
    return EnsureResult::EngineUnavailable;
  }
  TtsService::set_active_engine(shared, EngineState::Loading);
  std::expected<LocalEngine, std::string> loaded = loading.load(*kind);
  if (!loaded) {
    // Stored before the state changes, so a listener told of Failed can already read the text.
    shared.last_error.set(std::move(loaded.error()));
    TtsService::set_active_engine(shared, EngineState::Failed);
    return EnsureResult::EngineUnavailable;
  }
  slot.emplace(std::move(*loaded));
  // The kind is likewise in place before listeners hear of Hot.
  shared.engine_kind.set(*kind);
  TtsService::set_active_engine(shared, EngineState::Hot);
  shared.last_error.set(std::nullopt);
  return EnsureResult::Ready;
}

// Blocks the calling thread, so it must not run on the thread that carries out the unload, which
// would then wait for itself until the timeout.
void release_for_recognition(TtsSharedState& shared, const std::function<void()>& send_unload,
                             std::chrono::milliseconds timeout) {
  const EngineState state = shared.current_state();
  if (state != EngineState::Hot && state != EngineState::Warm) return;
  const auto started = std::chrono::steady_clock::now();
  // Sent once and not repeated: if the request is dropped and nothing else unloads the engine, the
  // loop runs to the timeout.
  if (send_unload) send_unload();
  for (;;) {
    // Sleeping first means a wait of at least 20 ms. The state is tested before the clock, so even
    // a zero timeout gets one check, and the total can run over by about one sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (shared.current_state() == EngineState::Unloaded) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      KLOG_INFO("[TTS] engine released in {} ms so speech recognition loads first", waited.count());
      return;
    }
    if (std::chrono::steady_clock::now() - started >= timeout) {
      KLOG_WARN("[TTS] engine release for speech recognition timed out");
      return;
    }
  }
}

}  // namespace kavrel::tts::service

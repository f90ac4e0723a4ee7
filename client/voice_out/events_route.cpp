// The engine's speech events as the controller routes them in host voice output.

#include <chrono>

#include <nlohmann/json.hpp>

#include "client/voice_out/events.h"
#include "core/contract/events.h"
#include "client/voice_out/mod.h"
#include "core/log/log.h"

namespace kavrel::client::voice_out {

// Returns true for an event that was handled or dropped here and false for one left to the caller.
// Without host output everything is left to the caller and no state changes. Translation results
// are noted for later text lookups but still passed on.
bool VoiceOut::route_event(std::string_view name, const json::Value& payload) {
  if (!host_output()) return false;
  if (name == kavrel::events::kTranslationResult) {
    shared_->texts.note_translation(payload);
    return false;
  }
  if (name.starts_with("voice-out-")) return events::replaced_engine_event(name);
  if (name == kavrel::events::kTtsDone) {
    auto id = events::text_field(payload, "id");
    if (!id) return true;
    shared_->request_over(*id);
    const bool ok = events::bool_field(payload, "ok").value_or(false);
    const auto reason = events::text_field(payload, "reason");
    // Both reasons mark a deliberate stop, which the player receives separately from ok.
    const bool stopped = reason == "stopped_by_host" || reason == "cancelled";
    send_to_player(playback::Done{*id, ok, stopped});
    return true;
  }
  if (name == kavrel::events::kTtsState) return true;
  if (name == kavrel::events::kTtsLearning) {
    emit(::kavrel::events::kVoiceOutLearning, events::learning(payload));
    return true;
  }
  if (name == kavrel::events::kTtsDegraded) {
    // exchange returns the previous value, so events arriving while the flag is set are consumed
    // without another notice.
    if (shared_->degraded_notified.exchange(true)) return true;
    const std::string reason = events::text_field(payload, "reason").value_or("gpu_exhausted");
    KLOG_WARN("[TTS] synthesis degraded ({})", reason);
    emit(::kavrel::events::kVoiceOutDegraded, events::degraded(reason));
    return true;
  }
  if (name == kavrel::events::kTtsSynthesizing) {
    const std::string id = events::text_field(payload, "id").value_or("");
    // Read before the put below, so the language of an earlier entry carries over to a payload
    // that brings new text.
    const auto cached = shared_->texts.get(id);
    Spoken spoken = events::synthesizing_text(payload, cached, prefs().output_language);
    if (events::text_field(payload, "text")) shared_->texts.put(id, spoken);
    emit(::kavrel::events::kVoiceOutSynthesizing, events::synthesizing(spoken.text, spoken.lang));
    return true;
  }
  if (name == kavrel::events::kTtsSessionSkip) {
    KLOG_DEBUG("[TTS] binding skipped a plan: {}", events::text_field(payload, "reason").value_or("?"));
    return true;
  }
  if (name == kavrel::events::kTtsLanguageUnavailable) {
    auto lang = events::unavailable_language(payload);
    if (!lang) return true;
    const auto now = now_();
    {
      // The lock covers the check and the update together, so two events for one language cannot
      // both pass; it is released before emitting.
      std::lock_guard held(shared_->unavailable_langs.lock);
      auto& seen = shared_->unavailable_langs.value;
      if (auto it = seen.find(*lang); it != seen.end() &&
                                      now - it->second < std::chrono::seconds(events::kUnavailableQuietSeconds))
        return true;
      // A suppressed repeat does not reach this line, so the quiet time is not extended: reported
      // at 0 s, silent at 300 s, reported again at 600 s.
      seen.insert_or_assign(*lang, now);
    }
    KLOG_INFO("[TTS] voice output cannot speak {} for the moment", *lang);
    emit(::kavrel::events::kVoiceOutLanguageUnavailable, events::voice_language(*lang));
    if (auto client = engine()) spawn(events::prefetch_other_engine(std::move(client)));
    return true;
  }
  if (name == kavrel::events::kTtsVoiceFallback) {
    auto lang = events::preset_language(payload);
    if (!lang) return true;
    {
      std::lock_guard held(shared_->preset_voice_langs.lock);
      // insert reports false for a language already in the set, so a repeat is consumed silently.
      if (!shared_->preset_voice_langs.value.insert(*lang).second) return true;
    }
    KLOG_INFO("[TTS] {} is spoken with a preset voice", *lang);
    emit(::kavrel::events::kVoiceOutVoiceLanguage, events::voice_language(*lang));
    return true;
  }
  return false;
}

}  // namespace kavrel::client::voice_out

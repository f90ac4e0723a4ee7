#include "engine/tts/voiceprint/voiceprint_probe.h"
#include "core/contract/events.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/tts/local/local_speech.h"
#include "engine/tts/voiceprint/recording_analysis.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/voiceprint/voice_learning.h"
#include "engine/tts/service/voice_sources.h"

namespace kavrel::tts::voice_out {

namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void clear_validating(TtsSharedState& shared) {
  std::lock_guard lock(shared.learning.mutex());
  shared.learning.value_locked().validating = false;
}

// A progress figure as the double its shortest decimal form reads; null when not finite.
json::Value progress_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  return std::strtod(fmt::format("{}", v).c_str(), nullptr);
}

// Empties the thread's cancellation slot when it goes out of scope (after every probe).
struct ClearScopeAfter {
  ClearScopeAfter() = default;
  ClearScopeAfter(const ClearScopeAfter&) = delete;
  ClearScopeAfter& operator=(const ClearScopeAfter&) = delete;
  ~ClearScopeAfter() { cosy::cancel::clear_scope(); }
};

std::expected<std::vector<float>, std::string> synthesize_whole(SpeakWorker& worker, const SynthAsk& ask) {
  if (worker.synthesis.whole) return worker.synthesis.whole(worker, ask);
  if (!worker.engine) return std::unexpected(std::string("no voice engine is loaded"));
  auto samples = tts::synthesize(*worker.engine, worker.voices, ask.text, ask.language, ask.sampling, ask.budget,
                                 ask.voice);
  if (!samples) return std::unexpected(samples.error().text());
  return std::move(*samples);
}

std::int32_t engine_rate(const SpeakWorker& worker) {
  return worker.engine ? worker.engine->sample_rate : LocalEngine::kCosySampleRate;
}

void accept_candidate(TtsSharedState& shared, const fs::path& candidate) {
  {
    std::lock_guard lock(shared.learning.mutex());
    service::LearningState& s = shared.learning.value_locked();
    s.validating = false;
    const fs::path learned = service::learned_voice_wav(shared.sources);
    std::error_code ec;
    fs::rename(candidate, learned, ec);
    if (ec) {
      KLOG_WARN("[TTS] could not adopt the voiceprint: {}", ec.message());
      return;
    }
    s.segments.clear();
    s.total_s = 0.0F;
    s.failed_probes = 0;
  }
  shared.my_voice_ready.store(true);
  service::recompute_learning_wanted(shared);
  KLOG_INFO("[TTS] voiceprint accepted: the probes rendered cleanly");
  service::emit_event(shared, ::kavrel::events::kVoiceOutLearning, {{"ready", true}, {"progress", 1.0}, {"phase", "ready"}});
}

void reject_candidate(TtsSharedState& shared, const fs::path& candidate) {
  float progress = 0.0F;
  {
    std::lock_guard lock(shared.learning.mutex());
    service::LearningState& s = shared.learning.value_locked();
    s.validating = false;
    remove_quietly(candidate);
    ++s.failed_probes;
    if (!s.segments.empty()) {
      // The longest segment stays (the last of equal lengths).
      std::size_t keep = 0;
      for (std::size_t i = 0; i < s.segments.size(); ++i) {
        if (s.segments[i].size() >= s.segments[keep].size()) keep = i;
      }
      std::vector<float> longest = std::move(s.segments[keep]);
      s.segments.clear();
      s.segments.push_back(std::move(longest));
      const auto rate = static_cast<float>(std::max<std::uint32_t>(s.sample_rate, 1));
      s.total_s = static_cast<float>(s.segments.front().size()) / rate;
    }
    progress = service::learning_progress(s);
  }
  KLOG_INFO("[TTS] voiceprint candidate rejected (probe ran away); still learning");
  service::emit_event(shared, ::kavrel::events::kVoiceOutLearning,
                      {{"ready", false}, {"progress", progress_value(progress)}, {"phase", "listening"}});
}

}  // namespace

bool probe_passes(const ProbeSentence& sentence, std::size_t samples, std::int32_t rate) noexcept {
  return samples > 0 && !reaches_budget(samples, rate, frame_budget(synth::spoken_weight(sentence.text)));
}

bool render_probe(SpeakWorker& worker, const ProbeSentence& sentence, const fs::path& voice) {
  const ClearScopeAfter clear;
  const SynthAsk ask{sentence.text, sentence.language, voice, worker.config.sampling,
                     frame_budget(synth::spoken_weight(sentence.text))};
  const auto samples = synthesize_whole(worker, ask);
  if (!samples) {
    KLOG_INFO("[TTS] voice probe '{}' failed: {}", sentence.language, samples.error());
    return false;
  }
  return probe_passes(sentence, samples->size(), engine_rate(worker));
}

void on_candidate_ready(ProbeState& state, TtsSharedState& shared) {
  const fs::path path = service::candidate_wav_path(shared.sources);
  if (exists_quietly(path)) {
    state.candidate = path;
    state.next = 0;
    return;
  }
  clear_validating(shared);
}

bool probe_waiting(const ProbeState& state, const TtsSharedState& shared) noexcept {
  return state.candidate.has_value() && shared.counters.queued_segments.load(std::memory_order_relaxed) == 0;
}

bool probe_on_timeout(ProbeState& state, SpeakWorker& worker) {
  TtsSharedState& shared = *worker.shared;
  if (!state.candidate || !(shared.enabled.load() || shared.learning_active.load())) return false;
  if (shared.counters.queued_segments.load(std::memory_order_relaxed) > 0) return true;
  probe_candidate(state, worker);
  return true;
}

void probe_candidate(ProbeState& state, SpeakWorker& worker) {
  if (!state.candidate) return;
  TtsSharedState& shared = *worker.shared;
  const fs::path candidate = *state.candidate;
  if (!shared.use_my_voice.load() || !exists_quietly(candidate)) {
    remove_quietly(candidate);
    clear_validating(shared);
    state.candidate.reset();
    return;
  }
  service::ensure_engine(shared, "", worker.engine, worker.loading);
  if (!worker.engine) {
    KLOG_INFO("[TTS] voiceprint candidate set aside: no voice engine to probe it with");
    clear_validating(shared);
    state.candidate.reset();
    return;
  }
  const std::size_t index = std::min(state.next, kProbeSentences.size() - 1);
  const bool passed = render_probe(worker, kProbeSentences[index], candidate);
  if (passed && index + 1 < kProbeSentences.size()) {
    state.next = index + 1;
    return;
  }
  state.candidate.reset();
  state.next = 0;
  if (passed) {
    accept_candidate(shared, candidate);
  } else {
    reject_candidate(shared, candidate);
  }
}

std::expected<bool, std::string> check_voice(SpeakWorker& worker, const fs::path& voice) {
  TtsSharedState& shared = *worker.shared;
  if (!worker.engine) {
    const EngineKind kind = worker.loading.prefer_cosyvoice ? EngineKind::CosyVoice2 : EngineKind::Qwen3Tts;
    const auto& usable = worker.loading.probe.resources_usable;
    if (!usable || !usable(kind)) return std::unexpected(std::string("synthesis payloads missing"));
  }
  if (service::ensure_engine(shared, "", worker.engine, worker.loading) != service::EnsureResult::Ready ||
      !worker.engine) {
    return std::unexpected(std::string("synthesis could not load"));
  }
  for (const ProbeSentence& sentence : kProbeSentences) {
    if (!render_probe(worker, sentence, voice)) return false;
  }
  return true;
}

void check_voice(SpeakWorker& worker, const command::CheckVoice& ask) {
  auto answer = check_voice(worker, ask.voice);
  if (ask.reply) ask.reply(std::move(answer));
}

}  // namespace kavrel::tts::voice_out

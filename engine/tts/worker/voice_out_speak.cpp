#include "engine/tts/worker/voice_out_speak.h"
#include "core/contract/events.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/host/pipeline_metrics.h"
#include "engine/tts/local/engine_files.h"
#include "engine/tts/qwen/qwen_generation.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/voiceprint/voice_learning.h"
#include "engine/tts/output/voice_out_audio.h"
#include "engine/tts/voice_out/voice_out_queue.h"

namespace kavrel::tts::synth {

namespace {
// The code point starting at `i` (advanced past it); a malformed byte counts as one character.
char32_t next_scalar(std::string_view text, std::size_t& i) noexcept {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    value = lead & 0x07U;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    length = 2;
    value = lead & 0x1FU;
  }
  if (lead < 0x80 || i + length > text.size()) {
    ++i;
    return lead;
  }
  for (std::size_t k = 1; k < length; ++k) value = (value << 6U) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
  i += length;
  return value;
}

bool is_white(char32_t c) noexcept {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_full_weight(char32_t c) noexcept {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}
}  // namespace

float spoken_weight(std::string_view text) noexcept {
  float weight = 0.0F;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar(text, i);
    if (is_full_weight(c)) weight += 1.0F;
    else if (!is_white(c)) weight += 0.3F;
  }
  return weight;
}

}  // namespace kavrel::tts::synth

namespace kavrel::tts::voice_out {

std::uint32_t frame_budget(float weight) noexcept {
  const float frames = std::round(4.0F * weight + 80.0F);  // halves away from zero
  if (!(frames >= static_cast<float>(kMinClipFrames))) return kMinClipFrames;
  if (frames >= static_cast<float>(kMaxClipFrames)) return kMaxClipFrames;
  return static_cast<std::uint32_t>(frames);
}

std::size_t frame_samples(std::int32_t rate) noexcept {
  return static_cast<std::size_t>(std::max<std::int64_t>(std::int64_t{rate} * 2 / 25, 1));
}

bool reaches_budget(std::size_t samples, std::int32_t rate, std::uint32_t budget) noexcept {
  return samples / frame_samples(rate) >= budget;
}

namespace {

using json = nlohmann::json;

std::uint64_t now_ms() noexcept { return audio::voice_out::unix_now_ms(); }

void raise_to(std::atomic<std::uint64_t>& deadline, std::uint64_t value) noexcept {
  std::uint64_t current = deadline.load(std::memory_order_relaxed);
  while (current < value && !deadline.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

std::size_t scalar_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
  return count;
}

void emit(SpeakWorker& w, std::string_view name, const json& payload) { service::emit_event(*w.shared, name, payload); }
void emit_stopped(SpeakWorker& w) { emit(w, ::kavrel::events::kVoiceOutStopped, json::object()); }

// Clears the thread's cancellation slot whichever way the clip ends.
struct CancelScope {
  explicit CancelScope(std::uint64_t epoch) noexcept { cosy::cancel::watch_epoch(epoch); }
  ~CancelScope() { cosy::cancel::clear_scope(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
};

std::int32_t engine_rate(const SpeakWorker& w) noexcept {
  return w.engine && w.engine->sample_rate > 0 ? w.engine->sample_rate : LocalEngine::kCosySampleRate;
}

std::uint64_t clip_ms(std::size_t samples, std::int32_t rate) noexcept {
  return static_cast<std::uint64_t>(samples) * 1000 / static_cast<std::uint64_t>(rate);
}

std::uint64_t delay_ms_of(VoiceOutSink& sink) { return static_cast<std::uint64_t>(queued_seconds(sink) * 1000.0F); }

bool same_device(const std::unique_ptr<VoiceOutSink>& a, const std::unique_ptr<VoiceOutSink>& b) {
  return a && b && a->device_name() == b->device_name();
}

// Opens the voice-out sink when none is open. `opened_suffix` is added to the success line; a
// failure is only recorded when `record` is set (the preview ignores it).
void ensure_voice_sink(SpeakWorker& w, std::string_view opened_suffix, bool record) {
  if (w.sink || !w.host) return;
  auto opened = open_sink(*w.host, w.shared->output_device.get());
  if (opened) {
    w.sink = std::move(*opened);
    log::info("[TTS] voice-out sink on '{}'{}", w.sink->device_name(), opened_suffix);
    w.shared->no_cable_notified.store(false);
    return;
  }
  if (!record) return;
  if (opened.error().kind == SinkOpenError::Kind::NoCable) {
    notice_no_cable(*w.shared);
    return;
  }
  const std::string text = opened.error().message();
  w.shared->last_error.set(text);
  log::warn("[TTS] sink open failed: {}", text);
}

// The monitor's or the preview's device: a non-empty name, else the user's output, else the default.
std::optional<std::string> listening_device(const SpeakWorker& w) {
  if (w.monitor && !w.monitor->empty()) return w.monitor;
  return w.shared->user_output.get();
}

// Opens (or moves) a listening sink: the monitor ("sidetone") or the preview ("preview").
std::optional<std::string> ensure_listening_sink(SpeakWorker& w, std::unique_ptr<VoiceOutSink>& sink,
                                                 std::string_view label) {
  if (!w.host) return std::nullopt;
  const std::optional<std::string> device = listening_device(w);
  // A named device keeps its sink (the worker drops it when the monitor changes); the user's output
  // is followed, so a sink left on an earlier output moves.
  if (!(w.monitor && !w.monitor->empty())) follow_user_output(*w.host, sink, w.shared->user_output.get(), label);
  if (sink) return std::nullopt;
  auto opened = open_output(*w.host, device);
  if (!opened) return opened.error().message();
  sink = std::move(*opened);
  return std::nullopt;
}

void ensure_monitor_sink(SpeakWorker& w) {
  if (!w.monitor) return;
  const bool had = w.monitor_sink != nullptr;
  if (auto failed = ensure_listening_sink(w, w.monitor_sink, "sidetone")) {
    log::warn("[TTS] sidetone open failed: {}", *failed);
  } else if (!had && w.monitor_sink) {
    log::info("[TTS] sidetone sink on '{}'", w.monitor_sink->device_name());
  }
}

// Pushes a whole clip to `sink` and flushes it; the error text on failure.
std::optional<std::string> play_whole(VoiceOutSink& sink, std::span<const float> clip, std::int32_t rate) {
  auto pushed = push_samples(sink, clip, static_cast<std::uint32_t>(rate));
  if (!pushed) return pushed.error();
  auto flushed = flush(sink);
  if (!flushed) return flushed.error();
  return std::nullopt;
}

std::optional<std::filesystem::path> existing(std::filesystem::path path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

bool holds_talker(const LocalEngine& engine) noexcept {
  const auto* talker = std::get_if<std::unique_ptr<cosy::QwenTalker>>(&engine.engine);
  return talker != nullptr && *talker != nullptr;
}

// The talker speaks the clip whole (its remembered speaker, budget and preset voice rules); the slot
// keeps the clip's timings for the counters.
std::expected<std::vector<float>, std::string> talker_clip(SpeakWorker& w, const SynthAsk& ask,
                                                           const cosy::AudioDelivery& deliver) {
  auto clip = service::generate_qwen(*w.engine, w.shared->sources, ask.text, ask.language, ask.voice, ask.sampling,
                                     ask.budget, deliver);
  if (!clip) return std::unexpected(clip.error().text());
  w.engine->last_stats = clip->stats;
  return std::move(clip->samples);
}

std::expected<std::size_t, std::string> synth_stream(SpeakWorker& w, const SynthAsk& ask,
                                                     const cosy::AudioDelivery& deliver) {
  if (w.synthesis.stream) return w.synthesis.stream(w, ask, deliver);
  if (!w.engine) return std::unexpected(std::string("no synthesis engine is loaded"));
  if (holds_talker(*w.engine)) {
    auto clip = talker_clip(w, ask, deliver);
    if (!clip) return std::unexpected(std::move(clip.error()));
    return clip->size();
  }
  SlotVoice voice(*w.engine, w.voices);
  return voice.speak(cosy::request::EngineSpeech{ask.text, ask.language, ask.sampling, ask.budget, ask.voice}, deliver);
}

std::expected<std::vector<float>, std::string> synth_whole(SpeakWorker& w, const SynthAsk& ask) {
  if (w.synthesis.whole) return w.synthesis.whole(w, ask);
  if (!w.engine) return std::unexpected(std::string("no synthesis engine is loaded"));
  if (holds_talker(*w.engine)) return talker_clip(w, ask, {});
  SlotVoice voice(*w.engine, w.voices);
  return voice.synthesize(cosy::request::EngineSpeech{ask.text, ask.language, ask.sampling, ask.budget, ask.voice});
}

bool acceptable(const std::expected<std::vector<float>, std::string>& result, std::int32_t rate, std::uint32_t budget) {
  return result && !result->empty() && !reaches_budget(result->size(), rate, budget);
}

// The synthesis's reported timings into the counters, and to the host's
// latency statistics.
void count_timings(SpeakWorker& w) {
  if (!w.engine || !w.engine->last_stats) return;
  const cosy::SynthStats stats = *std::exchange(w.engine->last_stats, std::nullopt);
  host::pipeline_metrics::current().voice_out_with_audio(stats.synthesis_ms, stats.audio_ms);
  TtsCounters& c = w.shared->counters;
  c.synth_clips.fetch_add(1, std::memory_order_relaxed);
  c.synth_ms_total.fetch_add(stats.synthesis_ms, std::memory_order_relaxed);
  c.audio_ms_total.fetch_add(stats.audio_ms, std::memory_order_relaxed);
  c.lm_ms_total.fetch_add(stats.lm_ms, std::memory_order_relaxed);
  c.ode_ms_total.fetch_add(stats.flow_ms, std::memory_order_relaxed);
}

bool engine_has_lm(SpeakWorker& w) {
  if (!w.engine) return false;
  cosy::CosyEngine* cosy = w.engine->cosy_engine();
  return cosy == nullptr || cosy->lm() != nullptr;
}

void lower_runaway_score(TtsSharedState& shared) noexcept {
  std::uint32_t current = shared.runaway_score.load(std::memory_order_relaxed);
  while (current > 0 && !shared.runaway_score.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

// The two retries after a runaway; the accepted clip (unstretched) or none.
std::optional<std::vector<float>> retry_runaway(SpeakWorker& w, const SynthAsk& first, std::int32_t rate) {
  TtsSharedState& shared = *w.shared;
  SynthAsk again = first;
  const auto base_seed = static_cast<std::uint32_t>(first.sampling.seed);
  const std::uint64_t spoken = shared.counters.spoken.load(std::memory_order_relaxed);
  again.sampling.seed = static_cast<std::int32_t>(
      static_cast<std::uint32_t>((spoken + std::uint64_t{base_seed} * 2654435761ULL + 1) & 0xFFFFFFFFULL));
  auto second = synth_whole(w, again);
  count_timings(w);
  if (acceptable(second, rate, first.budget)) return std::move(*second);

  const VoiceChoice choice = shared.voice.get();
  const std::string preset =
      choice.kind == VoiceChoice::Kind::Preset ? choice.name : std::string(service::kDefaultPreset);
  SynthAsk third = first;
  third.voice = existing(service::voice_presets_dir(shared.sources, preset));
  auto last = synth_whole(w, third);
  count_timings(w);
  if (acceptable(last, rate, first.budget)) {
    log::info("[TTS] the learned voiceprint ran away twice; this clip uses the '{}' preset", preset);
    return std::move(*last);
  }
  return std::nullopt;
}

// The preview of a requested segment: the listening output first, the voice-out device too.
void play_preview(SpeakWorker& w, const command::Speak& segment, const std::vector<float>& clip, std::int32_t rate,
                  std::uint64_t duration_ms) {
  TtsSharedState& shared = *w.shared;
  const bool had = w.preview_sink != nullptr;
  if (auto failed = ensure_listening_sink(w, w.preview_sink, "preview")) {
    log::warn("[TTS] preview sink open failed: {}", *failed);
    shared.last_error.set(*failed);
  } else if (!had && w.preview_sink) {
    log::info("[TTS] preview sink on '{}'", w.preview_sink->device_name());
  }
  bool played = false;
  std::uint64_t delay = 0;
  if (w.preview_sink) {
    delay = delay_ms_of(*w.preview_sink);
    if (auto failed = play_whole(*w.preview_sink, clip, rate)) {
      log::warn("[TTS] preview play failed: {}", *failed);
      w.preview_sink.reset();
    } else {
      played = true;
      if (!(w.monitor && !w.monitor->empty()) && shared.desktop_capture_active.load())
        raise_to(shared.desktop_echo_until_ms, now_ms() + duration_ms + delay + 600);
    }
  }
  ensure_voice_sink(w, " (opened for preview)", false);
  if (w.sink && !same_device(w.preview_sink, w.sink)) {
    if (auto failed = play_whole(*w.sink, clip, rate)) {
      log::warn("[TTS] preview main play failed: {}", *failed);
      w.sink.reset();
    } else {
      log::info("[TTS] preview also sent to '{}'", w.sink->device_name());
      played = true;
    }
  }
  if (!played) {
    shared.counters.skipped.fetch_add(1, std::memory_order_relaxed);
    emit_stopped(w);
    return;
  }
  shared.counters.spoken.fetch_add(1, std::memory_order_relaxed);
  w.degraded_notified = false;
  emit(w, ::kavrel::events::kVoiceOutSpeaking,
       json{{"text", segment.text}, {"lang", segment.language}, {"durationMs", duration_ms}, {"delayMs", delay}});
  w.stop_arm = StopArm{duration_ms, delay};
}

// Plays a whole clip (a replay or an accepted retry) on the voice-out sink and the monitor; the
// output delay, or none when nothing played.
std::optional<std::uint64_t> play_clip(SpeakWorker& w, const std::vector<float>& clip, std::int32_t rate,
                                       std::uint64_t duration_ms) {
  TtsSharedState& shared = *w.shared;
  bool played = false;
  std::uint64_t delay = 0;
  ensure_voice_sink(w, "", true);
  if (w.sink) {
    delay = delay_ms_of(*w.sink);
    if (auto failed = play_whole(*w.sink, clip, rate)) {
      log::warn("[TTS] play failed: {}", *failed);
      w.sink.reset();
    } else {
      played = true;
    }
  }
  if (w.monitor) {
    ensure_monitor_sink(w);
    if (w.monitor_sink && !same_device(w.monitor_sink, w.sink)) {
      const std::uint64_t monitor_delay = delay_ms_of(*w.monitor_sink);
      if (auto failed = play_whole(*w.monitor_sink, clip, rate)) {
        log::warn("[TTS] sidetone play failed: {}", *failed);
        w.monitor_sink.reset();
      } else {
        const std::uint64_t now = now_ms();
        const std::uint64_t end = now + duration_ms + monitor_delay + 250;
        raise_to(shared.sidetone_echo_until_ms, end);
        raise_to(audio::voice_out::quiet_until_ms(), end);
        if (w.monitor->empty() && shared.desktop_capture_active.load())
          raise_to(shared.desktop_echo_until_ms, now + duration_ms + monitor_delay + 600);
        if (delay == 0) delay = monitor_delay;
        played = true;
      }
    }
  }
  if (!played) return std::nullopt;
  return delay;
}

}  // namespace

void speak_segment(SpeakWorker& w, const command::Speak& segment) {
  TtsSharedState& shared = *w.shared;
  TtsCounters& counters = shared.counters;
  if (!segment.requested) service::take_queued(shared);
  if (!shared.enabled.load() || segment.epoch != cosy::cancel::synthesis_epoch().load(std::memory_order_acquire) ||
      shared.host_plays.load())
    return;
  const CancelScope scope(segment.epoch);
  const std::string& lang = segment.language;

  // A segment nothing here can speak now is said to be so, never dropped in silence.
  const auto unavailable = [&] {
    counters.language_unavailable.fetch_add(1, std::memory_order_relaxed);
    emit(w, ::kavrel::events::kTtsLanguageUnavailable, json{{"lang", lang}});
  };
  const std::optional<EngineKind> kind = service::choose_engine(shared, lang, w.engine, w.loading);
  if (!kind) {
    counters.skipped.fetch_add(1, std::memory_order_relaxed);
    log::info("[TTS] clip skipped: nothing can speak {} now", lang);
    unavailable();
    return;
  }
  if (!w.engine) {
    if (!w.loading.probe.resources_usable || !w.loading.probe.resources_usable(*kind)) {
      counters.skipped.fetch_add(1, std::memory_order_relaxed);
      log::info("[TTS] clip skipped: voice files not installed yet ({})", service::engine_status_bits());
      unavailable();
      return;
    }
    // The load logs its own failure and keeps its text in last_error.
    if (service::ensure_engine(shared, lang, w.engine, w.loading) != service::EnsureResult::Ready) return;
  }

  emit(w, ::kavrel::events::kVoiceOutSynthesizing, json{{"text", segment.text}, {"lang", lang}});
  const auto started = std::chrono::steady_clock::now();
  const std::int32_t rate = engine_rate(w);

  const std::string key = service::cache_key(shared, segment.text, lang);
  std::optional<std::vector<float>> whole;  // a clip played whole: a replay or an accepted retry
  if (w.prerendered && w.prerendered->key == key) whole = std::move(w.prerendered->samples);
  w.prerendered.reset();
  const bool replay = whole.has_value();

  const std::uint32_t budget = frame_budget(synth::spoken_weight(segment.text));
  if (!replay && !segment.requested) {
    ensure_voice_sink(w, "", true);
    ensure_monitor_sink(w);
  }

  std::vector<float> clip;
  bool streamed = false;
  ChunkDelivery delivery;
  if (replay) {
    counters.presynth_hits.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (!segment.requested) counters.presynth_misses.fetch_add(1, std::memory_order_relaxed);
    StreamStretcher stretcher(shared.speed.load());
    delivery.voice_out = segment.requested ? nullptr : w.sink.get();
    delivery.monitor = segment.requested || same_device(w.monitor_sink, w.sink) ? nullptr : w.monitor_sink.get();
    delivery.engine_rate = rate;
    delivery.budget = budget;
    delivery.stretcher = segment.requested ? nullptr : &stretcher;  // a preview is stretched whole
    delivery.first_chunk = true;
    delivery.service = &shared;
    delivery.monitor_on_default = w.monitor && w.monitor->empty();
    const VoiceChoice voice = shared.voice.get();
    const SynthAsk ask{segment.text, lang,
                       service::current_voice_path(shared)
                           ? service::current_voice_path(shared)
                           : existing(service::voice_presets_dir(shared.sources, service::kDefaultPreset)),
                       w.config.sampling, budget};
    const auto produced = synth_stream(w, ask, [&](std::span<const float> chunk) {
      clip.insert(clip.end(), chunk.begin(), chunk.end());
      deliver_chunk(delivery, chunk);
    });

    if (cosy::cancel::is_cancelled()) {
      for (VoiceOutSink* target : {delivery.voice_out, delivery.monitor})
        if (target) discard(*target);
      emit_stopped(w);
      return;
    }
    if (!segment.requested) {
      const std::vector<float> rest = stretcher.finish();
      for (VoiceOutSink* target : {delivery.voice_out, delivery.monitor}) {
        if (!target) continue;
        if (!rest.empty()) (void)push_samples(*target, rest, kChunkRate);
        (void)flush(*target);
      }
    }

    count_timings(w);
    if (produced && engine_has_lm(w) && shared.current_state() == EngineState::Warm)
      TtsService::set_active_engine(shared, EngineState::Hot);
    if (!produced) {
      shared.last_error.set(produced.error());
      log::warn("[TTS] synthesis failed: {}", produced.error());
      emit_stopped(w);
      if (w.config.codec_gpu) {
        w.engine.reset();
        TtsService::set_active_engine(shared, EngineState::Unloaded);
        notice_gpu_exhausted(shared, w.degraded_notified);
      }
      return;
    }
    if (clip.empty()) {
      counters.skipped.fetch_add(1, std::memory_order_relaxed);
      emit_stopped(w);
      return;
    }
    if (!reaches_budget(clip.size(), rate, budget)) {
      lower_runaway_score(shared);
      if (segment.requested) {
        whole = time_stretch(clip, shared.speed.load());
      } else {
        counters.streamed_clips.fetch_add(1, std::memory_order_relaxed);
        streamed = true;
      }
    } else {
      counters.runaways.fetch_add(1, std::memory_order_relaxed);
      const std::uint32_t before = shared.runaway_score.fetch_add(2, std::memory_order_relaxed);
      if (before >= 4 && voice.kind == VoiceChoice::Kind::Learned && shared.my_voice_ready.load())
        service::retire_unstable_voiceprint(shared);
      log::info("[TTS] runaway generation ({} chars hit the frame budget); retrying with another seed",
                scalar_count(segment.text));
      std::optional<std::vector<float>> retried = retry_runaway(w, ask, rate);
      if (!retried) {
        log::warn("[TTS] every attempt ran away; dropping the clip rather than speaking noise");
        counters.skipped.fetch_add(1, std::memory_order_relaxed);
        emit_stopped(w);
        return;
      }
      clip = std::move(*retried);
      whole = time_stretch(clip, shared.speed.load());
    }
  }

  const std::uint64_t duration_ms = clip_ms(whole ? whole->size() : clip.size(), rate);
  if (segment.requested) {
    play_preview(w, segment, *whole, rate, duration_ms);
    return;
  }
  if (cosy::cancel::is_cancelled()) {
    emit_stopped(w);
    return;
  }
  std::optional<std::uint64_t> delay;
  if (streamed) {
    if (delivery.delivered) delay = delivery.queued_ms;
  } else {
    delay = play_clip(w, *whole, rate, duration_ms);
  }
  if (!delay) {
    counters.skipped.fetch_add(1, std::memory_order_relaxed);
    emit_stopped(w);
    return;
  }
  const auto synth_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  w.last_use = std::chrono::steady_clock::now();
  counters.spoken.fetch_add(1, std::memory_order_relaxed);
  w.degraded_notified = false;
  emit(w, ::kavrel::events::kVoiceOutSpeaking,
       json{{"text", segment.text}, {"lang", lang}, {"durationMs", duration_ms}, {"delayMs", *delay}});
  log::info("[TTS] spoke {:.2f}s ({} chars, {} ms synth, {})", static_cast<double>(duration_ms) / 1000.0,
            scalar_count(segment.text), synth_ms, streamed ? "streamed" : "whole-clip");
  w.stop_arm = StopArm{duration_ms, *delay};
}

namespace {

void render_ahead(SpeakWorker& w, std::string_view text, std::string_view language, std::uint64_t epoch,
                  std::string key, std::optional<std::filesystem::path> voice, float speed) {
  TtsSharedState& shared = *w.shared;
  const CancelScope scope(epoch);
  if (w.prerendered && w.prerendered->key == key) return;
  const std::optional<EngineKind> loaded = shared.engine_kind.get();
  if (!w.engine || !loaded || candidate_engine(language, w.loading.prefer_cosyvoice) != *loaded) return;
  const std::int32_t rate = engine_rate(w);
  const std::uint32_t budget = frame_budget(synth::spoken_weight(text));
  auto result = synth_whole(w, SynthAsk{text, language, std::move(voice), w.config.sampling, budget});
  count_timings(w);
  if (!acceptable(result, rate, budget) || cosy::cancel::is_cancelled()) return;
  w.prerendered = PreRendered{std::move(key), time_stretch(*result, speed)};
}

bool epoch_current(std::uint64_t epoch) noexcept {
  return epoch == cosy::cancel::synthesis_epoch().load(std::memory_order_acquire);
}

}  // namespace

void prerender(SpeakWorker& w, const command::PreRender& ask) {
  TtsSharedState& shared = *w.shared;
  if (!shared.enabled.load() || !epoch_current(ask.epoch) ||
      shared.counters.queued_segments.load(std::memory_order_relaxed) != 0)
    return;
  render_ahead(w, ask.text, ask.language, ask.epoch, service::cache_key(shared, ask.text, ask.language),
               service::current_voice_path(shared), shared.speed.load());
}

void prerender_with_voice(SpeakWorker& w, const command::PreRenderVoice& ask) {
  TtsSharedState& shared = *w.shared;
  if (!epoch_current(ask.epoch) || shared.counters.queued_segments.load(std::memory_order_relaxed) != 0) return;
  const std::string voice_key = service::voice_choice_label(ask.voice);
  render_ahead(w, ask.text, ask.language, ask.epoch,
               service::text_cache_key(voice_key, ask.text, ask.language, ask.speed),
               service::current_voice_path(shared.sources, ask.voice, shared.my_voice_ready.load()), ask.speed);
}

}  // namespace kavrel::tts::voice_out

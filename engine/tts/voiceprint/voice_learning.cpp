/*
 * Carries the learned voice from screened speech segments to a candidate WAV, and back to learning
 * when that voice proves unstable or is deleted. A passing segment is stored in the LearningState
 * behind the learning mutex; when enough is stored, one segment sets `validating`, builds the
 * candidate outside the lock and sends CandidateReady. While `validating` is set no further
 * candidate is started, so every failure after that point has to clear it. Switches such as
 * use_my_voice and my_voice_ready are atomics outside the lock, and learning_wanted is derived
 * from them, so it is recomputed after they change.
 */
#include "engine/tts/voiceprint/voice_learning.h"
#include "core/contract/events.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/atomic_write.h"
#include "core/log/log.h"
#include "engine/audio/clips/wav.h"
#include "engine/tts/voiceprint/recording_analysis.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/output/voice_out_audio.h"

namespace kavrel::tts::service {

namespace {

namespace fs = std::filesystem;

// A segment is rejected strictly below these limits, so a value equal to one passes.
// assess_recording in voice_quality.cpp writes the same numbers out as literals; change both
// together or an offered recording and a gathered segment will be judged differently.
constexpr float kMinPeak = 0.05F;
constexpr float kMinRms = 0.01F;
constexpr float kMinCrest = 3.0F;
constexpr float kMinSpreadDb = 20.0F;
constexpr float kMinBak = 3.5F;
constexpr float kMinSig = 3.0F;
constexpr std::uint32_t kProbesBeforeEverySegment = 2;  // above this many rejected candidates, every segment starts one
constexpr float kValidatingProgress = 0.8F;
constexpr std::uint32_t kRetirementsBeforeGivingUp = 2;

json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// A progress figure as the double its shortest decimal form reads (0.8F goes out as 0.8, not
// 0.800000011920929); null when not finite.
json::Value progress_value(float v) {
  // The shortest decimal text of the float is parsed back as a double, since widening the float
  // directly would expose its binary rounding in the JSON.
  if (!std::isfinite(v)) return nullptr;
  return std::strtod(fmt::format("{}", v).c_str(), nullptr);
}

// A rate of 0 counts as 1, so the division is always defined.
float seconds_of(std::size_t samples, std::uint32_t rate) {
  return static_cast<float>(samples) / static_cast<float>(std::max<std::uint32_t>(rate, 1));
}

// The change runs with the learning mutex held, so it must not call anything that takes that mutex
// again, such as learning_status or build_voiceprint_candidate.
void with_learning(TtsSharedState& shared, const std::function<void(LearningState&)>& change) {
  std::lock_guard lock(shared.learning.mutex());
  change(shared.learning.value_locked());
}

void clear_validating(TtsSharedState& shared) {
  with_learning(shared, [](LearningState& s) { s.validating = false; });
}

// Keeps sample_rate, failed_probes and validating; callers that need those reset do it themselves.
void forget_segments(LearningState& s) {
  s.segments.clear();
  s.total_s = 0.0F;
}

void emit_learning(TtsSharedState& shared, json::Value payload) {
  emit_event(shared, ::kavrel::events::kVoiceOutLearning, payload);
}

// Fades `n` samples in and out over min(n / 2, fade) samples each (the ends become 0).
void fade_ends(std::span<float> samples, std::size_t fade) {
  const std::size_t n = samples.size();
  // Half the length caps the fade so the two ramps never overlap. With 0 or 1 samples f is 0, the
  // loop is skipped and nothing is divided by it.
  const std::size_t f = std::min(n / 2, fade);
  for (std::size_t j = 0; j < f; ++j) {
    const float g = static_cast<float>(j) / static_cast<float>(f);
    samples[j] *= g;
    samples[n - 1 - j] *= g;
  }
}

// The error_code overload keeps a missing or locked file from throwing; the outcome is dropped on
// purpose.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Replaces only the last extension, so my_voice.wav with "candidate.wav" becomes
// my_voice.candidate.wav in the same folder.
fs::path beside_learned(const VoiceSources& sources, const char* extension) {
  return learned_voice_wav(sources).replace_extension(extension);
}

}  // namespace

bool learning_wanted(const TtsSharedState& shared) {
  return (shared.enabled.load() || shared.learning_active.load()) && shared.use_my_voice.load() &&
         !shared.my_voice_ready.load();
}

// Leaves out enabled and learning_active, which learning_wanted() also tests, so the cell can be
// true while that function still returns false.
void recompute_learning_wanted(TtsSharedState& shared) {
  shared.learning_wanted->store(shared.use_my_voice.load() && !shared.my_voice_ready.load());
}

fs::path candidate_wav_path(const VoiceSources& sources) { return beside_learned(sources, "candidate.wav"); }
fs::path retired_wav_path(const VoiceSources& sources) { return beside_learned(sources, "retired.wav"); }

// Runs the cheap tests first and the model last, all before the lock is taken, so a slow score
// never blocks other users of the learning state. A rejected segment leaves that state untouched.
void on_enrollment_segment(TtsService& service, std::span<const float> samples, std::uint32_t sample_rate,
                           const QualityScorer& score) {
  TtsSharedState& shared = service.state();
  if (!learning_wanted(shared) || sample_rate == 0) return;
  std::vector<float> trimmed = trim_silence(samples, sample_rate);
  const float duration = seconds_of(trimmed.size(), sample_rate);
  // Length is measured after trimming, so 2 s of audio holding 1 s of speech is dropped, as is a
  // recording that trims to nothing.
  if (duration < kMinEnrollmentSeconds) return;

  float peak = 0.0F;
  double squares = 0.0;
  for (const float s : trimmed) {
    peak = std::max(peak, std::fabs(s));
    squares += static_cast<double>(s) * s;
  }
  const auto rms = static_cast<float>(std::sqrt(squares / static_cast<double>(std::max<std::size_t>(trimmed.size(), 1))));
  // Crest is peak over RMS: a peak of 0.3 with an RMS of 0.05 gives 6 and passes, while 0.12 with
  // 0.05 gives 2.4 and is rejected. The 1e-6 floor keeps the division defined.
  if (trimmed.empty() || peak < kMinPeak || rms < kMinRms || peak / std::max(rms, 1e-6F) < kMinCrest) {
    KLOG_INFO("[TTS] enrollment segment rejected: level/crest");
    return;
  }
  if (level_spread_db(trimmed, sample_rate) < kMinSpreadDb) {
    KLOG_INFO("[TTS] enrollment segment rejected: noise floor (a quieter room or a closer mic)");
    return;
  }
  const auto quality = score ? score(trimmed, sample_rate) : voice_quality::score(trimmed, sample_rate);
  // No score means no verdict, and the segment goes on as if it had passed. BAK is tested first,
  // so a segment failing both limits is logged as background noise.
  if (quality) {
    const char* reason = quality->bak < kMinBak ? "background noise" : quality->sig < kMinSig ? "distorted speech" : nullptr;
    if (reason != nullptr) {
      KLOG_INFO("[TTS] enrollment segment rejected: {} (quality SIG {:.2f} BAK {:.2f} OVR {:.2f})", reason,
                quality->sig, quality->bak, quality->ovr);
      return;
    }
  }

  bool start = false;
  const char* phase = "listening";
  float progress = 0.0F;
  // Adding the segment and setting `validating` happen under one lock, so two segments cannot both
  // start a candidate. Segments arriving during validation are still gathered.
  with_learning(shared, [&](LearningState& s) {
    // One rate is stored for all gathered segments, so callers must keep to the same rate until
    // the segments are forgotten.
    s.sample_rate = sample_rate;
    s.total_s += duration;
    s.segments.push_back(std::move(trimmed));
    std::size_t longest = 0;
    for (const auto& seg : s.segments) longest = std::max(longest, seg.size());
    if (s.validating) {
      // Any one condition is enough: a single 4.5 s segment, many short ones adding up to 90 s, or
      // failed_probes at 3 or more, where even a 1.2 s segment starts a candidate.
      phase = "verifying";
    } else if (seconds_of(longest, s.sample_rate) >= kContiguousSeconds || s.total_s >= kGatherSeconds ||
               s.failed_probes > kProbesBeforeEverySegment) {
      s.validating = true;
      phase = "verifying";
      start = true;
    }
    // Read after `validating` may have been set, so the segment that starts a candidate already
    // reports 0.8.
    progress = learning_progress(s);
  });

  // Must stay outside with_learning, because building the candidate takes the same mutex.
  if (start) {
    // On failure the segments stay gathered and `validating` is cleared, so the next accepted
    // segment can try again.
    if (auto built = build_voiceprint_candidate(shared); !built) {
      KLOG_WARN("[TTS] voiceprint write failed: {}", built.error());
      clear_validating(shared);
      return;
    }
    KLOG_INFO("[TTS] voiceprint candidate ready; probing it");
    if (!service.send(command::CandidateReady{})) clear_validating(shared);
  }
  emit_learning(shared, {{"ready", false}, {"progress", progress_value(progress)}, {"phase", phase}});
}

// Prefers one unbroken stretch of speech and splices segments only when none is long enough. Works
// on copies, so the gathered segments stay unfiltered for a later candidate.
std::expected<void, std::string> build_voiceprint_candidate(TtsSharedState& shared) {
  std::vector<std::vector<float>> copies;
  std::uint32_t rate = 0;
  {
    // Only the copy is made under the lock; filtering, resampling and writing run without it.
    std::lock_guard lock(shared.learning.mutex());
    copies = shared.learning.value_locked().segments;
    rate = shared.learning.value_locked().sample_rate;
  }
  if (copies.empty()) return std::unexpected(std::string{"no enrollment segments"});
  // Longest first, so a splice needs as few joins as possible; equal lengths keep their order of
  // arrival.
  std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const auto target = static_cast<std::size_t>(static_cast<float>(rate) * kCandidateSeconds);
  // Rate / 125 is 8 ms, or 192 samples at 24 kHz, and never fewer than 16.
  const std::size_t fade = std::max<std::size_t>(rate / 125, 16);

  std::vector<float> voice;
  if (seconds_of(copies.front().size(), rate) >= kContiguousSeconds) {
    // Takes at most the first 6 s: an 8 s segment is cut to 6 s and a 5 s one is used whole.
    // Cutting before the fade puts the fade on the ends that are kept.
    voice.assign(copies.front().begin(),
                 copies.front().begin() + static_cast<std::ptrdiff_t>(std::min(std::max<std::size_t>(target, 1), copies.front().size())));
    voice_out::high_pass_zero_phase(voice, rate);
    fade_ends(voice, fade);
    KLOG_INFO("[TTS] voiceprint from ONE contiguous {:.1f}s segment (no joins)", seconds_of(voice.size(), rate));
  } else {
    // Each piece is filtered and faded before it is joined, so a piece starts from zero instead of
    // with a click. With segments of 4, 3 and 2 s, the first gives 4 s, the second 2 s, and the
    // loop stops. The size check at the top also keeps `target - voice.size()` from wrapping.
    for (auto& copy : copies) {
      if (voice.size() >= target) break;
      voice_out::high_pass_zero_phase(copy, rate);
      fade_ends(copy, fade);
      const std::size_t take = std::min(copy.size(), target - voice.size());
      voice.insert(voice.end(), copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(take));
    }
    KLOG_INFO("[TTS] voiceprint spliced from {:.1f}s (no single segment reached {:.1f}s)", seconds_of(voice.size(), rate),
              kContiguousSeconds);
  }
  float peak = 0.0F;
  for (const float s : voice) peak = std::max(peak, std::fabs(s));
  // Scales the loudest sample to 0.95, so a peak of 0.38 gets a gain of 2.5. A nearly silent
  // recording is left alone, which also avoids dividing by zero.
  if (peak > 1e-4F) {
    const float gain = 0.95F / peak;
    for (float& s : voice) s *= gain;
  }
  auto at_24k = voice_out::resample_buffer(voice, rate, kCandidateRate);
  if (!at_24k) return std::unexpected(std::move(at_24k.error()));
  auto bytes = ::kavrel::audio::wav::encode_mono16(*at_24k, kCandidateRate);
  if (!bytes) return std::unexpected(std::string{"the recording is too long for a WAV file"});
  // A recording of the user's voice: private to the user (0600), and never seen half written.
  auto written = ::kavrel::fs::write_file_atomic(candidate_wav_path(shared.sources), std::as_bytes(std::span(*bytes)));
  if (!written) return std::unexpected(written.error().message());
  return {};
}

void retire_unstable_voiceprint(TtsSharedState& shared) {
  // fetch_add returns the old count, so n is the number of this call: 1 and 2 learn again, 3 and
  // later fall through to the default voice.
  const std::uint32_t n = shared.retirements.fetch_add(1) + 1;
  if (n >= 1 && n <= kRetirementsBeforeGivingUp) {
    const fs::path learned = learned_voice_wav(shared.sources);
    const fs::path retired = retired_wav_path(shared.sources);
    std::error_code ec;
    // A failed rename is only logged; the state below still returns to learning.
    fs::rename(learned, retired, ec);
    if (ec) KLOG_WARN("[TTS] could not set the voiceprint aside: {}", ec.message());
    shared.my_voice_ready.store(false);
    with_learning(shared, [](LearningState& s) {
      forget_segments(s);
      // Without this reset, a count already above 2 would let every new short segment start a
      // candidate at once.
      s.failed_probes = 0;
      s.validating = false;
    });
    shared.runaway_score.store(0);
    shared.learning_wanted->store(shared.use_my_voice.load());
    KLOG_WARN(
        "[TTS] the learned voiceprint kept making generation run away; retired it (kept as {}) and learning again -- "
        "the preset speaks until a stable one exists",
        retired.string());
    emit_event(shared, ::kavrel::events::kVoiceOutVoiceFallback, {{"reason", "unstable_voiceprint"}, {"relearning", true}});
    emit_learning(shared, {{"ready", false}, {"progress", 0.0}, {"phase", "listening"}});
    return;
  }
  // Here the learned file and my_voice_ready are left as they are; only the chosen voice changes.
  shared.voice.set(VoiceChoice{});
  shared.runaway_score.store(0);
  KLOG_WARN("[TTS] voiceprint unstable again after re-learning; using the default voice for the rest of this session");
  emit_event(shared, ::kavrel::events::kVoiceOutVoiceFallback, {{"reason", "unstable_voiceprint"}, {"relearning", false}});
}

void set_use_my_voice(TtsSharedState& shared, bool on, const PersistUseMyVoice& persist) {
  shared.use_my_voice.store(on);
  if (!shared.host_plays.load() && persist) persist(on);
  // Switching off drops gathered speech and any validation in progress, but not the learned file
  // or my_voice_ready. The "active" field lets learning_mirror tell this state from one that is
  // still gathering.
  if (!on) {
    clear_validating(shared);
    emit_learning(shared, {{"ready", false}, {"progress", 0.0}, {"active", false}});
    with_learning(shared, forget_segments);
  }
  recompute_learning_wanted(shared);
}

json::Value set_learning_requested(TtsSharedState& shared, bool on, const PersistUseMyVoice& persist) {
  shared.learning_active.store(on);
  set_use_my_voice(shared, on, persist);
  recompute_learning_wanted(shared);
  return learning_status(shared);
}

// Uses "validating" and "gathering" where the learning events say "verifying" and "listening".
// When the voice is ready it answers without taking the lock.
json::Value learning_status(TtsSharedState& shared) {
  const bool ready = shared.my_voice_ready.load();
  const char* phase = "ready";
  float progress = 1.0F;
  if (!ready) {
    std::lock_guard lock(shared.learning.mutex());
    const LearningState& s = shared.learning.value_locked();
    if (s.validating) {
      phase = "validating";
      progress = kValidatingProgress;
    } else if (shared.use_my_voice.load()) {
      phase = "gathering";
      progress = learning_progress(s);
    } else {
      phase = "idle";
      progress = 0.0F;
    }
  }
  return {{"enabled", shared.use_my_voice.load()}, {"phase", phase}, {"progress", progress_value(progress)},
          {"ready", ready}};
}

// Leaves `validating` and the candidate file alone; forget_learned_voice deals with both before
// calling this.
void reset_learned_voice(TtsSharedState& shared) {
  remove_quietly(learned_voice_wav(shared.sources));
  shared.my_voice_ready.store(false);
  recompute_learning_wanted(shared);
  with_learning(shared, forget_segments);
  emit_learning(shared, {{"ready", false}, {"progress", 0.0}});
}

bool forget_learned_voice(TtsSharedState& shared) {
  const fs::path candidate = candidate_wav_path(shared.sources);
  // Has to be checked before the deletions, or the answer would always be false.
  const bool existed = exists_quietly(learned_voice_wav(shared.sources)) || exists_quietly(candidate);
  remove_quietly(candidate);
  clear_validating(shared);
  reset_learned_voice(shared);
  return existed;
}

bool forget_learned_voice_files(const VoiceSources& sources) {
  const fs::path learned = learned_voice_wav(sources);
  const bool existed = exists_quietly(learned);
  remove_quietly(learned);
  remove_quietly(candidate_wav_path(sources));
  return existed;
}

// Missing or wrongly typed fields fall back to active true, ready false and progress 0. For
// example, phase "verifying" with progress 0.8 and no "active" becomes active, "validating", 0.8.
json::Value learning_mirror(const TtsSharedState& shared, const json::Value& payload) {
  const auto field = [&](const char* key) -> const json::Value* {
    if (!payload.is_object()) return nullptr;
    const auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };
  const json::Value* active_field = field("active");
  const bool active = active_field != nullptr && active_field->is_boolean() ? active_field->get<bool>() : true;
  const json::Value* ready_field = field("ready");
  // A payload with "active" false still mirrors as ready when a learned voice exists, since
  // switching learning off does not remove it. While active, only the payload's own "ready"
  // counts.
  const bool ready = (ready_field != nullptr && ready_field->is_boolean() && ready_field->get<bool>()) ||
                     (shared.my_voice_ready.load() && !active);
  const json::Value* phase_field = field("phase");
  const char* phase = ready                                                                  ? "ready"
                      : !active                                                              ? "idle"
                      : phase_field != nullptr && phase_field->is_string() && *phase_field == "verifying" ? "validating"
                                                                                             : "gathering";
  const json::Value* progress_field = field("progress");
  const double progress = progress_field != nullptr && progress_field->is_number() ? progress_field->get<double>() : 0.0;
  return {{"active", active}, {"phase", phase}, {"progress", number_or_null(progress)}, {"ready", ready}};
}

}  // namespace kavrel::tts::service

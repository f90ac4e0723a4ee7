/*
 * Decides which local engine should speak a language and turns the raw counters into the reported
 * figures. choose_engine_kind takes its candidate from candidate_engine and consults the probe
 * callbacks only when Qwen3-TTS would have to be loaded for a language the preferred CosyVoice2
 * does not speak. Nothing here keeps state or locks. Each counter is loaded on its own with
 * relaxed ordering, so a figure built from two counters may mix values from slightly different
 * moments.
 */
#include "engine/tts/service/tts_service_state.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace kavrel::tts {

namespace {

std::uint64_t relaxed(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// "zh-CN" is cut to "zh" and " EN_us" becomes "en", so both match. A blank or missing language
// also counts as spoken, which keeps it on the preferred engine.
bool speaks_cosyvoice(std::string_view language) {
  const std::size_t cut = language.find_first_of("-_");
  std::string_view base = language.substr(0, cut);
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = base.find_first_not_of(kSpace);
  base = first == std::string_view::npos ? std::string_view{} : base.substr(first);
  // For an empty base find_last_not_of gives npos, and npos + 1 wraps to 0, so the result stays
  // empty.
  base = base.substr(0, base.find_last_not_of(kSpace) + 1);
  std::string lowered(base);
  for (char& ch : lowered) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lowered.empty() || lowered == "zh" || lowered == "en" || lowered == "ja" || lowered == "ko";
}

}  // namespace

std::string_view engine_kind_name(EngineKind kind) noexcept {
  return kind == EngineKind::CosyVoice2 ? "cosyvoice2" : "qwen3-tts";
}

EngineMemory engine_memory(EngineKind kind) noexcept {
  if (kind == EngineKind::CosyVoice2) return {.resident_mib = 1300, .load_mib = 2324};
  return {.resident_mib = 2707, .load_mib = 3731};
}

std::string_view diagnostics_label(EngineState state) noexcept {
  switch (state) {
    case EngineState::Unloaded:
      return "idle";
    case EngineState::Loading:
      return "loading";
    case EngineState::Hot:
      return "ready";
    case EngineState::Warm:
      return "warm";
    case EngineState::Failed:
      return "failed";
  }
  return "idle";
}

EngineKind candidate_engine(std::string_view language, bool prefer_cosyvoice) noexcept {
  if (!prefer_cosyvoice) return EngineKind::Qwen3Tts;
  return speaks_cosyvoice(language) ? EngineKind::CosyVoice2 : EngineKind::Qwen3Tts;
}

std::optional<EngineKind> choose_engine_kind(std::string_view language, bool prefer_cosyvoice,
                                             std::optional<EngineKind> loaded, const EngineChoiceProbe& probe) {
  const EngineKind candidate = candidate_engine(language, prefer_cosyvoice);
  // These cases return without probing anything, so the caller still has to check that the
  // engine's resources are usable.
  if (candidate == EngineKind::CosyVoice2 || !prefer_cosyvoice) return candidate;
  if (loaded == EngineKind::Qwen3Tts) return candidate;
  // A missing resources_usable callback counts as unusable. The fetch is only started here; this
  // call still answers none, and a later call can succeed once the files are there.
  if (!probe.resources_usable || !probe.resources_usable(candidate)) {
    if (probe.fetch_missing) probe.fetch_missing(candidate);
    return std::nullopt;
  }
  if (probe.gpu_memory_tight && probe.gpu_memory_tight()) return std::nullopt;
  const std::optional<std::uint64_t> free = probe.free_gpu_mib ? probe.free_gpu_mib() : std::nullopt;
  // Without a figure the load goes ahead on the tightness check alone.
  if (!free) return candidate;
  // A switch drops the loaded engine before the new load, so its memory counts as free. With
  // CosyVoice2 loaded, 2431 MiB free is just enough (2431 + 1300 = 3731); with nothing loaded the
  // full 3731 is needed.
  const std::uint64_t freed = loaded ? engine_memory(*loaded).resident_mib : 0;
  if (*free + freed >= engine_memory(candidate).load_mib) return candidate;
  return std::nullopt;
}

double mean_rtf(const TtsCounters& counters) noexcept {
  const std::uint64_t audio = relaxed(counters.audio_ms_total);
  if (audio == 0) return 0.0;
  const double rtf = static_cast<double>(relaxed(counters.synth_ms_total)) / static_cast<double>(audio);
  // 500 ms of synthesis for 1500 ms of audio gives 0.333.
  return std::round(rtf * 1000.0) / 1000.0;
}

std::uint64_t synth_avg_ms(const TtsCounters& counters) noexcept {
  const std::uint64_t clips = relaxed(counters.synth_clips);
  return clips == 0 ? 0 : relaxed(counters.synth_ms_total) / clips;
}

std::uint64_t lm_tokens_per_second(const TtsCounters& counters) noexcept {
  const std::uint64_t ms = relaxed(counters.lm_ms_total);
  if (ms == 0) return 0;
  // 450 tokens in 4000 ms is 112.5 per second, reported as 113.
  return static_cast<std::uint64_t>(
      std::llround(static_cast<double>(relaxed(counters.lm_tokens_total)) / (static_cast<double>(ms) / 1000.0)));
}

std::uint64_t ode_avg_ms(const TtsCounters& counters) noexcept {
  const std::uint64_t clips = relaxed(counters.synth_clips);
  const std::uint64_t ode = relaxed(counters.ode_ms_total);
  return clips == 0 || ode == 0 ? 0 : ode / clips;
}

json::Value status_counters(const TtsCounters& counters) {
  json::Value doc = json::Value::object();
  doc["clips"] = relaxed(counters.synth_clips);
  doc["runaways"] = relaxed(counters.runaways);
  doc["skipped_busy"] = relaxed(counters.skipped_busy);
  doc["mean_rtf"] = mean_rtf(counters);
  doc["cloud_voice"] = relaxed(counters.cloud_voice);
  doc["cloud_voice_misses"] = relaxed(counters.cloud_voice_misses);
  doc["language_unavailable"] = relaxed(counters.language_unavailable);
  return doc;
}

}  // namespace kavrel::tts

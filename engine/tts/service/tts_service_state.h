#pragma once
// The synthesis service's shared figures and decisions beside its residency
// (tts_residency.h): which local engine speaks a language, the engines' memory
// needs, the service's counters with the "tts.status" counters and the
// "voice.diagnostics" figures built from them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json/value_fwd.h"
#include "engine/tts/service/tts_residency.h"

namespace kavrel::tts {

enum class EngineKind : std::uint8_t { Qwen3Tts, CosyVoice2 };

// "qwen3-tts" or "cosyvoice2".
std::string_view engine_kind_name(EngineKind kind) noexcept;

// Memory the engine keeps while loaded, and the memory its load needs, in MiB.
struct EngineMemory {
  std::uint64_t resident_mib = 0;
  std::uint64_t load_mib = 0;
};
EngineMemory engine_memory(EngineKind kind) noexcept;

// The "voice.diagnostics" label of a state: "idle", "loading", "ready", "warm", "failed".
std::string_view diagnostics_label(EngineState state) noexcept;

// The engine a language asks for: Qwen3-TTS unless CosyVoice2 is preferred and the language's
// base (cut at the first "-" or "_", trimmed, ASCII lower-cased) is empty or one of zh en ja ko.
EngineKind candidate_engine(std::string_view language, bool prefer_cosyvoice) noexcept;

// What the engine choice asks of the machine.
struct EngineChoiceProbe {
  std::function<bool(EngineKind)> resources_usable;        // runtime library and model files present
  std::function<void(EngineKind)> fetch_missing;           // starts fetching what is missing
  std::function<bool()> gpu_memory_tight;                  // GPU memory is short for another model
  std::function<std::optional<std::uint64_t>()> free_gpu_mib;  // none without a figure
};

// The engine that speaks `language`, given the loaded one; none when no local engine can. A
// Qwen3-TTS load for a language CosyVoice2 does not speak needs its resources, GPU memory that
// is not tight and (with a figure) free memory plus the loaded engine's resident memory reaching
// its load size.
std::optional<EngineKind> choose_engine_kind(std::string_view language, bool prefer_cosyvoice,
                                             std::optional<EngineKind> loaded, const EngineChoiceProbe& probe);

// The service's counters, updated from any thread and read with relaxed ordering.
struct TtsCounters {
  std::atomic<std::uint64_t> queued_segments{0};
  std::atomic<std::uint64_t> streamed_clips{0};
  std::atomic<std::uint64_t> presynth_hits{0};
  std::atomic<std::uint64_t> presynth_misses{0};
  std::atomic<std::uint64_t> synth_clips{0};
  std::atomic<std::uint64_t> synth_ms_total{0};
  std::atomic<std::uint64_t> audio_ms_total{0};
  std::atomic<std::uint64_t> lm_tokens_total{0};
  std::atomic<std::uint64_t> lm_ms_total{0};
  std::atomic<std::uint64_t> ode_ms_total{0};
  std::atomic<std::uint64_t> runaways{0};
  std::atomic<std::uint64_t> spoken{0};
  std::atomic<std::uint64_t> cloud_voice{0};
  std::atomic<std::uint64_t> cloud_voice_misses{0};
  std::atomic<std::uint64_t> language_unavailable{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> skipped_busy{0};
};

// Synthesis time over audio time, rounded half away from zero to 3 decimals; 0 without audio.
double mean_rtf(const TtsCounters& counters) noexcept;
// Synthesis milliseconds per clip (integer division), 0 without clips.
std::uint64_t synth_avg_ms(const TtsCounters& counters) noexcept;
// Language-model tokens per second, rounded to a whole number; 0 without language-model time.
std::uint64_t lm_tokens_per_second(const TtsCounters& counters) noexcept;
// Acoustic milliseconds per clip (integer division), 0 when either is 0.
std::uint64_t ode_avg_ms(const TtsCounters& counters) noexcept;

// The "counters" object of "tts.status": "clips", "runaways", "skipped_busy", "mean_rtf",
// "cloud_voice", "cloud_voice_misses", "language_unavailable".
json::Value status_counters(const TtsCounters& counters);

}  // namespace kavrel::tts

#pragma once
// What the recognition engine reports about itself: the provenance attached to
// final results, the "asr" diagnostics of the session status, and the texts
// of the neighbouring subsystems that those diagnostics forward.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/io.h"
#include "engine/asr/recognizers/model_config.h"
#include "engine/asr/text/budget_and_tiers.h"

namespace kavrel::asr::engine {

// The decoding set-up of a loaded transducer, for provenance.
struct RecognizerBookkeeping {
  std::string decoding_method;
  std::optional<float> lm_scale;
  std::uint32_t max_active_paths = 0;
  bool rnnlm = false;
  bool lodr = false;
};

// Which recognizer produced a final result, and how.
struct RecognizerProvenance {
  std::string model_id;
  std::optional<RecognizerBookkeeping> bookkeeping;  // none for "qwen-local"
  std::optional<std::string> mode_label;             // "streaming", "offline" or "mixed"
  std::optional<std::string> vad_engine;             // "silero" or "ten-vad"
  std::optional<std::string> qwen_backend_model;     // the installed Qwen3-ASR backend, for "qwen-local"
};

// The "asr" object of the session status.
struct AsrDiagnostics {
  std::optional<std::uint64_t> gpu_vram_free_mb;
  std::optional<std::uint64_t> gpu_vram_total_mb;
  std::optional<std::string> asr_model_id;  // the recognizer labels, at most 64 bytes
  std::string gpu_gates;
  std::optional<std::string> gpu_adapter;
  std::string bundle_migration;
  std::optional<std::string> qwen_decode_stages;
  std::string qwen_prefix_trim;
  std::optional<std::string> qwen_cloud_route;
  std::optional<std::string> vad_engine;
  std::optional<std::string> asr_mode;
  std::uint64_t asr_avg_latency_ms = 0;
  std::uint64_t asr_calls = 0;
  std::uint64_t asr_empty_transcripts = 0;
  std::uint64_t asr_hallucination_filtered = 0;
  std::uint64_t audio_duration_ms = 0;
  std::optional<std::string> asr_backend;
  std::optional<std::string> gpu_vram_backend;  // "nvml" or "dxgi-budget"
};

using ConfigResolver = std::function<std::optional<SherpaModelConfig>(std::string_view id)>;

// "streaming", "offline" or "mixed" for the kinds of the listed models; "qwen-local"
// counts as offline and an id without a configuration as neither (none when no
// id has a kind).
std::optional<std::string> mode_label(std::span<const std::string> model_ids, const ConfigResolver& resolve);

inline constexpr std::size_t kModelListLimit = 64;
// The labels joined with "," in order, skipping any that would take the text
// past kModelListLimit bytes; none when nothing fits.
std::optional<std::string> join_recognizer_labels(std::span<const std::string> labels);

}  // namespace kavrel::asr::engine

KAVREL_JSON_DECLARE(kavrel::asr::engine::AsrDiagnostics);

// The least forms of the neighbours the diagnostics read. This engine has no
// GPU execution provider, no video-memory probe and no application bundle, so
// these answer "nothing there".
namespace kavrel::asr::vram {
// GPU 0's free and total memory; none: no probe answers on this machine.
std::optional<Budget> nvml_memory_info();
}  // namespace kavrel::asr::vram

namespace kavrel::asr::gpu_provider {
struct GateSummary {
  std::string gates;
  std::optional<std::string> adapter;
};
GateSummary gate_summary();
}  // namespace kavrel::asr::gpu_provider

namespace kavrel::asr::resource_store {
std::string bundle_migration_summary();
}  // namespace kavrel::asr::resource_store

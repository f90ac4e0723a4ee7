// The engine's status services: provenance of finals, the "asr" diagnostics,
// the backend override and the start of the Qwen keep-alive.

#include "engine/asr/engine/asr_status.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "core/log/log.h"
#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/text/prefix_trim.h"

namespace AE = kavrel::asr::engine;

// Builds the engine's status reports from what the streams and the pipeline currently hold.
// diagnostics() copies the listed recognizers out of recognizers_, turns them into labels and a
// mode, then adds pipeline counters, the neighbours' answers and the Qwen runtime's summaries; the
// description below names the JSON fields of that result. recognizer_provenance() does the same on
// a small scale for one stream and shares mode_label() with it. Pipeline figures are read under
// pipeline_lock_ first and the statistics lock second, and the keep-alive's reset takes them in
// the same order.
template <>
struct kavrel::json::Describe<AE::AsrDiagnostics> {
  using T = AE::AsrDiagnostics;
  static constexpr std::string_view name = "AsrDiagnostics";
  static constexpr auto fields = std::tuple{
      kavrel::json::field("gpu_vram_free_mb", &T::gpu_vram_free_mb),
      kavrel::json::field("gpu_vram_total_mb", &T::gpu_vram_total_mb),
      kavrel::json::field("asr_model_id", &T::asr_model_id),
      kavrel::json::field("gpu_gates", &T::gpu_gates),
      kavrel::json::field("gpu_adapter", &T::gpu_adapter),
      kavrel::json::field("bundle_migration", &T::bundle_migration),
      kavrel::json::field("qwen_decode_stages", &T::qwen_decode_stages),
      kavrel::json::field("qwen_prefix_trim", &T::qwen_prefix_trim),
      kavrel::json::field("qwen_cloud_route", &T::qwen_cloud_route),
      kavrel::json::field("vad_engine", &T::vad_engine),
      kavrel::json::field("asr_mode", &T::asr_mode),
      kavrel::json::field("asr_avg_latency_ms", &T::asr_avg_latency_ms),
      kavrel::json::field("asr_calls", &T::asr_calls),
      kavrel::json::field("asr_empty_transcripts", &T::asr_empty_transcripts),
      kavrel::json::field("asr_hallucination_filtered", &T::asr_hallucination_filtered),
      kavrel::json::field("audio_duration_ms", &T::audio_duration_ms),
      kavrel::json::field("asr_backend", &T::asr_backend),
      kavrel::json::field("gpu_vram_backend", &T::gpu_vram_backend)};
};
KAVREL_JSON_DEFINE(AE::AsrDiagnostics);

namespace kavrel::asr {

namespace vram {
// With no value here, diagnostics() leaves the free, total and backend fields of the video memory
// unset rather than reporting zeros.
std::optional<Budget> nvml_memory_info() { return std::nullopt; }
}  // namespace vram

namespace gpu_provider {
GateSummary gate_summary() { return {"unavailable", std::nullopt}; }
}  // namespace gpu_provider

namespace resource_store {
std::string bundle_migration_summary() { return "unavailable"; }
}  // namespace resource_store

namespace engine {

std::optional<std::string> mode_label(std::span<const std::string> ids, const ConfigResolver& resolve) {
  bool streaming = false;
  bool offline = false;
  for (const std::string& id : ids) {
    // Answered before the resolver is asked, so this id counts as offline even when resolve is
    // empty or knows nothing of it.
    if (id == kQwenLocal) {
      offline = true;
      continue;
    }
    // Calling an empty std::function throws, so a missing resolver is treated like an unknown id:
    // the model has no say in the mode.
    auto config = resolve ? resolve(id) : std::nullopt;
    if (!config) continue;
    (config->streaming ? streaming : offline) = true;
  }
  if (streaming && offline) return "mixed";
  if (streaming) return "streaming";
  if (offline) return "offline";
  return std::nullopt;
}

std::optional<std::string> join_recognizer_labels(std::span<const std::string> labels) {
  std::string joined;
  bool any = false;
  for (const std::string& label : labels) {
    // The comma counts only once something has been joined. With 40 bytes joined, a label of 23
    // gives 40 + 1 + 23 = 64 and fits; one of 24 gives 65 and is skipped, though a shorter label
    // after it may still go in.
    const std::size_t grown = joined.size() + (any ? 1 : 0) + label.size();
    if (grown > kModelListLimit) continue;
    if (any) joined += ',';
    joined += label;
    any = true;
  }
  // Tests the flag and not the text: a single empty label was accepted, and yields an empty string
  // rather than none.
  if (!any) return std::nullopt;
  return joined;
}

std::optional<std::string> PipelineAsrEngine::vad_engine() const {
  std::lock_guard lock(pipeline_lock_);
  return pipeline_.first_vad_name();
}

std::optional<RecognizerProvenance> PipelineAsrEngine::recognizer_provenance(std::uint32_t stream) const {
  // The fields are copied inside the read, and the slower questions to the Qwen runtime, the
  // resolver and the pipeline are asked after it has returned. A stream without a loaded
  // recognizer has no provenance, except under kQwenLocal, which is accepted on its model id
  // alone.
  auto provenance = recognizers_.read(stream, [](const StreamRecognizer* r) -> std::optional<RecognizerProvenance> {
    if (r == nullptr || (!r->has_recognizer() && r->model_id != kQwenLocal)) return std::nullopt;
    RecognizerProvenance p;
    p.model_id = r->model_id;
    p.bookkeeping = r->bookkeeping;
    return p;
  });
  if (!provenance) return std::nullopt;
  if (provenance->model_id == kQwenLocal) provenance->qwen_backend_model = qwen_runtime_->backend_model_id();
  provenance->mode_label = mode_label(std::span(&provenance->model_id, 1), config_.models.resolve);
  provenance->vad_engine = vad_engine();
  return provenance;
}

namespace {

// A copy of what a label needs, so that filtering, sorting and labelling work on a private list
// after the walk over recognizers_ has ended.
struct ListedRecognizer {
  std::string model_id;
  std::uint8_t precision;
  std::uint8_t provider;
  bool had_text;
};

}  // namespace

AsrDiagnostics PipelineAsrEngine::diagnostics() const {
  std::vector<ListedRecognizer> listed;
  recognizers_.for_each([&](std::uint32_t, const StreamRecognizer& r) {
    if (r.has_recognizer() || r.model_id == kQwenLocal) {
      listed.push_back({r.model_id, r.precision, r.provider, r.had_text != 0});
    }
  });
  // Once one recognizer has produced text, the silent ones are dropped; while none has, all stay
  // listed. Of two streams where only the first had text, only the first one's model is named.
  if (std::ranges::any_of(listed, &ListedRecognizer::had_text)) {
    std::erase_if(listed, [](const ListedRecognizer& r) { return !r.had_text; });
  }
  // unique removes only neighbouring equals, so the sort must come first. Two streams on the same
  // model then give one label, and the labels come out in model id order.
  std::ranges::sort(listed, {}, &ListedRecognizer::model_id);
  const auto [first, last] = std::ranges::unique(listed, {}, &ListedRecognizer::model_id);
  listed.erase(first, last);

  const auto qwen_label = qwen_runtime_->backend_display_label();
  std::vector<std::string> labels;
  std::vector<std::string> ids;
  bool qwen_listed = false;
  for (const ListedRecognizer& r : listed) {
    const bool qwen = r.model_id == kQwenLocal;
    qwen_listed = qwen_listed || qwen;
    // The runtime's display label is preferred for the Qwen entry; without one it is formatted
    // like the others.
    labels.push_back(qwen && qwen_label ? *qwen_label : format_recognizer_label(r.model_id, r.precision, r.provider));
    ids.push_back(r.model_id);
  }

  AsrDiagnostics d;
  d.asr_model_id = join_recognizer_labels(labels);
  d.asr_mode = mode_label(ids, config_.models.resolve);
  if (qwen_listed) d.asr_backend = qwen_runtime_->backend_model_id();
  {
    std::lock_guard lock(pipeline_lock_);
    d.vad_engine = pipeline_.first_vad_name();
    const auto stats = pipeline_.stats();
    // Taken while pipeline_lock_ is still held; spawn_keepalive()'s callback nests the two the
    // same way, and reversing either could deadlock.
    std::lock_guard stats_lock(*pipeline_.stats_lock());
    const auto& diag = stats->diagnostics;
    d.asr_calls = diag.result_count();
    d.asr_empty_transcripts = diag.empty_results();
    // A negative mean is raised to 0 before the cast to unsigned, which would otherwise wrap to a
    // huge number. Halves round up: 12.5 becomes 13.
    d.asr_avg_latency_ms = static_cast<std::uint64_t>(std::lround(std::max(0.0F, diag.latency_mean_ms())));
    d.audio_duration_ms = diag.utterance_ms().total;
    // The pipeline keeps no prefix-trimming statistics and counts no filtered
    // hallucinations: "qwen_prefix_trim" stays empty and the count 0.
  }
  if (auto memory = vram::nvml_memory_info()) {
    // A shift by 20 divides bytes by 1048576 and drops the remainder: 1610612735 bytes are
    // reported as 1535.
    d.gpu_vram_free_mb = memory->free_bytes >> 20;
    d.gpu_vram_total_mb = memory->total_bytes >> 20;
    if (memory->source == vram::BudgetSource::nvml) d.gpu_vram_backend = "nvml";
    if (memory->source == vram::BudgetSource::dxgi_adapter0) d.gpu_vram_backend = "dxgi-budget";
  }
  auto gates = gpu_provider::gate_summary();
  d.gpu_gates = std::move(gates.gates);
  d.gpu_adapter = std::move(gates.adapter);
  d.bundle_migration = resource_store::bundle_migration_summary();
  d.qwen_decode_stages = qwen_runtime_->decode_stage_summary();
  d.qwen_cloud_route = qwen_runtime_->cloud_route_summary();
  return d;
}

void PipelineAsrEngine::set_backend_override(std::string_view backend) {
  // Only this exact text forces the local backend; any other, the empty one included, lifts the
  // force.
  const bool force_local = backend == "sherpa-local";
  local_override_.store(force_local, std::memory_order_release);
  std::string mic{kOverrideDefaultModel};
  std::string desktop{kOverrideDefaultModel};
  {
    std::lock_guard lock(selector_lock_);
    if (config_.selector) {
      config_.selector->set_force_local(force_local);
      // Asked after set_force_local(), so the log shows the choice under the new setting. The
      // default name stays where there is no selector or it has no answer.
      mic = config_.selector->stream_backend(0).value_or(mic);
      desktop = config_.selector->stream_backend(1).value_or(desktop);
    }
  }
  KLOG_INFO("[ASR] Backend override: {} (force_local={}), mic={}, desktop={}", backend, force_local, mic, desktop);
  // Runs once the flag and the selector both carry the new setting, and outside selector_lock_.
  rebuild_all_streams(true);
}

void PipelineAsrEngine::spawn_keepalive(bool enable) {
  // The callback captures this, so the engine must still exist whenever it runs.
  qwen::spawn_keepalive(background_swap_mode_, qwen_runtime_, enable, [this] {
    std::lock_guard lock(pipeline_lock_);
    const auto stats = pipeline_.stats();
    std::lock_guard stats_lock(*pipeline_.stats_lock());
    // A fresh object replaces the counters that diagnostics() reports; only the detail level is
    // carried over.
    stats->diagnostics = stream::PipelineDiagnostics(stats->diagnostics.detail_level());
  });
}

}  // namespace engine
}  // namespace kavrel::asr

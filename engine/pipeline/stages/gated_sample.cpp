#include "engine/pipeline/stages/gated_sample.h"
#include "core/text/utf8.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/text/white_space.h"
#include "engine/pipeline/collect/collection_metadata.h"
#include "engine/pipeline/stages/finalize_marker.h"

namespace kavrel::pipeline::stages {
namespace {

collect::CollectionMetadata gated_metadata(const GatedSamplePorts& ports, const loop::AsrStreamMessage& m,
                                           const collect::SampleContext& context) {
  collect::CollectionMetadata meta =
      collect::base_collection_metadata(m.confidence_measured, m.confidence, std::nullopt, true);
  meta.audio_source = "mic";
  meta.selection_reason = context.selection_reason;
  if (!ports.recognizer) return meta;
  const std::optional<collect::RecognizerReport> report = ports.recognizer(m.stream);
  if (!report) return meta;
  collect::apply_recognizer_report(meta, *report);
  if (report->backend) meta.extra.emplace().emplace("asr_backend", *report->backend);
  return meta;
}

std::shared_ptr<const json::Value> serialised(const collect::CollectionMetadata& meta) {
  try {
    return std::make_shared<const json::Value>(json::to_value(meta));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

collect::SampleContext sample_context_of(const loop::AsrStreamMessage& m) {
  return collect::SampleContext{m.audio_upload_id, m.client_sample_ref, m.selection_reason};
}

bool offer_gated_sample(const GatedSamplePorts& ports, const loop::AsrStreamMessage& m,
                        collect::SampleContext& context) {
  // Nothing written is no sample of what the recognizer wrote.
  if (!m.gated_text || text::is_blank(*m.gated_text)) return false;
  const std::string& held = *m.gated_text;
  // Samples are taken only with the user's consent, which the submission holds.
  if (ports.submission == nullptr || !ports.submission->admit()) return false;
  std::optional<std::string> sample_id = std::exchange(context.audio_upload_id, std::nullopt);
  if (!sample_id) sample_id = std::exchange(context.client_sample_ref, std::nullopt);
  if (!sample_id) return false;

  MarkerLanguages languages = marker_languages(ports.languages, m);
  const collect::CollectionMetadata meta = gated_metadata(ports, m, context);
  KLOG_INFO("[AUDIO-CAP] conf-gated ASR-only sample queued (stream {}, {} chars, lang {})", m.stream,
            text::scalar_count(held), languages.source);

  collect::TrainingSample sample;
  sample.sample_id = std::move(*sample_id);
  sample.source_text = held;
  sample.translated_text = "-";
  sample.source_lang = std::move(languages.source);
  sample.target_lang = std::move(languages.target);
  sample.processing_mode = std::string(kGatedProcessingMode);
  sample.collection_metadata = serialised(meta);
  sample.queued_at = 0;
  sample.attempts = 0;
  (void)ports.submission->submit(std::move(sample));
  return true;
}

}  // namespace kavrel::pipeline::stages

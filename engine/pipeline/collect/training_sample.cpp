/*
 * Turns a finished, translated utterance into a training sample and offers it to the installed
 * submission. build_training_sample first filters the utterance, then fills a CollectionMetadata
 * from the recognizer's report, the session record and the result facts, and packs it with the
 * texts. The sample's identifier is taken out of the caller's SampleContext, so the context
 * changes with use. Once the submission accepts, the utterance is bound to that identifier and the
 * host is told.
 */
#include "core/contract/events.h"
#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/collect/training_sample.h"

#include <nlohmann/json.hpp>

#include "engine/pipeline/collect/collection_metadata.h"
#include "engine/pipeline/collect/collection_session.h"

namespace kavrel::pipeline::collect {
namespace {

// Empty text counts as blank too, since nothing is found in it. Only ASCII white space is skipped,
// so a lone full-width space is still text.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }


// The list starts as an explicit array so that a snapshot without events gives [] and not null.
json::Value timeline_json(const timeline::TimelineSnapshot& snapshot) {
  json::Value ev = json::Value::array();
  for (const auto& e : snapshot.events) {
    json::Value value = e.a == 1 ? json::Value(e.b) : json::Value(nullptr);
    ev.push_back(json::Value::array({e.offset_ms, e.stage, std::move(value)}));
  }
  return {{"t0_ms", snapshot.start_wall_ms}, {"truncated", snapshot.truncated}, {"ev", std::move(ev)}};
}

// Each identifier is emptied as it is taken, so it cannot name two samples. With both present, a
// first call returns audio_upload_id, a second client_sample_ref, and a third a fresh UUID.
std::string take_sample_id(SampleContext& context) {
  if (auto id = std::exchange(context.audio_upload_id, std::nullopt)) return std::move(*id);
  if (auto ref = std::exchange(context.client_sample_ref, std::nullopt)) return std::move(*ref);
  return collection_session::random_uuid_v4();
}

}  // namespace

// Both fields change under one lock, so current() cannot pair one session's identifier with
// another's offset. Without an identifier the offset is dropped.
void TranslationSessionRecord::set(std::optional<std::string> session_id,
                                   std::optional<std::int32_t> client_tz_offset) {
  std::lock_guard lock(lock_);
  current_.client_tz_offset = session_id ? client_tz_offset : std::nullopt;
  current_.session_id = std::move(session_id);
}

TranslationSessionRecord::Current TranslationSessionRecord::current() const {
  std::lock_guard lock(lock_);
  return current_;
}

TranslationSessionRecord& TranslationSessionRecord::global() {
  static TranslationSessionRecord record;
  return record;
}

std::uint64_t peek_sample_sequence() { return collection_session::peek_sequence(); }

void apply_recognizer_report(CollectionMetadata& m, const RecognizerReport& report) {
  m.asr_model_id = report.model_id;
  // Without decoding details these five fields keep whatever `m` already held.
  if (report.decoding) {
    m.asr_decode_method = report.decoding->method;
    m.max_active_paths = report.decoding->max_active_paths;
    m.rnnlm_used = report.decoding->rnnlm;
    m.lm_scale = report.decoding->lm_scale;
    m.lodr_used = report.decoding->lodr;
  }
  m.asr_mode = report.mode_label;
  m.vad_engine = report.vad_engine;
}

void build_training_sample(const TrainingSampleServices& services, SampleContext& context,
                           const UtteranceText& u, std::optional<std::uint64_t> mt_latency_override,
                           const ResultFacts& facts) {
  if (services.submission == nullptr) return;
  // admit() is asked first, even for an utterance that then proves ineligible.
  if (!services.submission->admit() || !u.eligible) return;
  if (blank(u.source_text) || blank(u.translated_text)) return;
  if (!u.processing_mode || u.processing_mode->empty() || *u.processing_mode == "same_language_bypass") return;

  CollectionMetadata m = base_collection_metadata(u.confidence_measured, u.confidence, std::nullopt, true);
  m.audio_source = lane_label(u.stream);

  json::Value extra = json::Value::object();
  if (services.recognizer) {
    if (auto report = services.recognizer(u.stream)) {
      apply_recognizer_report(m, *report);
      if (report->backend) extra["asr_backend"] = *report->backend;
    }
  }
  m.selection_reason = context.selection_reason;

  if (services.sessions != nullptr) {
    const auto session = services.sessions->current();
    if (session.session_id) {
      // The sequence advances only here, so utterances filtered out above, or built without a
      // session, use up no number.
      m.session_id = session.session_id;
      // Numbered within the collection session, from 0.
      m.seq_in_session = collection_session::take_sequence();
      m.client_tz_offset = session.client_tz_offset;
    }
  }

  m.asr_latency_ms = facts.asr_latency_ms;
  m.endpointing_reason = facts.endpointing_reason;
  if (facts.auto_lid) m.source_lang_origin = "auto_lid";
  m.gaming_mode_active = facts.gaming_mode_active;
  m.npc_profile_active = facts.npc_profile_active;
  m.app_id = facts.app_id;
  m.app_process = facts.app_process;
  if (facts.app_id) m.app_recognized = true;
  if (facts.speech_ms) m.audio_duration_ms = *facts.speech_ms;

  if (services.timeline) {
    if (auto snapshot = services.timeline(u.utterance_key)) extra["timeline"] = timeline_json(*snapshot);
  }
  // m.extra stays absent, rather than becoming an empty map, when neither a backend nor a timeline
  // was found.
  if (!extra.empty()) {
    auto& entries = m.extra.emplace();
    for (auto& [key, value] : extra.items()) entries.emplace(key, std::move(value));
  }

  // Taken only after every filter has passed, so a skipped utterance leaves its identifiers in the
  // context. The local copy is needed because the sample is moved into submit().
  std::string sample_id = take_sample_id(context);
  // The override wins by being present, not by its value: an override of 0 replaces a measured
  // 250.
  TrainingSample sample{
      .mt_latency_ms = mt_latency_override ? mt_latency_override : facts.mt_latency_ms,
      .sample_id = sample_id,
      .source_text = u.source_text,
      .translated_text = u.translated_text,
      .source_lang = u.source_lang,
      .target_lang = u.target_lang,
      .processing_mode = *u.processing_mode,
      .domain = u.domain,
      .domain_context = std::nullopt,
      .collection_metadata = std::make_shared<const json::Value>(json::to_value(m)),
      .queued_at = 0,
      .attempts = 0,
  };
  if (!services.submission->submit(std::move(sample))) return;
  // Binding comes before the event, so the identifier is already bound when the host hears of it.
  services.submission->bind(u.utterance_key, sample_id);
  if (services.sink != nullptr) {
    host::emit(*services.sink, events::kTrainingSampleQueued,
               json::Value{{"utteranceId", u.utterance_key}, {"sampleId", sample_id}});
  }
}

}  // namespace kavrel::pipeline::collect

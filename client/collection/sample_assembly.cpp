#include "client/collection/sample_assembly.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/records/platform_info.h"
#include "core/text/ascii.h"
#include "core/text/uuid.h"
#include "core/text/white_space.h"

namespace kavrel::client::collection::record {

namespace {

constexpr std::size_t kTraceTruncatedAbove = 64;

std::optional<std::string> string_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool ascii_iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// A code's primary subtag: up to the first "_" or "-", trimmed; none when
// empty or "auto".
std::optional<std::string_view> primary_subtag(std::string_view code) {
  const auto cut = code.find_first_of("_-");
  const std::string_view head = text::trim_white_space(code.substr(0, cut));
  if (head.empty() || ascii_iequals(head, "auto")) return std::nullopt;
  return head;
}

bool same_subtag(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  return a && b && ascii_iequals(*a, *b);
}

bool unknown_language(std::string_view code) { return code.empty() || ascii_iequals(code, "auto"); }

}  // namespace

CollectionMetadata for_asr_translate(std::optional<float> confidence) {
  CollectionMetadata m;
  m.platform = platform::info();
  // std::clamp keeps a NaN, which is then written as null.
  if (confidence) m.asr_confidence = std::clamp(*confidence, 0.0F, 1.0F);
  m.is_streaming_partial = false;
  m.audio_sample_rate = 16000;
  m.input_modality = "voice";
  m.segment_kind = "final";
  return m;
}

void apply_provenance(CollectionMetadata& m, const json::Value* asr) {
  if (!asr || !asr->is_object()) return;
  if (auto model = string_member(*asr, "model_id")) m.asr_model_id = std::move(model);
  m.asr_mode = string_member(*asr, "mode");
  m.vad_engine = string_member(*asr, "vad_engine");
  if (auto method = string_member(*asr, "decode_method")) {
    m.asr_decode_method = std::move(method);
    m.max_active_paths.reset();
    if (auto it = asr->find("max_active_paths");
        it != asr->end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      m.max_active_paths = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    m.rnnlm_used = bool_member(*asr, "rnnlm_used");
    m.lm_scale.reset();
    if (auto it = asr->find("lm_scale"); it != asr->end() && it->is_number()) m.lm_scale = it->get<float>();
    m.lodr_used = bool_member(*asr, "lodr_used");
  }
  if (auto backend = string_member(*asr, "backend")) {
    if (!m.extra) m.extra.emplace();
    (*m.extra)["asr_backend"] = std::move(*backend);
  }
}

json::Value timeline_extra(std::uint64_t start_ms, const std::vector<TraceEvent>& trace,
                           std::optional<std::uint64_t> trace_t0_ms, std::optional<bool> trace_truncated) {
  json::Value events = json::Value::array();
  for (const auto& e : trace) {
    events.push_back(json::Value::array({e.t, e.k, e.v ? json::Value(*e.v) : json::Value(nullptr)}));
  }
  json::Value out = json::Value::object();
  out["ev"] = std::move(events);
  out["t0_ms"] = trace_t0_ms.value_or(start_ms);
  out["truncated"] = trace_truncated.value_or(trace.size() > kTraceTruncatedAbove);
  return out;
}

std::string concat_segment_translations(const std::vector<RecordSegment>& segments, std::string_view language) {
  static constexpr std::array<std::string_view, 7> kUnspaced = {"zh", "ja", "th", "km", "lo", "my", "yue"};
  const bool unspaced = std::find(kUnspaced.begin(), kUnspaced.end(), language) != kUnspaced.end();
  std::string out;
  for (const auto& s : segments) {
    if (!s.translation) continue;
    const std::string_view t = text::trim_white_space(*s.translation);
    if (t.empty()) continue;
    if (!out.empty() && !unspaced) out.push_back(' ');
    out.append(t);
  }
  return out;
}

std::optional<PendingSample> translated_sample(const UtteranceRecord& record,
                                               const std::optional<TranslationFacts>& facts,
                                               const ClipChoice& clip, const SessionStamp& stamp,
                                               std::atomic<std::uint32_t>& session_counter, const AppFacts& app) {
  if (record.outcome != ops::UtteranceOutcome::Translated || !facts) return std::nullopt;
  auto target = std::find_if(record.segments.begin(), record.segments.end(),
                             [](const RecordSegment& s) { return !s.target_language.empty(); });
  if (target == record.segments.end()) return std::nullopt;
  const std::string target_lang = target->target_language;
  std::string translated = concat_segment_translations(record.segments, target_lang);
  if (text::trim_white_space(record.text.value_or("")).empty() || translated.empty()) return std::nullopt;

  static const ops::records::UtteranceDiagnostics kNoDiagnostics{};
  const auto& diag = record.diagnostics ? *record.diagnostics : kNoDiagnostics;

  CollectionMetadata m = for_asr_translate(diag.confidence);
  m.audio_source = record.stream_id != 0 ? "desktop" : "mic";
  apply_provenance(m, diag.asr ? &diag.asr->get() : nullptr);
  m.selection_reason = clip.selection_reason;
  m.session_id = stamp.session_id;
  m.client_tz_offset = stamp.client_tz_offset;
  if (stamp.session_id) m.seq_in_session = session_counter.fetch_add(1);
  const bool timed = facts->processing_mode != kUntimedMode;
  if (timed) m.asr_latency_ms = record.latency.asr_ms;
  m.audio_duration_ms = record.latency.speech_ms;
  m.endpointing_reason = diag.endpointing;
  if (diag.lid_source == "auto_lid") m.source_lang_origin = "auto_lid";
  m.app_id = app.app_id;
  m.app_process = app.app_process;
  m.app_recognized = app.app_id.has_value();
  m.gaming_mode_active = app.gaming_mode_active;
  m.npc_profile_active = app.npc_profile_active;
  if (!diag.trace.empty()) {
    if (!m.extra) m.extra.emplace();
    (*m.extra)["timeline"] = timeline_extra(record.start_ms, diag.trace, diag.trace_t0_ms, diag.trace_truncated);
  }

  std::optional<std::string> id = clip.captured_clip_id ? clip.captured_clip_id : clip.parked_clip_id;
  if (!id) id = text::random_uuid_v4();
  if (!id) return std::nullopt;

  PendingSample sample;
  sample.sample_id = std::move(*id);
  sample.source_text = *record.text;
  sample.translated_text = std::move(translated);
  sample.source_lang = facts->source_lang;
  sample.target_lang = target_lang;
  sample.processing_mode = facts->processing_mode;
  sample.domain = facts->domain;
  if (timed) sample.mt_latency_ms = record.latency.mt_ms;
  sample.collection_metadata = ops::records::SampleMetadata{std::move(m)};
  return sample;
}

std::string resolve_mt_target(const AppFacts& app, bool from_mic, const std::optional<std::string>& language) {
  if (app.conversation_mode && app.recognition_languages.size() == 2) {
    const std::string& first = app.recognition_languages[0];
    const std::string& second = app.recognition_languages[1];
    const auto p1 = primary_subtag(first);
    const auto p2 = primary_subtag(second);
    if (language) {
      const auto spoken = primary_subtag(*language);
      if (spoken && p1 && p2) {
        if (same_subtag(spoken, p1)) return second;
        if (same_subtag(spoken, p2)) return first;
      }
    } else if (from_mic) {
      const auto desktop = primary_subtag(app.desktop_language);
      if ((same_subtag(desktop, p1) || same_subtag(desktop, p2)) && !unknown_language(app.desktop_language))
        return app.desktop_language;
    }
    return app.native;
  }
  if (app.conversation_mode && app.recognition_languages.empty() && from_mic &&
      !unknown_language(app.desktop_language))
    return app.desktop_language;
  return app.native;
}

std::optional<PendingSample> conf_gated_sample(const UtteranceRecord& record, const ClipChoice& clip,
                                               const AppFacts& app) {
  if (record.outcome != ops::UtteranceOutcome::Dropped || !record.diagnostics ||
      !record.diagnostics->conf_gated_text)
    return std::nullopt;
  const auto& diag = *record.diagnostics;
  std::optional<std::string> id = clip.captured_clip_id ? clip.captured_clip_id : clip.parked_clip_id;
  if (!id) return std::nullopt;

  CollectionMetadata m = for_asr_translate(diag.confidence);
  m.audio_source = "mic";
  m.selection_reason = clip.selection_reason;
  apply_provenance(m, diag.asr ? &diag.asr->get() : nullptr);

  PendingSample sample;
  sample.sample_id = std::move(*id);
  sample.source_text = *diag.conf_gated_text;
  sample.translated_text = "-";
  sample.source_lang = record.language.value_or("auto");
  sample.target_lang = resolve_mt_target(app, record.stream_id == 0, record.language);
  sample.processing_mode = "asr_only_conf_gated";
  sample.collection_metadata = ops::records::SampleMetadata{std::move(m)};
  return sample;
}

}  // namespace kavrel::client::collection::record

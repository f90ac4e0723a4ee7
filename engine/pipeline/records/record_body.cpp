/*
 * Builds an utterance record's JSON in stages. pending_record makes the base from a final result,
 * attach_asr_diagnostics and put_diagnostic add to its diagnostics, and record_body completes it
 * for sending. The level is consulted only in the first stage; the later ones look for the
 * diagnostics object itself. Nothing is kept here between records: the per-stream cache belongs to
 * the caller.
 */
#include "engine/pipeline/records/record_body.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/pipeline/loop/asr_message.h"

namespace kavrel::pipeline::records {

namespace {

constexpr std::uint32_t kMinAudioMs = 1000;
constexpr std::uint32_t kMaxAudioMs = 60000;

// Unsigned subtraction would wrap to a huge number, so it stops at zero: 5 less 8 gives 0.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

std::string_view confidence_model(std::uint8_t kind) noexcept {
  switch (kind) {
    case 1: return "autoregressive_lm";
    case 2: return "ctc";
    case 3: return "whisper";
    default: return "transducer";
  }
}

}  // namespace

std::expected<Settings, std::string> validate_settings(Level records, std::uint8_t utterance_audio,
                                                       std::uint32_t utterance_audio_max_ms) {
  // Both limits are allowed: 1000 and 60000 pass, 999 and 60001 are refused.
  if (utterance_audio_max_ms < kMinAudioMs || utterance_audio_max_ms > kMaxAudioMs) {
    return std::unexpected("`utterance_audio_max_ms` must be " + std::to_string(kMinAudioMs) + "..=" +
                           std::to_string(kMaxAudioMs) + ", not " + std::to_string(utterance_audio_max_ms));
  }
  // The other two settings are taken as given; audio_covers treats an audio setting other than 1
  // or 2 as covering no stream.
  return Settings{records, utterance_audio, utterance_audio_max_ms};
}

bool audio_covers(const Settings& settings, std::uint32_t stream) noexcept {
  return settings.utterance_audio == 2 || (settings.utterance_audio == 1 && stream == 0);
}

std::string_view outcome_name(std::uint8_t code) noexcept {
  // Clamping before the cast relies on Empty being the last enumerator; an outcome added after it
  // would be reported as "empty".
  const auto last = static_cast<std::uint8_t>(Outcome::Empty);
  return ops::to_word(static_cast<Outcome>(code <= last ? code : last));
}

std::string_view source_name(std::uint32_t stream) noexcept { return stream == 0 ? "microphone" : "desktop"; }

std::pair<std::uint64_t, std::uint64_t> utterance_window(const loop::AsrStreamMessage& m, std::uint64_t wall_ms,
                                                         std::chrono::milliseconds monotonic) {
  // Compared before subtracting, since a negative difference cast to unsigned would push the
  // window back to 0.
  const std::uint64_t elapsed =
      monotonic > m.created ? static_cast<std::uint64_t>((monotonic - m.created).count()) : 0;
  // With a wall clock of 100000, 200 elapsed, 300 latency, 500 silence and 2000 speech, the end is
  // 99000 and the start 97000.
  const std::uint64_t end = minus(minus(minus(wall_ms, elapsed), m.latency_ms), m.silence_ms);
  return {minus(end, m.speech_ms), end};
}

json::Value asr_object(const std::optional<AsrProvenance>& p) {
  if (!p) return nullptr;
  json::Value o = {{"model_id", p->model_id},
                   {"mode", text_or_null(p->mode)},
                   {"backend", text_or_null(p->backend)},
                   {"vad_engine", text_or_null(p->vad_engine)}};
  // Without decode details these keys are absent, whereas the optional texts above are written as
  // null.
  if (p->decode) {
    const DecodeDetails& d = *p->decode;
    o["decode_method"] = d.decode_method;
    o["max_active_paths"] = d.max_active_paths;
    o["rnnlm_used"] = d.rnnlm_used;
    // JSON has no form for NaN or infinity, so such a scale becomes null.
    o["lm_scale"] = d.lm_scale && std::isfinite(*d.lm_scale) ? json::Value(static_cast<double>(*d.lm_scale))
                                                              : json::Value(nullptr);
    o["lodr_used"] = d.lodr_used;
  }
  return o;
}

json::Value pending_record(const loop::AsrStreamMessage& m, std::string_view utterance_id, Level level,
                           std::uint64_t wall_ms, std::chrono::milliseconds monotonic) {
  const auto [start, end] = utterance_window(m, wall_ms, monotonic);
  std::string text = m.text;
  // A result whose text was held back still gets a text in its record.
  if (text.empty() && m.gated_text) text = *m.gated_text;
  json::Value r = {{"utterance_id", std::string(utterance_id)},
                   {"shown_message_id", nullptr},
                   {"stream_id", m.stream},
                   {"source", std::string(source_name(m.stream))},
                   {"text", std::move(text)},
                   {"language", text_or_null(m.detected_language)},
                   {"start_ms", start},
                   {"end_ms", end},
                   {"latency", {{"asr_ms", m.latency_ms}, {"mt_ms", nullptr}, {"speech_ms", m.speech_ms}}}};
  // Creating this object is what switches on the diagnostics work of the later stages.
  if (level == Level::Diagnostics) {
    json::Value d = json::Value::object();
    // An unmeasured confidence is written as null, so its default number is not mistaken for a
    // real score.
    d["confidence"] = m.confidence_measured && std::isfinite(m.confidence)
                          ? json::Value(static_cast<double>(m.confidence))
                          : json::Value(nullptr);
    d["confidence_measured"] = m.confidence_measured;
    d["confidence_model"] = std::string(confidence_model(m.recogniser_kind));
    // Written whenever a gated text exists, even if it already serves as the record's text.
    if (m.gated_text) d["conf_gated_text"] = *m.gated_text;
    d["endpointing"] = m.trigger;
    d["lid_source"] = m.detected_language ? json::Value("auto_lid") : json::Value(nullptr);
    r["diagnostics"] = std::move(d);
  }
  return r;
}

void put_diagnostic(json::Value& record, std::string_view key, json::Value value) {
  auto it = record.find("diagnostics");
  if (it == record.end() || !it->is_object()) return;
  (*it)[std::string(key)] = std::move(value);
}

// The branches run from cheapest to dearest: the given provenance, an ask that does not wait, the
// cached value, and last an ask that waits for the engine. Only a busy engine and a stream with no
// cached value lead to the wait.
void attach_asr_diagnostics(json::Value& record, AsrCache& cache, const std::optional<AsrProvenance>& given,
                            const ProvenanceSource& source, std::uint32_t stream,
                            std::optional<json::Value> filter) {
  json::Value asr;
  if (given) {
    asr = asr_object(given);
    cache[stream] = asr;
  } else if (!source) {
    // Not stored, so a value cached earlier for the stream survives.
    asr = nullptr;
  } else if (auto answer = source(stream, false)) {
    // An answer may hold no provenance; the resulting null is cached as well.
    asr = asr_object(*answer);
    cache[stream] = asr;
  } else if (auto hit = cache.find(stream); hit != cache.end()) {
    asr = hit->second;
    // Marks the copy, not the cache entry. The check is needed because indexing a null value by
    // key would turn it into an object.
    if (asr.is_object()) asr["cached"] = true;
  } else {
    auto waited = source(stream, true);
    asr = asr_object(waited ? *waited : std::nullopt);
    cache[stream] = asr;
  }
  put_diagnostic(record, "asr", std::move(asr));
  if (filter) put_diagnostic(record, "filter", std::move(*filter));
}

json::Value record_body(json::Value record, Outcome outcome, const std::vector<SegmentResult>& segments,
                        std::optional<std::uint64_t> mt_ms, const std::optional<Trace>& trace) {
  record["outcome"] = std::string(outcome_name(static_cast<std::uint8_t>(outcome)));
  json::Value list = json::Value::array();
  for (const SegmentResult& s : segments) {
    // A segment without original text is left out even if it has a translation.
    if (s.original.empty()) continue;
    list.push_back({{"seg_id", s.segment},
                    {"text", s.original},
                    {"translation", text_or_null(s.translated)},
                    {"target_language", s.target_language}});
  }
  record["segments"] = std::move(list);
  // Replaces the null that pending_record put there.
  record["latency"]["mt_ms"] = mt_ms ? json::Value(*mt_ms) : json::Value(nullptr);
  auto diagnostics = record.find("diagnostics");
  const bool has_diagnostics = diagnostics != record.end() && diagnostics->is_object();
  if (outcome == Outcome::Dropped && !has_diagnostics) record.erase("text");
  if (has_diagnostics) {
    // Without a timeline the trace is an empty array and its start time null; a timeline with no
    // events also gives an empty array, but keeps its start time.
    json::Value entries = json::Value::array();
    if (trace) {
      for (const TraceEntry& e : trace->entries) {
        json::Value entry = {{"t", e.t}, {"k", e.k}};
        // The key is left out, not set to null, when the event has no value.
        if (e.v) entry["v"] = *e.v;
        entries.push_back(std::move(entry));
      }
    }
    (*diagnostics)["trace"] = std::move(entries);
    (*diagnostics)["trace_t0_ms"] = trace ? json::Value(trace->t0_ms) : json::Value(nullptr);
    (*diagnostics)["trace_truncated"] = trace ? trace->truncated : false;
  }
  return record;
}

}  // namespace kavrel::pipeline::records

/*
 * Turns a training sample into JSON text by hand and passes it to the host as a named event.
 * submit() checks the host's switch, serialises and emits; bind() emits a small object linking two
 * ids. Both end in emit(), which picks the hooks to call.
 */
#include "engine/pipeline/collect/engine_sample_sink.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/host/host_hooks.h"
#include "engine/host/host_state.h"

namespace kavrel::pipeline::collect {

namespace {

// A length of 1 means that only the opening brace is there, so the first key gets no comma. The
// name is not escaped and must be a plain literal.
void key(std::string& out, const char* name) {
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

void text(std::string& out, const char* name, const std::string& value) {
  key(out, name);
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default one would throw and lose
  // the whole sample.
  out.append(nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// Appends keys one by one because a default nlohmann::json object would sort them by name.
std::optional<std::string> pending_sample_text(const TrainingSample& s) {
  try {
    std::string out;
    out.reserve(128);
    out.push_back('{');
    text(out, "sample_id", s.sample_id);
    text(out, "source_text", s.source_text);
    text(out, "translated_text", s.translated_text);
    text(out, "source_lang", s.source_lang);
    text(out, "target_lang", s.target_lang);
    text(out, "processing_mode", s.processing_mode);
    if (s.domain) text(out, "domain", *s.domain);
    if (s.domain_context) text(out, "domain_context", *s.domain_context);
    // Tests presence, not value, so a latency of 0 is still written.
    if (s.mt_latency_ms) {
      key(out, "mt_latency_ms");
      out.append(std::to_string(*s.mt_latency_ms));
    }
    if (s.collection_metadata) {
      key(out, "collection_metadata");
      // The metadata goes in as nested JSON, not as a quoted string.
      out.append(s.collection_metadata->dump());
    }
    key(out, "queued_at");
    out.append(std::to_string(s.queued_at));
    key(out, "attempts");
    out.append(std::to_string(s.attempts));
    out.push_back('}');
    return out;
  } catch (const std::exception& e) {
    KLOG_WARN("[FFI] training sample not serialisable: {}", e.what());
    return std::nullopt;
  }
}

bool EngineSampleSink::admit() { return host::host_state::training_samples(); }

bool EngineSampleSink::submit(TrainingSample sample) {
  // Asks again even after admit(), as the switch may have changed in between.
  if (!host::host_state::training_samples()) return false;
  auto written = pending_sample_text(sample);
  if (!written) return false;
  emit(events::kSdkTrainingSample, *written);
  return true;
}

void EngineSampleSink::bind(std::string_view utterance_id, std::string_view sample_id) {
  nlohmann::json link = nlohmann::json::object();
  link["sample_id"] = std::string(sample_id);
  link["utterance_id"] = std::string(utterance_id);
  emit(events::kSdkTrainingSampleId, link.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Hooks given to the constructor win; otherwise the registry is asked at each event, so a later
// change of hooks takes effect. With neither, the event is dropped.
void EngineSampleSink::emit(std::string_view name, std::string_view payload) const {
  auto hooks = hooks_ ? hooks_ : host::hooks_registry::current();
  if (hooks) hooks->emit_event(name, payload);
}

}  // namespace kavrel::pipeline::collect

#pragma once
// A translated final utterance offered as a training sample: its texts,
// languages and a CollectionMetadata record of how the text was produced.
// The host side installs the submission that decides whether samples are
// wanted and where they go; when it accepts one the host hears
// "training-sample-queued" {"utteranceId", "sampleId"}.

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"
#include "engine/pipeline/collect/collection_metadata.h"
#include "engine/host/event_sink.h"
#include "engine/timeline/timeline.h"

namespace kavrel::pipeline::collect {

struct TrainingSample {
  std::optional<std::uint64_t> mt_latency_ms;
  std::string sample_id;
  std::string source_text;
  std::string translated_text;
  std::string source_lang;
  std::string target_lang;
  std::string processing_mode;
  std::optional<std::string> domain;
  std::optional<std::string> domain_context;
  std::shared_ptr<const json::Value> collection_metadata;  // a JSON object, keys in byte order
  std::uint64_t queued_at = 0;
  std::uint32_t attempts = 0;
};

class TrainingSampleSubmission {
 public:
  virtual ~TrainingSampleSubmission() = default;
  // Whether samples are wanted now.
  virtual bool admit() = 0;
  // Accepted or not.
  virtual bool submit(TrainingSample sample) = 0;
  // Called after an accepted sample.
  virtual void bind(std::string_view utterance_key, std::string_view sample_id) = 0;
};

// Identifiers the host may have given the utterance; the one that becomes the
// sample's identifier is taken out.
struct SampleContext {
  std::optional<std::string> audio_upload_id;
  std::optional<std::string> client_sample_ref;
  std::optional<std::string> selection_reason;
};

// What the recognition result told about itself.
struct ResultFacts {
  std::optional<std::uint64_t> asr_latency_ms;
  std::optional<std::uint64_t> mt_latency_ms;
  std::optional<std::string> endpointing_reason;  // e.g. "profile_switch_finalize"
  std::optional<std::string> app_id;
  std::optional<std::string> app_process;
  std::optional<bool> gaming_mode_active;
  std::optional<bool> npc_profile_active;
  std::optional<std::uint32_t> speech_ms;
  bool auto_lid = false;  // the source language was identified automatically
};

// The recognition engine's report on the recognizer serving a stream.
struct RecognizerReport {
  struct Decoding {
    std::string method;
    std::uint32_t max_active_paths = 0;
    bool rnnlm = false;
    std::optional<float> lm_scale;
    bool lodr = false;
  };
  std::string model_id;
  std::optional<Decoding> decoding;
  std::optional<std::string> mode_label;  // "offline", "streaming" or "mixed"
  std::optional<std::string> vad_engine;
  std::optional<std::string> backend;
};

// Copies what the report says of the recognizer (model, decoding, mode, voice-activity engine) into
// `m`; the backend is the caller's to place.
void apply_recognizer_report(CollectionMetadata& m, const RecognizerReport& report);

// The data-collection session the utterance records name: its identifier and
// the client's time-zone offset (kept only together with an identifier). One
// per process (global()), begun and cleared through collection_session.h.
class TranslationSessionRecord {
 public:
  struct Current {
    std::optional<std::string> session_id;
    std::optional<std::int32_t> client_tz_offset;
  };
  void set(std::optional<std::string> session_id, std::optional<std::int32_t> client_tz_offset);
  Current current() const;
  static TranslationSessionRecord& global();

 private:
  mutable std::mutex lock_;
  Current current_;
};

// What build_training_sample reaches besides its arguments; each may be absent.
struct TrainingSampleServices {
  TrainingSampleSubmission* submission = nullptr;
  // The engine's report for a stream (read under the engine's lock).
  std::function<std::optional<RecognizerReport>(std::uint32_t)> recognizer;
  host::EventSink* sink = nullptr;
  const TranslationSessionRecord* sessions = nullptr;
  // The process's timeline record of an utterance (timeline::global().lookup).
  std::function<std::optional<timeline::TimelineSnapshot>(std::string_view)> timeline;
};

// The services of the pipeline's samples: the process's translation session
// record and the utterance records of `timeline`.
inline TrainingSampleServices sample_services(TrainingSampleSubmission* submission,
                                              std::function<std::optional<RecognizerReport>(std::uint32_t)> recognizer,
                                              host::EventSink* sink, timeline::Timeline& timeline) {
  TrainingSampleServices services;
  services.submission = submission;
  services.recognizer = std::move(recognizer);
  services.sink = sink;
  services.sessions = &TranslationSessionRecord::global();
  services.timeline = [t = &timeline](std::string_view key) { return t->lookup(key); };
  return services;
}

struct UtteranceText {
  std::string utterance_key;
  std::uint32_t stream = 0;
  std::string source_text;
  std::string translated_text;
  std::string source_lang;
  std::string target_lang;
  std::optional<std::string> processing_mode;
  std::optional<std::string> domain;
  bool eligible = false;
  bool confidence_measured = false;
  float confidence = 0.0f;
};

// Offers the utterance to the submission when it admits samples, the caller
// marks it eligible, both texts are non-blank and the processing mode is
// present and not "same_language_bypass". Every unmet condition ends quietly.
// `mt_latency_override` replaces the result facts' translation latency.
void build_training_sample(const TrainingSampleServices& services, SampleContext& context,
                           const UtteranceText& utterance, std::optional<std::uint64_t> mt_latency_override,
                           const ResultFacts& facts);

// The next value "seq_in_session" would take (for tests and diagnostics).
std::uint64_t peek_sample_sequence();

}  // namespace kavrel::pipeline::collect

#pragma once
// The training sample of a translated utterance: what the collector keeps of
// an engine utterance record, turned into a pending sample whose
// "collection_metadata" says how the text was produced. Pure functions of
// their arguments, except that the base metadata reads this machine's
// platform record and a sample without a clip gets a new random identifier.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/collection_metadata.h"
#include "core/contract/training_sample.h"
#include "core/contract/utterance_records.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::collection::record {

using kavrel::records::CollectionMetadata;
using ops::records::PendingSample;
using ops::records::RecordSegment;
using ops::records::TraceEvent;
using ops::records::UtteranceRecord;

// What the collector noted of the utterance's translation.
struct TranslationFacts {
  std::string processing_mode;
  std::string source_lang;
  std::optional<std::string> domain;
};

// The collector's clip choice for the utterance.
struct ClipChoice {
  std::optional<std::string> captured_clip_id;
  std::optional<std::string> parked_clip_id;
  std::optional<std::string> selection_reason;
};

// The collection session in force: its identifier (none outside a session)
// and the local offset from UTC in minutes.
struct SessionStamp {
  std::optional<std::string> session_id;
  std::optional<std::int32_t> client_tz_offset;
};

// What the application knew when the utterance ended: the languages of the
// settings and the game.
struct AppFacts {
  std::optional<std::string> app_id;
  std::optional<std::string> app_process;
  bool gaming_mode_active = false;
  bool npc_profile_active = false;
  std::string native;
  std::string desktop_language;
  // Listed only while multi-language recognition is on.
  std::vector<std::string> recognition_languages;
  bool conversation_mode = false;
  // The first recognition language under multi-language recognition, else
  // the microphone's language.
  std::string primary_language;
};

// The processing mode whose latencies are not reported.
inline constexpr std::string_view kUntimedMode = "zezedud-avavo";

// The base metadata of a recognised and translated utterance: this machine's
// platform, the confidence clamped to 0..1 (left out without one), not a
// streaming partial, 16000 Hz, voice input, a final segment.
CollectionMetadata for_asr_translate(std::optional<float> confidence);

// Copies the recognizer's provenance out of the diagnostics' "asr" value
// (model, mode, voice-activity engine, decoding, backend); nothing changes
// unless it is an object.
void apply_provenance(CollectionMetadata& m, const json::Value* asr);

// {"ev": [[t, k, v], ...], "t0_ms", "truncated"}: t0 is the trace's start
// when given, else `start_ms`; truncated the flag when given, else whether
// there are more than 64 events.
json::Value timeline_extra(std::uint64_t start_ms, const std::vector<TraceEvent>& trace,
                           std::optional<std::uint64_t> trace_t0_ms, std::optional<bool> trace_truncated);

// The segments' translations, trimmed, the blank ones skipped, joined by a
// space, or by nothing for "zh", "ja", "th", "km", "lo", "my" and "yue".
std::string concat_segment_translations(const std::vector<RecordSegment>& segments, std::string_view language);

// The training sample of a translated utterance, or none: the record must be
// translated, have translation facts, a segment with a target language, and
// a text and a joined translation that are not blank. A sample stamped with a
// collection session takes the next value of `session_counter`.
std::optional<PendingSample> translated_sample(const UtteranceRecord& record,
                                               const std::optional<TranslationFacts>& facts,
                                               const ClipChoice& clip, const SessionStamp& stamp,
                                               std::atomic<std::uint32_t>& session_counter, const AppFacts& app);

// The language a sample without a translation is meant for: in a two-language
// conversation the other of the two (or, for a microphone utterance of no known
// language, the desktop's when it is one of them); in a conversation without
// listed languages the desktop's for the microphone; else the native language.
// Languages are compared by their primary subtag, without regard to ASCII case.
std::string resolve_mt_target(const AppFacts& app, bool from_mic, const std::optional<std::string>& language);

// The recognition-only sample of an utterance whose final the confidence gate
// dropped: its text, "-" for the translation, keyed by the utterance's clip
// (captured, else parked); none without the gated text or a clip.
std::optional<PendingSample> conf_gated_sample(const UtteranceRecord& record, const ClipChoice& clip,
                                               const AppFacts& app);

}  // namespace kavrel::client::collection::record

#pragma once
// The two short tasks that carry one segment of recognised text through
// translation:
//
// - translate_partial_task: the preview of a segment that is still growing.
//   It answers the translated text or the failure's message and emits
//   nothing; the result loop decides what to show.
// - translate_final_task: one finished segment of a final result. It always
//   emits one final "translation-result" for the segment (with an empty
//   translation after a failure or a time-out, so the front end keeps its
//   preview or shows the source text), tells the user once when the
//   translation service stops working ("mt-asr-only") and once when it works
//   again ("mt-recovered"), and hands good translations to the LLM upgrade.
//   A final that no answer came for in time is filled in later (kLateLook).
//   Once the pipeline's stop flag is set it emits nothing more.
//
// The services the final task reports to (metrics, LLM upgrade) are other
// parts of the engine; each is an optional object here and an absent one is
// skipped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "core/runtime/join_handle.h"
#include "engine/pipeline/tasks/paused_pairs.h"
#include "engine/audio/audio_sources.h"
#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/translated_message.h"
#include "engine/pipeline/translation/mt_client.h"

namespace kavrel::audio {
class DevRecorder;
}
namespace kavrel::host {
class EventSink;
class TimeSource;
}  // namespace kavrel::host
namespace kavrel::timeline {
class Timeline;
}

namespace kavrel::pipeline {

class ResultContext;

namespace tasks {

// Longest wait of a final task: the earlier task of the segment and the
// translation together.
inline constexpr std::chrono::seconds kFinalDeadline{15};

// A final left untranslated because the service gave no answer, in time ("timeout") or at all
// ("network_error", "service_unavailable"), is not given up: it goes out with the translation
// error kWaitingForService, and once the router says the service answers
// (MtClient::service_answering), looked at every kLateLook, it is asked again, at most once every
// kLateAskGap, until a translation fills it in under its id (and goes to the upgrade) or a refusal
// ends it, for as long as the run lasts. A line that is not filled in goes out again with why:
// the refusal's word, or its first word once the run ended.
inline constexpr std::string_view kWaitingForService = "waiting_for_service";
inline constexpr std::chrono::milliseconds kLateLook{250};
inline constexpr std::chrono::seconds kLateAskGap{3};

// The user-facing message of a failed translation: "Timeout" for the
// client's time limit, "Client not available" once the client is stopped (or
// the call cancelled), "Translation failed: <text>" for a refusal.
std::string failure_message(const translation::MtFailure& failure);

// The key of the detail text shown with "mt-asr-only" for a failure message:
// the translation service's bracketed markers first ("[mt:quota_exceeded]",
// "[mt:rate_limited]", any other "[mt:"), then the words "quota" and
// "token budget" in any letter case; "mt_unavailable_detail" otherwise.
std::string_view mt_error_detail(std::string_view message);

// Why a final segment stands untranslated, for the player, as one word of the translation
// errors' words: "unsupported_pair" (no model here or at the service translates the pair),
// "quota_exceeded", "rate_limited", "timeout" (no answer in time), "not_authenticated",
// "service_unavailable" (no translation service to ask: offline, signed out and no model here,
// or an open circuit), "network_error" (the service could not be reached), "model_damaged" (the
// model here could not be loaded), "repeated_itself" (the translation said a phrase over and over
// where the line does not), "not_sure" (the translator does not stand behind its translation: the
// line shows what was heard) and "translation_failed" (the service or the model here ran and gave
// no translation). `message` is a failure message of failure_message().
std::string_view translation_error_word(std::string_view message);

// Whether a failure message means translation is out of service for now
// (quota, rate limits, an open circuit, ...), so the user is told that only
// recognition works.
bool announces_asr_only(std::string_view message);

// Whole milliseconds from `start` to `now`; 0 when `now` is earlier.
std::uint64_t elapsed_ms(std::chrono::milliseconds start, std::chrono::milliseconds now) noexcept;

// What the final task reports to the process's metrics.
class TranslationMetrics {
 public:
  virtual ~TranslationMetrics() = default;
  // One translation's latency, measured from `start` (a monotonic instant).
  virtual void mt_latency(std::chrono::milliseconds start) = 0;
  // A final segment translated into another language; an absent mode or domain is unknown.
  virtual void final_translated(std::uint32_t stream, const std::optional<std::string>& processing_mode,
                                const std::optional<std::string>& domain) = 0;
  virtual void utterance_translated(std::string_view utterance_id) = 0;
};

// The LLM upgrade of a final translation, which may later emit an improved
// result under the same id.
class LlmUpgrade {
 public:
  virtual ~LlmUpgrade() = default;
  // `sureness`: how sure the translator of the emitted translation was of it, when it is known
  // (0 for a line whose translation was not stood behind).
  virtual void start(TranslatedMessage message, std::string original_text, std::string source_language,
                     std::string target_language, std::optional<float> sureness) = 0;
};

// The pipeline's developer recorder, attached while a development recording runs.
using DevRecorderSlot = audio::DevRecorderSlot;

// Where the tasks read time and record their stages. Absent members: the
// system clocks and the process-wide timeline.
struct TaskClock {
  std::shared_ptr<host::TimeSource> time;
  timeline::Timeline* timeline = nullptr;
};

// The user's source-term to target-term pairs for one language pair.
using Glossary = std::map<std::string, std::string, std::less<>>;

struct InterimTranslationJob {
  std::string text;
  std::string source_language;
  std::string target_language;
  std::optional<DomainContext> domain;
  // Handed to the translation router unchanged.
  std::uint64_t request_tag = 0;
  std::shared_ptr<translation::MtClient> client;
  // Timing: the stage ("mt_commit_arrival", "mt_tail_arrival") is recorded
  // under the message id when there is one; the start instant goes to the
  // latency metric.
  std::optional<std::string> message_id;
  std::optional<std::chrono::milliseconds> metrics_start;
  std::string stage = "mt_commit_arrival";
  std::shared_ptr<TranslationMetrics> metrics;
  // The user's pairs for the language pair; those whose source occurs in the text go with the request.
  std::shared_ptr<const Glossary> glossary;
  TaskClock clock;
};

struct FinalSegmentOutcome {
  // Absent: the pipeline stopped before a translation existed. Empty: the
  // translation failed or timed out.
  std::optional<std::string> translation;
  std::optional<std::string> processing_mode;
  std::optional<std::string> domain_used;
  std::uint32_t segment = 0;
  std::uint64_t elapsed_ms = 0;
};

// A running preview translation of a segment: the translated text or the failure's text.
using PreviewTask = runtime::JoinHandle<std::expected<std::string, std::string>>;

// The part of an utterance's route (speech time, message hash, how its
// recognition was served) that one segment's translation accounts for.
struct RouteShare {
  std::optional<std::uint64_t> id_hash;
  std::uint32_t speech_ms = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const RouteShare&, const RouteShare&) = default;
};

struct FinalSegmentJob {
  std::string text;
  std::string source_language;
  std::string target_language;
  std::string utterance_id;
  std::uint32_t segment = 0;
  std::uint32_t stream = 0;  // 0 microphone, 1 desktop
  std::string source_label;  // "microphone" or "desktop"
  std::optional<DomainContext> domain;
  // Sent with the request; a final handed to `upgrade` goes with the upgradable-final tag instead.
  std::uint64_t request_tag = 0;
  std::optional<float> confidence;
  std::uint64_t timestamp = 0;
  std::optional<std::chrono::milliseconds> metrics_start;
  // Set when the pipeline stops.
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<translation::MtClient> client;
  std::shared_ptr<DevRecorderSlot> recorder;
  // The pairs paused while "mt-asr-only" stands; shared with the result loop and every final task.
  std::shared_ptr<PausedPairs> asr_only_notice;
  std::shared_ptr<host::EventSink> sink;
  // Passed to emit_translation_result; the default context when absent.
  std::shared_ptr<ResultContext> results;
  std::shared_ptr<TranslationMetrics> metrics;
  std::shared_ptr<LlmUpgrade> upgrade;
  // An earlier (preview) translation of the same segment, awaited (under the
  // deadline) before translating; its outcome is not used.
  std::optional<PreviewTask> earlier;
  // Carried with the request for the router's accounting; none without a route record.
  std::optional<RouteShare> route;
  std::shared_ptr<const Glossary> glossary;
  TaskClock clock;
  // Called with the segment just before its final goes out (the emit task's late notice waits
  // for it); none: nothing is told.
  std::function<void(std::uint32_t)> before_final;
};

// The pairs of the glossary whose source term occurs in `text` (case, accents, punctuation and the
// Chinese script ignored), sent with the segment's translation; none when none does.
std::optional<translation::TermPairs> chosen_terms(const Glossary* glossary, std::string_view text);

// The translated text, or the failure's message.
boost::asio::awaitable<std::expected<std::string, std::string>> translate_partial_task(
    InterimTranslationJob job, runtime::CancellationToken cancel = {});

// `cancel` (the task's own token) ends the waits early; the outcome is then
// that of a stop.
boost::asio::awaitable<FinalSegmentOutcome> translate_final_task(FinalSegmentJob job,
                                                                 runtime::CancellationToken cancel = {});

}  // namespace tasks
}  // namespace kavrel::pipeline

#pragma once
// In which language voice out speaks a final of the user's own speech. The
// user picks an output language, or "follow" (speak whatever language the
// translation produced). A final whose translation is already in the output
// language is spoken as translated; one that is not (or was not translated)
// needs a binding translation into the output language first; the rest are
// skipped, and skips are reported to the host as "tts-session-skip", at most
// once per utterance or segment.
//
// The voice-out service itself belongs to speech synthesis; this module sees
// it only through VoiceOutService. A host without one gets no decisions here:
// nothing is spoken and nothing is reported.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kavrel::host {
class EventSink;
}

namespace kavrel::pipeline::voice_out_lang {

// The voice-out service as the host hands it out.
class VoiceOutService {
 public:
  struct Status {
    // The configured output language; "follow" counts as none.
    std::optional<std::string> output_language;
    bool output_active = false;
  };
  using Identity = std::pair<std::uint64_t, std::uint64_t>;
  virtual ~VoiceOutService() = default;
  // None while voice out is off.
  virtual std::optional<Status> status() const = 0;
  // Changes when the service is replaced or reloaded.
  virtual Identity identity() const = 0;
  // Blocking. None when the language can be spoken now, else "stale", "unloaded" or "unsupported_language".
  virtual std::optional<std::string> can_speak(std::string_view language) = 0;
  // Blocking. None when spoken, else "stale", "busy", "unloaded" or "unsupported_language".
  virtual std::optional<std::string> speak(std::string_view text, std::string_view language,
                                           std::string_view utterance_id, bool is_segment, std::uint32_t segment) = 0;
};

// The output language's lower-cased primary subtag; none for none, "follow" or no subtag.
std::optional<std::string> output_subtag(const std::optional<std::string>& output_language);

// Whether a translation is spoken as it was made: none for a blank text;
// without an output language, the text and language unchanged; otherwise only
// when the language shares the output's primary subtag, then in that subtag.
std::optional<std::pair<std::string, std::string>> speak_gate(const std::optional<std::string>& output_language,
                                                              std::string_view text, std::string_view language);

struct VoiceOutPlan {
  std::string text;
  std::string source;  // the detected primary subtag, or "auto"
  std::string target;  // the output primary subtag
  friend bool operator==(const VoiceOutPlan&, const VoiceOutPlan&) = default;
};

// The binding translation a final needs, or none (see the .cpp for the rules).
std::optional<VoiceOutPlan> plan_final(const std::optional<std::string>& output_language, std::string_view text,
                                       const std::optional<std::string>& detected,
                                       const std::optional<std::string>& translation_language);

// The keys already decided: at most 512 (utterance, whole-or-segment, segment), oldest dropped first.
class ClaimRing {
 public:
  static constexpr std::size_t kCapacity = 512;
  // True exactly the first time a key is claimed while it is held.
  bool claim(std::string_view utterance_id, bool is_segment, std::uint32_t segment);

 private:
  struct Key {
    std::string utterance_id;
    bool is_segment = false;
    std::uint32_t segment = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::mutex lock_;
  std::deque<Key> keys_;
};

// Sends "tts-session-skip" {"utterance_id", "reason"[, "seg_id"]}; nothing without a sink.
void emit_skip(host::EventSink* sink, std::string_view utterance_id, bool is_segment, std::uint32_t segment,
               std::string_view reason);

// What to do with one final handed to voice out while a binding exists.
struct Nothing {};
struct Skip {
  std::string reason;
};
struct Translate {
  VoiceOutPlan plan;
};
using FinalDecision = std::variant<Nothing, Skip, Translate>;

// The decision for a final (utterance id, text, detected and translation
// languages) under the service's status: skips and translations claim the
// utterance first, and a claimed utterance is left alone. `quota_held`: the
// translation quota hold is in force.
FinalDecision decide_final(const std::optional<VoiceOutService::Status>& status, ClaimRing& claims,
                           std::string_view utterance_id, std::string_view text,
                           const std::optional<std::string>& detected,
                           const std::optional<std::string>& translation_language, bool quota_held);

// How a binding translation ended.
struct TranslationTimedOut {};
struct TranslationFailed {
  std::string error;  // its display text
};
using TranslationOutcome = std::variant<std::string, TranslationTimedOut, TranslationFailed>;
// The text to speak, or the skip reason: "mt_timeout", "mt_failed" (blank or
// failed; logged with the pair) or "quota_held" (an error naming "quota_exceeded").
std::variant<std::string, Skip> binding_result(const VoiceOutPlan& plan, const TranslationOutcome& outcome);

// A queued job is stale when voice out is off, the service changed since
// `captured`, or more than 10 s have passed since `captured_at` (10 s exactly is not).
bool is_stale(const std::optional<VoiceOutService::Status>& status, const VoiceOutService::Identity& identity,
              const VoiceOutService::Identity& captured, std::chrono::milliseconds captured_at,
              std::chrono::milliseconds now);

}  // namespace kavrel::pipeline::voice_out_lang

#pragma once
// The pipeline's one emitter of translated messages to the host: the
// "translation-result" event, the language-mismatch prompt that may precede
// it, and the small routines the pipeline's recognition-result loop uses
// beside them (utterance ids, the voice-out language hint, the voice-out
// follow-up of a final). Every stage that shows a result sends it through
// emit_translation_result; the Chinese-script choice it applies is the
// process's (engine/zh_script).
//
// "translation-result" carries {"message": {...}} with camel-case keys (see
// engine/pipeline/translated_message.h); like every event payload it reaches
// the host with its keys in byte order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/io.h"
#include "engine/pipeline/translated_message.h"

namespace kavrel::host {
class EventSink;
}

namespace kavrel::pipeline {

// The desktop language-mismatch rule's verdict.
struct MismatchVerdict {
  enum class Kind { AlreadyTarget, NotDesktopLang };
  std::string rule;
  Kind kind = Kind::NotDesktopLang;
  std::string desktop_language;
  std::string native_language;
  std::optional<std::string> detected_language;
  std::uint32_t finals = 0;
  std::uint32_t mt_finals = 0;
  std::uint32_t echo_tagged = 0;
  std::uint32_t echo_target_lang = 0;
  std::uint32_t echo_any = 0;
  std::uint32_t native_verdicts = 0;
};

// The answer of the segment check of language tracking for a voice-out final.
struct SegmentCheck {
  enum class Kind { Speak, Silent, Mismatch };
  Kind kind = Kind::Speak;
  std::string text;
  std::string language;
};

// The stream's current voice-out binding (language tracking).
class VoiceOutBinding {
 public:
  virtual ~VoiceOutBinding() = default;
  // The binding's current target language; none when it has none.
  virtual std::optional<std::string> target_language() const = 0;
  virtual void report(const SegmentCheck& check) = 0;
};

// A stream's voice-out handle.
class VoiceOutHandle {
 public:
  virtual ~VoiceOutHandle() = default;
  // The stream's current binding, or null.
  virtual std::shared_ptr<VoiceOutBinding> current_binding() { return nullptr; }
  // Whether the handle holds a voice-out state of its own.
  virtual bool has_state() const { return false; }
};

// What emitting results needs of the pipeline and its neighbours. The
// defaults stand for services this build does not have: no mismatch verdict,
// no segment verdict, and a synthesis hand-off that only says, in a debug
// line, that the final was not spoken.
class ResultContext {
 public:
  virtual ~ResultContext() = default;
  // The desktop mismatch rule for a final desktop message.
  virtual std::optional<MismatchVerdict> desktop_verdict(const TranslatedMessage& message);
  virtual std::optional<SegmentCheck> check_segment(const std::optional<std::string>& target,
                                                    std::string_view text, std::string_view language);
  // Speech synthesis of a final.
  virtual void enqueue_final(std::string_view text, std::string_view language);
};

// The "system-notification" payload of the mismatch prompt, stamped with
// `now_ms` (milliseconds since the Unix epoch).
json::Value mismatch_prompt(const MismatchVerdict& verdict, std::uint64_t now_ms);

// The "translation-result" payload: {"message": {...}}; "segments" is left
// out when the list is empty.
json::Value translation_result_payload(const TranslatedMessage& message);

// Emits the prompt first when the message is a final desktop message with a
// mismatch verdict, then puts the original text into its Chinese script and
// emits "translation-result". A null sink emits nothing; a payload that
// cannot be written is logged and dropped.
void emit_translation_result(host::EventSink* sink, ResultContext& context, TranslatedMessage message);
// The same with the default context when `context` is null.
void emit_translation_result(host::EventSink* sink, ResultContext* context, TranslatedMessage message);

// "stream-{stream}-{ms since epoch}-{n}", n counting from 1 per stream; a
// clock before the epoch gives 0 ms.
using UtteranceCounters = std::unordered_map<std::uint32_t, std::uint64_t>;
std::string next_utterance_id(UtteranceCounters& counters, std::uint32_t stream,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The voice-out follow-up of a final: nothing when skipped; with a binding,
// the segment check against its target ("follow" counts as none), reported
// to the binding; without one, the synthesis hand-off when the handle holds
// a state. A null handle counts as one without binding or state.
void voice_out_final(VoiceOutHandle* handle, ResultContext& context, bool skip, std::string_view text,
                     std::string_view language);

}  // namespace kavrel::pipeline

namespace kavrel::lang {

// Whether a text is written in a script that fits a language (the
// recognition backend's test).
using ScriptFit = std::function<bool(std::string_view text, std::string_view language)>;

// The language hint of a recognised text for voice out: "auto" without a
// detected language, or when the detected language is the configured one
// (ASCII case ignored, or both Chinese) and the text fits the configured
// language; otherwise the detected language as given.
std::string voice_out_language(const std::optional<std::string>& detected, std::string_view configured,
                               std::string_view text, const ScriptFit& fits);

// The same question as a bool: true without a detected language or when the
// languages differ; else whether the text fits the configured language.
bool voice_out_accepts(const std::optional<std::string>& detected, std::string_view configured,
                       std::string_view text, const ScriptFit& fits);

}  // namespace kavrel::lang

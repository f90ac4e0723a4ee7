/*
 * Turns finished messages into host events and holds the voice-out decisions around them. A
 * desktop final may first raise a language mismatch prompt; then the texts pass through script
 * conversion, and the message is serialised and emitted. The default ResultContext answers every
 * question with "nothing to report", so emission works without a real context. The JSON
 * descriptions near the top fix the key names that the payloads use.
 */
#include "engine/pipeline/emit/result_emitter.h"

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/json/record.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/text/quoted.h"
#include "engine/host/event_sink.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::pipeline::prompt_records {

// Wire form of a mismatch verdict, filled by mismatch_prompt; the verdict's kind is held as text
// here rather than as an enum.
struct MismatchDetail {
  std::string kind;
  std::string desktop_language;
  std::string native_language;
  std::optional<std::string> detected_language;
  std::string rule;
  std::uint32_t finals = 0;
  std::uint32_t mt_finals = 0;
  std::uint32_t echo_tagged = 0;
  std::uint32_t echo_target_lang = 0;
  std::uint32_t echo_any = 0;
  std::uint32_t native_verdicts = 0;
};

}  // namespace kavrel::pipeline::prompt_records

KAVREL_JSON_DECLARE(kavrel::pipeline::prompt_records::MismatchDetail);

namespace kj = kavrel::json;
namespace kp = kavrel::pipeline;

template <>
struct kj::Describe<kp::TranslatedSegment> {
  using T = kp::TranslatedSegment;
  static constexpr std::string_view name = "TranslatedSegment";
  // The JSON keys are independent of the member names: frozen is written as "isFrozen". Renaming a
  // member is harmless to readers of the payload, but changing a key is not.
  static constexpr auto fields = std::tuple{
      field("segId", &T::seg_id),
      field("originalText", &T::original_text),
      field("translatedText", &T::translated_text),
      field("isFrozen", &T::frozen),
      field("boundaryKind", &T::boundary_kind).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(kp::TranslatedSegment);

template <>
struct kj::Describe<kp::TranslatedMessage> {
  using T = kp::TranslatedMessage;
  static constexpr std::string_view name = "TranslatedMessage";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("utteranceId", &T::utterance_id),
      field("timestamp", &T::timestamp),
      field("source", &T::source),
      field("speaker", &T::speaker),
      field("speakerColor", &T::speaker_color),
      field("originalText", &T::original_text),
      field("originalLanguage", &T::original_language),
      field("translatedText", &T::translated_text),
      field("targetLanguage", &T::target_language),
      field("isFinal", &T::is_final),
      field("asrFinal", &T::recognition_final),
      field("confidence", &T::confidence),
      field("translatedChars", &T::translated_chars).omit_if_none(),
      field("processingMode", &T::processing_mode).omit_if_none(),
      field("translationError", &T::translation_error).omit_if_none(),
      field("fallbackReason", &T::fallback_reason).omit_if_none(),
      field("domainUsed", &T::domain_used).omit_if_none(),
      field("segments", &T::segments).defaulted(),
  };
};
KAVREL_JSON_DEFINE(kp::TranslatedMessage);

template <>
struct kj::Describe<kp::prompt_records::MismatchDetail> {
  using T = kp::prompt_records::MismatchDetail;
  static constexpr std::string_view name = "MismatchDetail";
  static constexpr auto fields = std::tuple{
      field("kind", &T::kind),
      field("desktopLanguage", &T::desktop_language),
      field("nativeLanguage", &T::native_language),
      field("detectedLanguage", &T::detected_language).omit_if_none(),
      field("rule", &T::rule),
      field("finals", &T::finals),
      field("mtFinals", &T::mt_finals),
      field("echoTagged", &T::echo_tagged),
      field("echoTargetLang", &T::echo_target_lang),
      field("echoAny", &T::echo_any),
      field("nativeVerdicts", &T::native_verdicts),
  };
};
KAVREL_JSON_DEFINE(kp::prompt_records::MismatchDetail);

namespace kavrel::pipeline {
namespace {

std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would wrap to a huge
  // number; -5 becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Log text that keeps a missing language apart from an empty one: a missing value prints None, a
// present one is quoted inside Some( ).
std::string detected_debug(const std::optional<std::string>& detected) {
  if (!detected) return "None";
  std::string out = "Some(";
  text::append_quoted(out, *detected);
  out.push_back(')');
  return out;
}

}  // namespace

// Without a verdict, emit_translation_result sends no mismatch prompt.
std::optional<MismatchVerdict> ResultContext::desktop_verdict(const TranslatedMessage&) { return std::nullopt; }

// Without a check, voice_out_final has nothing to report to the binding.
std::optional<SegmentCheck> ResultContext::check_segment(const std::optional<std::string>&, std::string_view,
                                                         std::string_view) {
  return std::nullopt;
}

// Reached when a handle has state but no current binding. The final is only logged, with its text
// wrapped for redaction, so keep that wrapper when changing the message.
void ResultContext::enqueue_final(std::string_view text, std::string_view language) {
  KLOG_DEBUG("[VOICE-OUT] no voice-out port is installed for this run; final {} ({}) not spoken",
             log::Redacted(text), language);
}

// The notice id is constant, so prompts cannot be told apart by it; the timestamp and the counts
// in the mismatch object differ. The time is a parameter, which leaves the result dependent on the
// arguments alone.
json::Value mismatch_prompt(const MismatchVerdict& v, std::uint64_t now_ms) {
  const prompt_records::MismatchDetail mismatch{
      .kind = v.kind == MismatchVerdict::Kind::AlreadyTarget ? "already_target" : "not_desktop_lang",
      .desktop_language = v.desktop_language,
      .native_language = v.native_language,
      .detected_language = v.detected_language,
      .rule = v.rule,
      .finals = v.finals,
      .mt_finals = v.mt_finals,
      .echo_tagged = v.echo_tagged,
      .echo_target_lang = v.echo_target_lang,
      .echo_any = v.echo_any,
      .native_verdicts = v.native_verdicts,
  };
  return system_notice::payload({
      .id = "lang-mismatch-suspected",
      .timestamp = now_ms,
      .type = system_notice::Type::Warning,
      .message = "language_mismatch_suspected",
      .detail = "language_mismatch_overlay_detail",
      .mismatch = json::to_value(mismatch),
      .dismiss_after_ms = 12000,
  });
}

json::Value translation_result_payload(const TranslatedMessage& message) {
  json::Value m = json::to_value(message);
  // Serialising writes the key even for an empty list, so it is removed here and a message without
  // segments has no "segments" key at all.
  if (message.segments.empty()) m.erase("segments");
  json::Value payload = json::Value::object();
  payload["message"] = std::move(m);
  return payload;
}

// Takes the message by value because the texts may be rewritten before sending, and the caller's
// copy must not change with them.
void emit_translation_result(host::EventSink* sink, ResultContext& context, TranslatedMessage message) {
  if (sink == nullptr) return;
  // Interim results and other sources never reach the verdict. It sees the texts before script
  // conversion, and its prompt is emitted ahead of the result itself.
  if (message.is_final && message.source == "desktop") {
    if (auto v = context.desktop_verdict(message)) {
      log::info(
          "[LANG-MISMATCH] prompt: rule={} kind={} desktop={} native={} detected={}          finals={} "
          "mt_finals={} echo_tagged={} echo_target_lang={} echo_any={} native_verdicts={}",
          v->rule, v->kind == MismatchVerdict::Kind::AlreadyTarget ? "AlreadyTarget" : "NotDesktopLang",
          v->desktop_language, v->native_language, detected_debug(v->detected_language), v->finals,
          v->mt_finals, v->echo_tagged, v->echo_target_lang, v->echo_any, v->native_verdicts);
      host::emit(*sink, events::kSystemNotification, mismatch_prompt(*v, epoch_ms(std::chrono::system_clock::now())));
    }
  }
  // Has to run before the payload is built, or converted texts would not reach the event. An
  // absent processing mode compares unequal to the literal, so it counts as no bypass.
  zh_script::convert_result_texts({.original_text = message.original_text,
                                   .translated_text = message.translated_text,
                                   .original_language = message.original_language,
                                   .target_language = message.target_language,
                                   .same_language_bypass = message.processing_mode == "same_language_bypass",
                                   .from_microphone = message.source == "microphone"});
  host::emit(*sink, events::kTranslationResult, translation_result_payload(message));
}

void emit_translation_result(host::EventSink* sink, ResultContext* context, TranslatedMessage message) {
  ResultContext fallback;
  emit_translation_result(sink, context ? *context : fallback, std::move(message));
}

std::string next_utterance_id(UtteranceCounters& counters, std::uint32_t stream,
                              std::chrono::system_clock::time_point now) {
  // The count goes up before use and is kept per stream, so two utterances starting in the same
  // millisecond still get different ids. With stream 2 at count 4 and time 1700000000000, the id
  // is "stream-2-1700000000000-5".
  const std::uint64_t n = ++counters[stream];
  return "stream-" + std::to_string(stream) + "-" + std::to_string(epoch_ms(now)) + "-" + std::to_string(n);
}

// A current binding takes precedence: the final is checked against it and a result is reported if
// there is one. The function then returns, so a bound final is never also enqueued.
void voice_out_final(VoiceOutHandle* handle, ResultContext& context, bool skip, std::string_view text,
                     std::string_view language) {
  if (skip || handle == nullptr) return;
  if (auto binding = handle->current_binding()) {
    std::optional<std::string> target = binding->target_language();
    // "follow" is a setting and not a language, so the check receives no target, just as when none
    // is set.
    if (target == "follow") target.reset();
    if (auto check = context.check_segment(target, text, language)) binding->report(*check);
    return;
  }
  if (handle->has_state()) context.enqueue_final(text, language);
}

}  // namespace kavrel::pipeline

namespace kavrel::lang {

// Refuses just one case: the detected language equals the configured one but the text does not fit
// its script. With "fr" detected and "en" configured the text is accepted without calling fits;
// with "en" and "en" the answer is whatever fits returns.
bool voice_out_accepts(const std::optional<std::string>& detected, std::string_view configured,
                       std::string_view text, const ScriptFit& fits) {
  if (!detected) return true;
  return !same_language(*detected, configured) || fits(text, configured);
}

// Names the detected language only when it tells more than the configuration does. "en" against
// "en" with fitting text gives "auto", while "fr" against "en" gives "fr". The same language with
// text that does not fit also returns the detected code, and that is the case voice_out_accepts
// refuses.
std::string voice_out_language(const std::optional<std::string>& detected, std::string_view configured,
                               std::string_view text, const ScriptFit& fits) {
  if (!detected) return "auto";
  if (same_language(*detected, configured) && fits(text, configured)) return "auto";
  return *detected;
}

}  // namespace kavrel::lang

#include "engine/pipeline/language/voice_out_lang.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/text/white_space.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/results/label_check.h"

namespace kavrel::pipeline::voice_out_lang {

namespace {

constexpr std::chrono::milliseconds kStaleAfter{10'000};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string> lower_subtag(std::string_view code) {
  auto p = lang::primary_subtag(code);
  return p ? std::optional(lower_ascii(*p)) : std::nullopt;
}

}  // namespace

std::optional<std::string> output_subtag(const std::optional<std::string>& output_language) {
  if (!output_language || *output_language == "follow") return std::nullopt;
  return lower_subtag(*output_language);
}

std::optional<std::pair<std::string, std::string>> speak_gate(const std::optional<std::string>& output_language,
                                                              std::string_view text, std::string_view language) {
  if (text::is_blank(text)) return std::nullopt;
  const auto out = output_subtag(output_language);
  if (!out) return std::pair{std::string(text), std::string(language)};
  const auto given = lower_subtag(language);
  if (!given || *given != *out) return std::nullopt;
  return std::pair{std::string(text), *out};
}

std::optional<VoiceOutPlan> plan_final(const std::optional<std::string>& output_language, std::string_view text,
                                       const std::optional<std::string>& detected,
                                       const std::optional<std::string>& translation_language) {
  const auto out = output_subtag(output_language);
  if (!out) return std::nullopt;
  if (translation_language && lower_subtag(*translation_language) == out) return std::nullopt;
  if (text::is_blank(text)) return std::nullopt;
  const auto d = detected ? lower_subtag(*detected) : std::nullopt;
  const bool same = d && lang::same_language(*d, *out);
  const bool in_script = results::fits_script(*out, text);
  // Detected in the output language but not written in its script: nothing to translate from.
  if (same && !in_script) return std::nullopt;
  return VoiceOutPlan{std::string(text), d && !same ? *d : std::string("auto"), *out};
}

bool ClaimRing::claim(std::string_view utterance_id, bool is_segment, std::uint32_t segment) {
  Key key{std::string(utterance_id), is_segment, is_segment ? segment : 0};
  std::lock_guard lock(lock_);
  if (std::ranges::find(keys_, key) != keys_.end()) return false;
  if (keys_.size() == kCapacity) keys_.pop_front();
  keys_.push_back(std::move(key));
  return true;
}

void emit_skip(host::EventSink* sink, std::string_view utterance_id, bool is_segment, std::uint32_t segment,
               std::string_view reason) {
  if (sink == nullptr) return;
  json::Value payload = {{"utterance_id", std::string(utterance_id)}, {"reason", std::string(reason)}};
  if (is_segment) payload["seg_id"] = segment;
  host::emit(*sink, events::kTtsSessionSkip, payload);
}

FinalDecision decide_final(const std::optional<VoiceOutService::Status>& status, ClaimRing& claims,
                           std::string_view utterance_id, std::string_view text,
                           const std::optional<std::string>& detected,
                           const std::optional<std::string>& translation_language, bool quota_held) {
  if (!status) return Nothing{};  // voice out is off
  const auto plan = plan_final(status->output_language, text, detected, translation_language);
  const auto claim_skip = [&](std::string reason) -> FinalDecision {
    if (!claims.claim(utterance_id, false, 0)) return Nothing{};
    return Skip{std::move(reason)};
  };
  if (!plan) {
    const auto out = output_subtag(status->output_language);
    if (!out) return translation_language ? FinalDecision{Nothing{}} : claim_skip("not_translated");
    if (translation_language && lower_subtag(*translation_language) == out) return Nothing{};
    if (text::is_blank(text)) return Nothing{};
    return claim_skip("same_language");
  }
  if (!claims.claim(utterance_id, false, 0)) return Nothing{};
  if (quota_held) return Skip{"quota_held"};
  return Translate{*plan};
}

std::variant<std::string, Skip> binding_result(const VoiceOutPlan& plan, const TranslationOutcome& outcome) {
  if (std::holds_alternative<TranslationTimedOut>(outcome)) return Skip{"mt_timeout"};
  if (const auto* failed = std::get_if<TranslationFailed>(&outcome)) {
    if (failed->error.find("quota_exceeded") != std::string::npos) return Skip{"quota_held"};
    KLOG_WARN("[TTS] binding translation {}->{} failed: {}", plan.source, plan.target, failed->error);
    return Skip{"mt_failed"};
  }
  const std::string& text = std::get<std::string>(outcome);
  if (text::is_blank(text)) return Skip{"mt_failed"};
  return text;
}

bool is_stale(const std::optional<VoiceOutService::Status>& status, const VoiceOutService::Identity& identity,
              const VoiceOutService::Identity& captured, std::chrono::milliseconds captured_at,
              std::chrono::milliseconds now) {
  if (!status) return true;
  if (identity != captured) return true;
  return now > captured_at && now - captured_at > kStaleAfter;
}

}  // namespace kavrel::pipeline::voice_out_lang

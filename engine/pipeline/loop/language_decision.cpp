#include "engine/pipeline/loop/language_decision.h"

#include "core/lang/language_codes.h"
#include "engine/pipeline/emit/result_emitter.h"
#include "engine/pipeline/language/lang_mismatch.h"
#include "engine/pipeline/language/language_tracker.h"

namespace kavrel::pipeline::loop {

void MismatchState::set_context(const Context& context) {
  lang_mismatch::set_context(context.partner, context.native, context.multi_language);
}

std::optional<MismatchState::Context> MismatchState::context() const {
  auto stored = lang_mismatch::context();
  if (!stored) return std::nullopt;
  return Context{std::move(stored->desktop_language), std::move(stored->native_language), stored->multi_language};
}

bool MismatchState::suspected() const { return lang_mismatch::suspected(); }

namespace {

// The text needs translation into `language`: the language has known scripts
// and the text has letters, none of them of those scripts.
bool needs_translation(std::string_view text, std::string_view language) {
  return !results::fits_script(language, text);
}

}  // namespace

LanguageDecision decide_language(const LanguageSettings& settings, std::uint32_t stream, std::string_view text,
                                 const std::optional<std::string>& detected,
                                 const std::optional<std::string>& recognized_in) {
  LanguageDecision out;
  out.detected = detected;
  {
    std::shared_lock lock(settings.lock);
    language::TargetInputs in;
    in.conversation_mode = settings.conversation.load();
    in.from_microphone = stream == 0;
    in.native = settings.native;
    in.desktop = settings.partner;
    if (detected) in.detected = *detected;
    in.recognition_languages = settings.recognition.get();
    out.target = language::resolve_target(in);
  }
  // A recognizer told its lane's language transcribes in that language: without a detection the
  // text is in it, and a translator asked for "auto" would take it for English. A lane told the
  // target's own language names it too: the translation client answers such a line with the line
  // itself (its same-language bypass), and no model reads it as another language.
  const bool told = !detected && recognized_in && !recognized_in->empty() && !lang::codes_equal(*recognized_in, "auto");
  out.source = told ? *recognized_in
                    : lang::voice_out_language(detected, out.target, text, results::fits_script);

  bool needed = true;
  if (detected) {
    if (lang::codes_equal(*detected, out.target)) {
      needed = needs_translation(text, out.target);
    } else if (lang::script_of_code(*detected) && lang::script_of_code(out.target)) {
      needed = needs_translation(text, out.target);
    }
  }
  out.translate = needed && !settings.transcription_only.load();
  return out;
}

bool same_as_native(std::string_view detected, std::string_view native, std::string_view partner) {
  return lang::codes_equal(lang::normalize_language_code(detected), native) && !lang::codes_equal(native, partner);
}

}  // namespace kavrel::pipeline::loop

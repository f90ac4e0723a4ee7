#pragma once
// Watches the translated finals of the desktop stream (the other players'
// speech) for signs that the user's language settings are wrong: the players
// do not speak the configured desktop language (their speech comes back from
// translation unchanged, or the translator says so), or they already speak
// the user's native language. Once enough evidence has gathered in the
// current window, one verdict is produced and the state latches until the
// next session resets it, so the user sees at most one warning per session.
// It also keeps four session totals for the session summary.
//
// One process-wide state behind one mutex; every call holds it for its whole body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pipeline/emit/result_emitter.h"

namespace kavrel::pipeline::lang_mismatch {

// The result being emitted, as the check reads it.
struct FinalView {
  std::string_view id;
  std::string_view original;
  std::string_view translated;
  std::string_view source_language;
  std::optional<std::string_view> processing_mode;
};

// "already_target" or "not_desktop_lang".
std::string_view kind_name(MismatchVerdict::Kind kind) noexcept;

struct Totals {
  std::uint32_t desktop_mt_finals = 0;
  std::uint32_t desktop_echo_finals = 0;
  std::uint32_t desktop_native_verdict_finals = 0;
  bool mismatch_prompt_shown = false;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// Stores the context; a different context (any of the three) starts a new window.
void set_context(std::string_view desktop_language, std::string_view native_language, bool multi_language);
// The check of one final of the desktop stream.
// The verdict's kind is AlreadyTarget when it names a detected language.
std::optional<MismatchVerdict> observe_final(const FinalView& result);
// Back to the empty state (a session start).
void reset();
Totals totals();

// The stored context; none until one is set.
struct ContextView {
  std::string desktop_language;
  std::string native_language;
  bool multi_language = false;
};
std::optional<ContextView> context();
// A verdict was produced this session (the state is latched).
bool suspected();

// The window's rule: "r1", "r2", "r3" or none.
std::optional<std::string_view> verdict_rule(std::uint32_t finals, std::uint32_t mt_finals, std::uint32_t echo_tagged,
                                             std::uint32_t echo_any, std::uint32_t native_verdicts);
// Only letters and numbers, each by its full lower-case mapping.
std::string normalise(std::string_view text);
// The translation repeats the original: the original holds a run of at least
// four letters and both normalise to the same non-empty text.
bool is_echo(std::string_view original, std::string_view translated);
// The source language is the native one and the native one is not the desktop one (primary subtags).
bool native_verdict(std::string_view source, std::string_view native, std::string_view desktop);

// The check for a final desktop message as the result emitter hands it over
// (its id, texts, original language and processing mode), in the emitter's
// verdict form. Other messages are not looked at.
std::optional<MismatchVerdict> check_desktop_final(const TranslatedMessage& message);

}  // namespace kavrel::pipeline::lang_mismatch

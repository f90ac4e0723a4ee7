#pragma once
// A stream's language pin and the checks a recognizer's detected language is
// put through before a result is kept on a pinned stream.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/asr/qwen/script_checks.h"

namespace kavrel::asr::stream {

using qwen::backend::NoPin;
using qwen::backend::PinnedLanguage;
// Any other pin state: every language conflicts with it.
using qwen::backend::OtherPin;
using qwen::backend::LanguagePin;

// False without a pin, for the pinned code itself (ASCII case ignored) and for
// codes of the pinned code's family ({zh, yue}, {ms, id}); true otherwise.
bool pin_conflicts(const LanguagePin& pin, std::string_view code);

// Whether the text is written in a script of `language`: the script of most
// of its letters (on a tie, the one whose first letter comes later) is one of
// the language's scripts. True as well when the language's scripts are not
// known or the text has no letters, since nothing then speaks against it.
bool text_fits_language(std::string_view text, std::string_view language);

enum class CrossLanguageVerdict { no_objection, keep_with_pinned, neither };

struct CrossLanguageOutcome {
  CrossLanguageVerdict verdict = CrossLanguageVerdict::no_objection;
  std::string pinned;  // set with keep_with_pinned
};

// Whether a result whose detected languages conflict with the stream's pin
// may be kept, and under which language.
CrossLanguageOutcome cross_language_check(const std::vector<std::string>& detected,
                                          const std::vector<std::string>& accepted, const LanguagePin& pin,
                                          std::string_view text);

}  // namespace kavrel::asr::stream

#pragma once
// Writing-system checks of a recognised text or language against the language the user expects:
// a text belongs to a language when the script most of its letters are written in is one of that
// language's scripts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kavrel::asr::qwen::backend {

enum class Script : std::uint8_t {
  Latin,
  Han,
  Kana,
  Hangul,
  Cyrillic,
  Arabic,
  Hebrew,
  Thai,
  Devanagari,
  Greek,
  Armenian,
  Georgian,
};

// The class of one character; none for digits, blanks, punctuation, emoji and other scripts.
std::optional<Script> script_of_char(char32_t c) noexcept;

// The scripts of a language by its primary subtag (ASCII-lowercased, cut at the first "_" or
// "-"); none for a language without a script set.
std::optional<std::span<const Script>> scripts_of_language(std::string_view tag);

// True when the dominant script of the text (the most frequent class; on a tie the class that
// appeared later) is not one of the language's scripts. False for a language without a script set
// and for a text without classified characters.
bool script_mismatch(std::string_view text, std::string_view tag);

// A stream's language pin: none, a language code, or another kind of pin (which every code differs
// from).
struct NoPin {};
struct PinnedLanguage {
  std::string code;
};
struct OtherPin {};
using LanguagePin = std::variant<NoPin, PinnedLanguage, OtherPin>;

// True when the code is not the pinned language: codes are compared as whole texts ignoring ASCII
// case, and zh/yue and ms/id count as the same language. A regional tag is not its bare subtag.
bool language_differs(const LanguagePin& pin, std::string_view code);

}  // namespace kavrel::asr::qwen::backend

#pragma once
// The text front end of the synthesis engine: the built-in voice prompt of a
// language, the rewriting of a text into a speakable form (digits spelled out
// in Chinese or English words, symbols and brackets removed or replaced,
// spaces tidied) and its cutting into pieces of bounded length, each of which
// becomes one language-model call. All functions are pure; the only outside
// input is the length measure the caller hands in. Texts are UTF-8; each byte
// that does not start a well-formed sequence reads as U+FFFD.
//
// Pieces are cut by whether the normalised text holds a CJK ideograph (U+4E00–U+9FFF):
//
//                     with ideographs         other text
//   length measure    characters              the caller's measure
//   sentence marks    。？！；：、.?!;          .?!;:
//   end mark added    "。"                    "."
//   piece limit       30                      24
//   flush size        20                      16
//   tail size         10                      8

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tts/cosy/voice_prompt.h"

namespace kavrel::tts::cosy::text {

// How long a text is for the language model (its text-token count).
using LengthMeasure = std::function<std::size_t(std::string_view)>;

struct BuiltinPrompt {
  std::string_view code;
  std::string_view text;
  // The leading speech tokens of the prompt recording (each at most 6560); see the table.
  std::span<const std::uint16_t> tokens;
  // The speech-token count of the full recording.
  std::size_t recorded_tokens;
  // Bounds of a piece's text-token count for the prompt to be used (the engine applies them).
  std::size_t max_text_tokens;
  std::size_t min_text_tokens;

  [[nodiscard]] VoicePrompt to_voice_prompt() const;
};

// The built-in prompt of a language code and whether the code is Chinese: a
// Chinese code (any script) takes "zh"; any other code its base (before the first
// "_" or "-", ASCII lower-cased). Only zh, en, ja and ko have one.
std::pair<std::optional<BuiltinPrompt>, bool> builtin_prompt(std::string_view code);

// normalize, then split_sentences with the settings of the table; none for a text
// that normalises to nothing.
std::vector<std::string> prepare_sentences(std::string_view text, const LengthMeasure& measure);

// Cuts a piece near its middle, at a clause mark or else at a space with a
// letter or digit on both sides; none for fewer than 3 characters or no cut.
std::optional<std::pair<std::string, std::string>> split_in_two(std::string_view text);

// ---- The steps ----

std::string normalize(std::string_view text);
// Every maximal run of ASCII digits replaced by spell_number of it.
std::string spell_digit_runs(std::string_view text, bool chinese);
// A run of ASCII digits in words: Chinese (1–4 digits not starting with 0, or "0",
// as a number; otherwise digit by digit) or English (1–12 digits, likewise).
std::string spell_number(std::string_view digits, bool chinese);
// 1 to 999 in English words ("three hundred and forty-two"); empty outside.
std::string en_under_thousand(unsigned n);
// Drops the comma between two equal short runs of ideographs (哈哈，哈哈 -> 哈哈哈哈).
std::string merge_repeated_clauses(std::string_view text);
std::vector<std::string> split_sentences(std::string_view text, bool cjk, const LengthMeasure& measure);
// The position of the best cut in `chars` near `middle`, among positions other
// than the first and last that satisfy `is_cut` and have a letter or digit before
// and after them; the nearer wins, the earlier on a tie.
std::optional<std::size_t> find_cut_near_middle(std::u32string_view chars, std::size_t middle,
                                                bool (*is_cut)(char32_t));
bool is_clause_mark(char32_t c);
bool is_space(char32_t c);

}  // namespace kavrel::tts::cosy::text

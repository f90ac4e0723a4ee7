#pragma once
// Whether a decoded text is worth showing, and its cleaned form. Rejects
// empty, punctuation-only and degenerate repetitive output (what recognizers
// tend to produce on noise) and trims stray punctuation. Every interim and
// final hypothesis goes through it. spoken_text takes out what a recognizer
// writes for sounds that are not speech.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::asr::processing {

struct TranscriptFilterSettings {
  std::uint64_t min_chars = 1;        // characters the cleaned text needs at least
  std::uint64_t max_char_run = 15;    // longest allowed run of one repeated character
  float max_dominant_share = 0.8F;    // highest allowed share of the most frequent character
  bool reject_punctuation_only = true;
  bool single_char_rule = false;      // one-character texts only as CJK ideograph or ASCII digit
  bool repetition_checks = true;      // runs, dominant character, pairs, triples, compressibility
};

// The cleaned text, or nullopt when the text is rejected.
std::optional<std::string> filter_transcript(std::string_view text, const TranscriptFilterSettings& settings);

// The spoken part of a recognised text. What a recognizer writes for sounds
// that are not speech is taken out wherever it stands: captions in brackets,
// parentheses or between asterisks ("[Music]", "(upbeat music)", "*gunshot*";
// an unclosed bracket runs to the end) and music notes with what they enclose
// ("\u266A la la \u266A"; a lone note alone). An utterance that is then only
// filler ("you", "Thank you.", "uh", "hmm", alone or strung together) is what
// recognizers make of noise and is dropped whole; filler among other words
// stays. Empty when no speech is left, else the rest with its blanks
// collapsed and trimmed.
std::string spoken_text(std::string_view text);

// Whether `chars` (n of them) repeats its first `period` characters: at least
// three periods long, and more than 80% of its complete blocks equal the first.
bool is_periodic(std::u32string_view chars, std::size_t period);

// Byte length of the text over the byte length of its gzip encoding (level 6,
// header and trailer included); 0 for an empty text.
double compression_ratio(std::string_view text);

}  // namespace kavrel::asr::processing

/*
 * Turns decoder output into a transcript, a comma-separated list into terms, and text into words.
 * The parsing loops work on a view that shrinks from the front as they go, while results are built
 * in separate strings. Both biasing checks take their terms from split_terms, so a blank entry in
 * the list can neither match nor count towards a run.
 */
#include "engine/asr/qwen/qwen_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::asr::qwen {
namespace {

// Combining marks are neither letters nor numbers in Unicode's categories, so one standing as its
// own code point ends a word.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string lower(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the machine's settings: "I" becomes "i" even
  // under a Turkish locale.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    auto ch = kavrel::text::decode_utf8_at(text, i);
    // A byte that does not decode counts as a one-byte separator, which also keeps the loop
    // moving.
    const std::size_t len = ch ? ch->length : 1;
    if (ch && is_word_char(ch->code_point)) {
      current.append(text.substr(i, len));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is emptied before the next word starts.
      current.clear();
    }
    i += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::vector<Ngram> shared_ngrams(const std::set<Ngram>& a, const std::set<Ngram>& b) {
  std::vector<Ngram> out;
  for (const auto& g : a)
    if (b.contains(g)) out.push_back(g);
  return out;
}

namespace text {

std::string parse_asr_output(std::string_view raw) {
  static constexpr std::string_view kMarker = "<asr_text>";
  // This comes before the cut at the end markers; otherwise an end marker ahead of "<asr_text>"
  // would take the transcript with it.
  if (const auto at = raw.find(kMarker); at != std::string_view::npos) raw.remove_prefix(at + kMarker.size());
  for (std::string_view end : {"<|endoftext|>", "<|im_end|>", "<|audio_end|>"}) raw = raw.substr(0, raw.find(end));
  std::string kept;
  while (!raw.empty()) {
    const auto open = raw.find("<|");
    // Text on both sides of a span is joined without a gap: "a<|x|>b" gives "ab".
    kept.append(raw.substr(0, open));
    if (open == std::string_view::npos) break;
    // Searched from the opening itself, so "<|>" closes itself.
    const auto close = raw.find("|>", open);
    // An opening that is never closed drops everything after it.
    if (close == std::string_view::npos) break;
    raw.remove_prefix(close + 2);
  }
  return std::string(kavrel::text::trim_white_space(kept));
}

std::vector<std::string> split_terms(std::string_view term_list) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = term_list.find(',');
    const std::string_view term = kavrel::text::trim_white_space(term_list.substr(0, comma));
    // The list "a, ,b" gives the two terms "a" and "b".
    if (!term.empty()) out.emplace_back(term);
    if (comma == std::string_view::npos) break;
    term_list.remove_prefix(comma + 1);
  }
  return out;
}

bool echoes_biasing_terms(std::string_view transcript, std::string_view term_list) {
  const auto terms = split_terms(term_list);
  if (terms.size() < 4) return false;
  std::size_t from = 0;
  unsigned run = 0;
  for (const auto& term : terms) {
    // Other text may stand between two hits, and a term also matches inside a longer word.
    const auto at = transcript.find(term, from);
    if (at == std::string_view::npos) {
      run = 0;
      continue;
    }
    if (++run > 3) return true;
    from = at + term.size();
  }
  return false;
}

bool mentions_any_term(std::string_view transcript, std::string_view term_list) {
  const auto terms = split_terms(term_list);
  if (terms.empty()) return false;
  const std::string lowered = lower(transcript);
  for (const auto& term : terms)
    if (lowered.find(lower(term)) != std::string::npos) return true;
  return false;
}

}  // namespace text

}  // namespace kavrel::asr::qwen

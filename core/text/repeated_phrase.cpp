#include "core/text/repeated_phrase.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::text {

namespace {

// The most words a text is looked at for: beyond it the count is of the first ones.
constexpr std::size_t kMostWords = 2048;

// Scripts written without spaces between words: each of their letters is a word here.
bool written_without_spaces(char32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_IDEOGRAPHIC)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &status);
  if (U_FAILURE(status)) return false;
  switch (script) {
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> comparable_words(std::string_view utf8) {
  std::vector<std::string> words;
  std::string word;
  const auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  std::size_t i = 0;
  while (i < utf8.size() && words.size() < kMostWords) {
    const auto c = decode_utf8_at(utf8, i);
    if (!c) {  // a byte that is not UTF-8 ends a word and is skipped
      end_word();
      ++i;
      continue;
    }
    i += c->length;
    const char32_t cp = c->code_point;
    if (is_white_space(cp)) {
      end_word();
    } else if (written_without_spaces(cp)) {
      end_word();
      append_utf8(word, cp);
      end_word();
    } else if (u_isalnum(static_cast<UChar32>(cp))) {
      append_utf8(word, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)));
    }
  }
  end_word();
  return words;
}

std::size_t most_repeats_in_a_row(std::string_view utf8) {
  const std::vector<std::string> words = comparable_words(utf8);
  // A phrase of short words alone ("of the") comes back with words between in plain sentences.
  const auto has_a_long_word = [](std::span<const std::string> phrase) {
    return std::ranges::any_of(phrase, [](const std::string& w) { return scalar_count(w) >= 4; });
  };
  return most_copies(std::span<const std::string>(words), kFewestSpacedWords, has_a_long_word);
}

bool repeats_more_than_source(std::string_view source, std::string_view translation) {
  const std::size_t copies = most_repeats_in_a_row(translation);
  return copies >= kRunawayRepeats && copies > most_repeats_in_a_row(source);
}

}  // namespace kavrel::text

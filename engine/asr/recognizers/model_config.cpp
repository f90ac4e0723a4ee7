#include "engine/asr/recognizers/model_config.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kavrel::asr::sherpa_config {
namespace {

struct PromptLine {
  std::string phrase;
  float score = 0.0f;
};

// A word the hotwords text wrote in capitals for the transducers' symbol tables,
// as running text writes it: four letters or more start with one capital
// ("VALORANT" → "Valorant"); shorter ones are taken for initials ("GG").
std::string written_word(std::string_view word) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  icu::UnicodeString upper = u, lower = u;
  upper.toUpper();
  lower.toLower();
  if (u != upper || u == lower || u.countChar32() < 4) return std::string(word);
  const UChar32 first = lower.char32At(0);
  lower.replace(0, U16_LENGTH(first), static_cast<UChar32>(u_totitle(first)));
  std::string out;
  lower.toUTF8String(out);
  return out;
}

// One character of a script written without spaces (the transducers' hotwords
// text spaces out a Japanese phrase character by character).
bool single_unspaced_character(std::string_view word) {
  if (word.empty()) return false;
  int32_t at = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(word.data()), at, static_cast<int32_t>(word.size()), c);
  if (c < 0 || static_cast<std::size_t>(at) != word.size()) return false;
  const auto script = static_cast<UBlockCode>(ublock_getCode(c));
  return script == UBLOCK_HIRAGANA || script == UBLOCK_KATAKANA || script == UBLOCK_CJK_UNIFIED_IDEOGRAPHS ||
         script == UBLOCK_CJK_UNIFIED_IDEOGRAPHS_EXTENSION_A || script == UBLOCK_CJK_SYMBOLS_AND_PUNCTUATION ||
         script == UBLOCK_HALFWIDTH_AND_FULLWIDTH_FORMS || script == UBLOCK_HANGUL_SYLLABLES;
}

std::string written_phrase(std::string_view tokens) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < tokens.size();) {
    const std::size_t space = std::min(tokens.find(' ', at), tokens.size());
    if (space > at) words.push_back(tokens.substr(at, space - at));
    at = space + 1;
  }
  const bool unspaced = !words.empty() && std::ranges::all_of(words, single_unspaced_character);
  std::string out;
  for (const auto word : words) {
    if (!out.empty() && !unspaced) out += ' ';
    out += unspaced ? std::string(word) : written_word(word);
  }
  return out;
}

// The hotwords text as Whisper's prompt takes it: each phrase as written text with its
// " :score", the lowest scores first, since a prompt too long for the model keeps its end.
std::shared_ptr<const std::string> whisper_hotwords(const std::shared_ptr<const std::string>& hotwords) {
  if (!hotwords) return nullptr;
  std::vector<PromptLine> lines;
  std::string_view rest(*hotwords);
  while (!rest.empty()) {
    const std::size_t newline = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(std::min(newline + 1, rest.size()));
    PromptLine parsed;
    if (const auto colon = line.rfind(" :"); colon != std::string_view::npos) {
      const std::string_view number = line.substr(colon + 2);
      float score = 0.0f;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), score);
      if (ec == std::errc{} && end == number.data() + number.size()) {
        parsed.score = score;
        line = line.substr(0, colon);
      }
    }
    parsed.phrase = written_phrase(line);
    if (!parsed.phrase.empty()) lines.push_back(std::move(parsed));
  }
  std::ranges::stable_sort(lines, {}, &PromptLine::score);
  // A phrase once, where it scores best (a dictionary's variant that differs only in case
  // reads the same here).
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end(),
                    [&](const PromptLine& later) { return later.phrase == lines[i].phrase; }))
      lines[i].phrase.clear();
  }
  std::string text;
  for (const auto& l : lines) {
    if (l.phrase.empty()) continue;
    char score[16];
    const auto [end, ec] = std::to_chars(score, score + sizeof score, l.score, std::chars_format::fixed, 1);
    text += l.phrase + " :" + std::string(score, ec == std::errc{} ? end : score) + "\n";
  }
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

void set_hotwords(SherpaModelConfig& config, std::shared_ptr<const std::string> hotwords, float score) {
  auto apply = [&](auto& p) {
    p.hotwords = std::move(hotwords);
    p.hotwords_score = score;
  };
  if (auto* t = std::get_if<TransducerParams>(&config.params)) {
    apply(*t);
  } else if (auto* z = std::get_if<StreamingZipformerParams>(&config.params)) {
    apply(*z);
  } else if (auto* w = std::get_if<WhisperParams>(&config.params)) {
    w->hotwords = whisper_hotwords(hotwords);
  }
}

void set_language_model(SherpaModelConfig& config, std::optional<std::string> path, float scale) {
  if (auto* t = std::get_if<TransducerParams>(&config.params)) {
    t->lm = std::move(path);
    t->lm_scale = scale;
  }
}

void set_lodr(SherpaModelConfig& config, std::optional<std::string> fst_path, float scale) {
  if (auto* t = std::get_if<TransducerParams>(&config.params)) {
    t->lodr_fst = std::move(fst_path);
    t->lodr_scale = scale;
  }
}

}  // namespace kavrel::asr::sherpa_config
